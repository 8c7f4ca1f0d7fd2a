// The report outbox: encoding and checking reports, queueing them within the limits, and the
// flush pass that sends them one at a time and records each outcome in the state.
//
// Threading: producers and flush all run on the work pass, so sends never overlap. Every read
// and change of the outbox, the deliveries and reporting_error happens under `mu`, which is
// released for the network call; the report being sent is copied out and removed afterwards at
// the index where it was found (only appends may happen meanwhile).
#include "agent/connection/outbox.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "agent/connection/chain_evidence.h"
#include "agent/connection/credential_custody.h"
#include "agent/connection/ignored_policy.h"
#include "agent/core/agent.h"
#include "agent/core/budgets.h"
#include "agent/core/discovery_history.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cloud/client.h"
#include "cloud/endpoints.h"
#include "cloud/errors.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

constexpr std::string_view kRejectedCredentialText =
    "the platform rejected the agent credential (401/403); reporting is paused until it "
    "validates again or the key is replaced";
constexpr std::string_view kForeignOwnerText =
    "queued report belongs to another credential or policy scope; unregister explicitly to "
    "discard it";
constexpr std::string_view kPermanentRefusalText = "permanently rejected queued report discarded";

// The log attributes of one report: the route, then the members that name what it is about.
std::vector<base::log::Attr> reportAttrs(const Report& report) {
  std::vector<base::log::Attr> attrs{{"route", report.route}};
  // The members can be looked up only in an object; for any other payload the route is all that is
  // logged.
  if (!report.payload.is_object()) return attrs;
  const base::json::Value payload = report.payload.value();
  // Absent and null members give an empty text, which the loop below drops. A member that is not a
  // string is logged as its JSON, so the number 42 becomes "42".
  auto text = [&](std::string_view member) -> std::string {
    const base::json::Value* v = payload.Find(member);
    if (v == nullptr || v->is_null()) return {};
    return v->is_string() ? v->text() : base::json::Write(*v);
  };
  std::string subject = text("subject_cn");
  // The fallback depends on whether subject_cn is present, not on its value: a null or empty
  // subject_cn leaves the subject out of the log rather than falling back.
  if (payload.Find("subject_cn") == nullptr) subject = text("subject");
  const std::pair<std::string_view, std::string> members[] = {{"subject", std::move(subject)},
                                                              {"target_host", text("target_host")},
                                                              {"renewal", text("renewal_id")},
                                                              {"source", text("source")}};
  for (const auto& [key, value] : members) {
    if (!value.empty()) attrs.emplace_back(std::string(key), value);
  }
  return attrs;
}

// Takes the reasons storedReportProblem gives. Both shape reasons, invalid_shape and
// invalid_persistent_shape, end in the last message.
std::string_view discardMessage(std::string_view reason) {
  if (reason == "unsupported_route") return "unsupported queued report discarded";
  if (reason == "request_size_limit") return "oversized queued report discarded";
  return "invalid queued report discarded";
}

}  // namespace

// Decides the fate of a sent report: accepted, refused and unsupported ones leave the outbox,
// rejected and retry ones stay. An unlisted status means retry, so an unexpected answer such as
// 500 does not lose a report.
ReportOutcome classifyReportAnswer(const base::Status& sent, std::string_view route) {
  if (sent) return ReportOutcome::kAccepted;
  const cloud::HTTPError* http = sent.error().As<cloud::HTTPError>();
  // Without an HTTP status there is no verdict from the platform on the report, so it is kept.
  if (http == nullptr) return ReportOutcome::kRetry;
  if (authRejection(sent.error()).rejected) return ReportOutcome::kRejected;
  switch (http->Status) {
    case 400:
    case 413:
    case 422:
      return ReportOutcome::kRefused;
    case 404:
      // A 404 on the CRL route is taken to mean that the platform lacks the feature, and the
      // report is dropped. On the other routes it may pass, so the report is tried again.
      return route == kRouteCrlReport ? ReportOutcome::kUnsupported : ReportOutcome::kRetry;
    default:
      return ReportOutcome::kRetry;
  }
}

bool sendableRoute(std::string_view route) {
  return route == kRouteCheckins || route == kRouteCheckinsStart || route == kRouteRenewals ||
         route == kRouteRenewalsEnrich || route == kRouteInternalCerts || route == kRouteCrlReport;
}

// Parses in two steps so that the error can be told apart: first leniently, to see whether there
// is an object at all, then strictly, against the byte and element limits. The status says whether
// the report may be queued; the payload is filled in as far as it could be parsed even when the
// status is a failure.
EncodedReport marshalReport(std::string_view route, std::string_view payload_json) {
  EncodedReport out;
  out.report.route = std::string(route);
  // Set before any check, because the log of a refused report and the queue's byte budget both use
  // it.
  out.bytes = payload_json.size();
  if (payload_json.size() > cloud::kMaxRequestBytes) {
    out.status = base::Fail(cloud::ErrRequestLimitExceeded);
    if (base::Result<base::json::Value> any = base::json::Parse(payload_json)) {
      out.report.payload = std::move(*any);
    }
    return out;
  }
  base::Result<base::json::Value> lenient = base::json::Parse(payload_json);
  if (lenient) out.report.payload = *lenient;
  if (!lenient || !lenient->is_object()) {
    out.status = base::Fail(errReportNotObject);
    return out;
  }
  base::Result<base::json::Value> strict =
      base::json::ParseStrict(payload_json, kMaxReportBodyBytes, kMaxReportElements);
  if (!strict) {
    // Wrapping keeps the strict parser's message for the log while Is(errReportNotObject) still
    // holds, which marshalReportOmitting relies on to go on dropping members.
    out.status = base::Fail(base::Error::Wrapping(
        errReportNotObject.message() + ": " + strict.error().message(), errReportNotObject));
    return out;
  }
  out.report.payload = std::move(*strict);
  return out;
}

EncodedReport marshalReport(std::string_view route, const base::json::Value& payload) {
  return marshalReport(route, base::json::Write(payload));
}

// Encodes the full payload first, then drops optional members in the order given until the
// encoding succeeds. With optional {x, y}, a payload that is too large with x and fits without it
// loses x and keeps y. If nothing helps, the last failure is returned together with what was
// dropped.
OmittingReport marshalReportOmitting(std::string_view route,
                                     std::map<std::string, base::json::Value> payload,
                                     const std::vector<std::string>& optional) {
  auto encode = [&] {
    base::json::Object object;
    for (const auto& [key, value] : payload) object.Append(key, value);
    return marshalReport(route, base::json::Value::MakeObject(std::move(object)));
  };
  OmittingReport out{encode(), {}};
  for (const std::string& name : optional) {
    if (out.encoded.status) break;
    const base::Error& err = out.encoded.status.error();
    // Dropping a member can cure only these two errors; any other ends the loop.
    if (!err.Is(cloud::ErrRequestLimitExceeded) && !err.Is(errReportNotObject)) break;
    // A name the payload does not have is skipped, so it neither costs another encoding nor
    // appears as omitted.
    if (payload.erase(name) == 0) continue;
    out.omitted.push_back(name);
    out.encoded = encode();
  }
  return out;
}

// An empty reason means the report can be sent. The route is checked first and the size before the
// strict check, so an oversized report on an unknown route is reported as unsupported_route.
StoredReportProblem storedReportProblem(const Report& report) {
  const std::string& text = report.payload.text();
  if (!sendableRoute(report.route)) return {text.size(), "unsupported_route"};
  if (text.size() > kMaxReportBodyBytes) return {text.size(), "request_size_limit"};
  if (!report.payload.is_object()) return {text.size(), "invalid_shape"};
  if (!base::json::CheckStrict(text, kMaxReportBodyBytes, kMaxReportElements)) {
    return {text.size(), "invalid_persistent_shape"};
  }
  return {text.size(), ""};
}

// Queues a report or drops it; the caller is not told which, and the reason is left in the log or
// in reporting_error. The encoding is done before `mu` is taken, so a large payload does not hold
// up other users of the state.
void Agent::queueReportWithEvidence(std::string_view route, std::string_view payload_json,
                                    std::optional<ChainEvidence> evidence) {
  EncodedReport encoded = marshalReport(route, payload_json);
  encoded.report.chain_evidence = std::move(evidence);
  std::lock_guard lock(mu);
  // With no platform configured, an uncertain state or an enrollment or credential removal
  // pending, the report is dropped without a log line.
  if (cfg.api_base.empty() || persistence.stateUncertain || state.pending_credential_removal ||
      state.pending_enrollment) {
    return;
  }
  if (!encoded.status) {
    const base::Error& err = encoded.status.error();
    if (err.Is(cloud::ErrRequestLimitExceeded)) {
      state.reporting_error = "report exceeds cloud request byte limit";
      Log.Error("report rejected before queueing", {{"route", route},
                                                    {"payload_bytes", encoded.bytes},
                                                    {"max_request_bytes", kMaxReportBodyBytes}});
    } else {
      state.reporting_error = "report encoding failed";
      Log.Error("report rejected before queueing", {{"route", route}, {"error", err}});
    }
    return;
  }
  // Each queued report is bound to the owner derived from the current credential, which flush
  // compares before sending. Without an owner it could not be matched later, so it is not queued.
  base::Result<std::string> owner = reportingOwner(cfg);
  if (!owner) {
    Log.Error("report was not queued because the active platform credential is unavailable");
    return;
  }
  if (state.outbox.size() >= kMaxOutboxReports) {
    state.reporting_error = "reporting queue is full";
    Log.Error("reporting queue full");
    return;
  }
  // Every change of the outbox or the pending delivery reports is persisted, and a failed write
  // puts them back, so the payload total of the last write is the live one; adding it up again
  // would re-encode every stored payload on each queueing.
  const int64_t stored = persistence.reportingPayloadBytes;
  // Reaching the budget exactly is allowed. With a budget of 100 bytes and 70 stored, a report of
  // 30 is queued and one of 31 is refused.
  if (stored + static_cast<int64_t>(encoded.bytes) > kReportingPayloadBudget) {
    state.reporting_error = "reporting queue byte limit";
    Log.Error("reporting queue byte limit");
    return;
  }
  encoded.report.owner = std::move(*owner);
  // discardExhaustedReports measures the age of the report from this time.
  encoded.report.queued_at = clock->Now();
  base::Status written = changeStateLocked<&State::outbox, &State::reporting_error>(
      [&](State& live) { live.outbox.push_back(std::move(encoded.report)); });
  if (!written) Log.Error("reporting persistence failed", {{"error", written.error()}});
}

// Removes the owner's reports that could not be sent in any attempt, from the outbox and from the
// deliveries, in one state change. `ok` is false only when that change could not be written; flush
// then ends the pass.
Agent::DiscardResult Agent::discardUnsendableStoredReports(std::string_view owner) {
  std::lock_guard lock(mu);
  struct Removed {
    Report report;
    StoredReportProblem problem;
    std::string delivery;
  };
  std::vector<Removed> removed;
  std::vector<Report> outbox;
  for (Report& report : state.outbox) {
    // Reports of another owner are kept unexamined; flush stops with an error when it comes to
    // one.
    if (report.owner == owner) {
      StoredReportProblem problem = storedReportProblem(report);
      if (!problem.reason.empty()) {
        removed.push_back({report, std::move(problem), {}});
        continue;
      }
    }
    outbox.push_back(report);
  }
  std::vector<std::string> cleared;
  for (const auto& [id, delivery] : state.deliveries) {
    if (!delivery.pending_report) continue;
    // A pending report may lack an owner of its own and then belongs to its delivery's owner, the
    // same rule promoteDeliveryReport applies when it queues one.
    const std::string& effective =
        delivery.pending_report->owner.empty() ? delivery.owner : delivery.pending_report->owner;
    if (effective != owner) continue;
    StoredReportProblem problem = storedReportProblem(*delivery.pending_report);
    if (problem.reason.empty()) continue;
    removed.push_back({*delivery.pending_report, std::move(problem), id});
    cleared.push_back(id);
  }
  if (removed.empty()) return {.ok = true, .discarded = false};
  base::Status written =
      changeStateLocked<&State::outbox, &State::deliveries, &State::reporting_error>(
          [&](State& live) {
            // The filtered copy may replace the whole outbox because `mu` has been held since the
            // copy was made, so no report can have been added in between.
            live.outbox = std::move(outbox);
            for (const std::string& id : cleared) live.deliveries[id].pending_report.reset();
            live.reporting_error = "unsendable queued report discarded";
          });
  if (!written) {
    Log.Error("unsendable queued report removal could not be persisted",
              {{"error", written.error()}});
    return {.ok = false, .discarded = false};
  }
  // Logged after the write has succeeded, so no report is announced as discarded while it is still
  // in the outbox.
  for (const Removed& r : removed) {
    std::vector<base::log::Attr> attrs{{"route", r.report.route},
                                       {"payload_bytes", r.problem.bytes},
                                       {"max_request_bytes", kMaxReportBodyBytes},
                                       {"reason", r.problem.reason}};
    if (!r.delivery.empty()) attrs.emplace_back("renewal", r.delivery);
    Log.Log(base::log::Level::kError, discardMessage(r.problem.reason), std::move(attrs));
  }
  return {.ok = true, .discarded = true};
}

// Gives up on the owner's reports that have used up their attempts or are too old, so that one
// which keeps failing cannot hold back its route for good. Returns false only when the removal
// could not be written.
bool Agent::discardExhaustedReports(std::string_view owner) {
  std::lock_guard lock(mu);
  const base::Time now = clock->Now();
  auto exhausted = [&](const Report& report) {
    if (report.owner != owner) return false;
    // The attempt limit is inclusive and the age limit is not: a report at exactly kMaxReportAge
    // is still kept. A report with no queueing time cannot expire by age, only by attempts.
    if (report.attempts >= kMaxReportAttempts) return true;
    return !report.queued_at.IsZero() && now.Sub(report.queued_at) > kMaxReportAge;
  };
  std::vector<Report> kept;
  std::vector<Report> removed;
  for (const Report& report : state.outbox) {
    (exhausted(report) ? removed : kept).push_back(report);
  }
  if (removed.empty()) return true;
  base::Status written =
      changeStateLocked<&State::outbox, &State::reporting_error>([&](State& live) {
        live.outbox = std::move(kept);
        live.reporting_error = "queued report discarded after repeated delivery failures";
      });
  if (!written) {
    Log.Error("exhausted queued report removal could not be persisted",
              {{"error", written.error()}});
    return false;
  }
  for (const Report& report : removed) {
    std::vector<base::log::Attr> attrs{
        {"route", report.route}, {"attempts", report.attempts}, {"queued_at", report.queued_at}};
    if (report.payload.is_object()) {
      const base::json::Value payload = report.payload.value();
      // A discarded report is lost to the platform, so the log names what it was about as far as
      // its payload tells.
      for (std::string_view member : {"renewal_id", "source", "task_name"}) {
        const base::json::Value* v = payload.Find(member);
        if (v == nullptr || v->is_null()) continue;
        std::string text = v->is_string() ? v->text() : base::json::Write(*v);
        if (!text.empty()) attrs.emplace_back(std::string(member), std::move(text));
      }
    }
    Log.Log(base::log::Level::kError,
            "queued report discarded after repeated delivery failures; the platform did not "
            "receive it",
            std::move(attrs));
  }
  return true;
}

// Moves at most one report from a delivery to the end of the outbox. flush calls it in every
// cycle, so several pending ones are moved over the cycles of a pass.
void Agent::promoteDeliveryReport() {
  std::lock_guard lock(mu);
  // With the outbox full the report simply stays with its delivery and is tried again in a later
  // cycle.
  if (state.outbox.size() >= kMaxOutboxReports) return;
  auto it = std::ranges::find_if(
      state.deliveries, [](const auto& entry) { return entry.second.pending_report.has_value(); });
  if (it == state.deliveries.end()) return;
  const std::string id = it->first;
  base::Status written =
      changeStateLocked<&State::outbox, &State::deliveries, &State::reporting_error>(
          [&](State& live) {
            // Taking the report from the delivery and adding it to the outbox are one state
            // change, so a failed write cannot lose it or leave it in both places.
            Delivery& delivery = live.deliveries[id];
            Report report = std::move(*delivery.pending_report);
            delivery.pending_report.reset();
            // Without this, the report would have an empty owner and flush would stop at it as
            // belonging to someone else.
            if (report.owner.empty()) report.owner = delivery.owner;
            live.outbox.push_back(std::move(report));
          });
  if (!written) {
    Log.Error("pending delivery report could not be queued", {{"error", written.error()}});
  }
}

// Checks a queued certificate report against the policy of today, not that of the time it was
// queued, and builds the body to send. kNextReport means the report was removed and flush can go
// on; kStop means the removal could not be written.
Agent::InternalReportBody Agent::internalReportBody(const Report& report,
                                                    const IgnoredPolicy& policy, size_t index) {
  const base::json::Value payload = report.payload.value();
  certificates::Facts facts;
  const base::Status read = reportCertificateFacts(payload, facts);
  // The policy is judged on the certificate's facts, so it is not consulted when they cannot be
  // read. Such a report is removed as well, but without marking the inventory.
  const PolicyVerdict verdict = read ? policyStatus(policy, facts) : PolicyVerdict{};
  if (!read || verdict.ignored) {
    std::unique_lock lock(mu);
    InventoryCut cut;
    base::Status written = changeStateLocked<&State::outbox, &State::inventory>([&](State& live) {
      // `mu` was released after flush chose the report, so the index is checked against the outbox
      // as it is now.
      if (index < live.outbox.size()) live.outbox.erase(live.outbox.begin() + index);
      if (!verdict.ignored) return;
      for (Observation& row : live.inventory) {
        // Every unmarked row with this fingerprint is marked, whatever the case of its hex digits,
        // since several observations can show the same certificate.
        if (row.certificate && !row.report_skipped_by_policy &&
            base::EqualFoldASCII(row.certificate->SHA256, facts.SHA256)) {
          row.report_skipped_by_policy = true;
        }
      }
      // A marked row is longer: the inventory may no longer fit its bytes.
      live.inventory = boundedInventory(live.inventory, &cut);
    });
    // Released here so that recording the cut and logging happen without `mu`.
    lock.unlock();
    if (!written) {
      Log.Error("Ignored report removal could not be persisted", {{"error", written.error()}});
      return {.next = InternalReportBody::kStop};
    }
    recordInventoryCut(*this, cut);
    Log.Info("Queued certificate report discarded by current policy",
             {{"ignored", verdict.ignored}});
    return {.next = InternalReportBody::kNextReport};
  }
  ChainPayload repacked = safeOptionalChainPayload(payload, report.chain_evidence, facts);
  // Falls back in steps. The chain goes first, with the omission noted in its evidence; if the
  // body is still too large with that note, the note goes too and the payload is sent without its
  // optional chain members.
  if (base::json::Write(repacked.payload).size() > kMaxReportBodyBytes) {
    ChainEvidence evidence = repacked.evidence;
    evidence.submitted = 0;
    evidence.omission = "request_size_limit";
    repacked = safeOptionalChainPayload(withoutOptionalChain(payload), evidence, facts);
    if (base::json::Write(repacked.payload).size() > kMaxReportBodyBytes) {
      repacked.payload = withoutOptionalChain(payload);
    }
  }
  logChainEvidence("submission", repacked.evidence, facts);
  return {.next = InternalReportBody::kSend, .body = std::move(repacked.payload)};
}

// Sends at most one report per cycle, oldest due one first within its route. The pass ends when
// nothing is due, on a failed write, on a rejected credential or on a failure to be retried; a
// refused or unsupported report is dropped and the pass goes on.
void Agent::flush(const base::Context& ctx, const config::Config& config) {
  bool accepted_any = false;
  // Set up before the first return, so it runs on whichever path the pass ends, including one that
  // fails after an earlier report was accepted.
  base::ScopeGuard branding_due([&] {
    if (!accepted_any) return;
    std::lock_guard lock(mu);
    // An accepted report means the platform is reachable again: fetch the branding early (its
    // retry gate still holds).
    brandingTimers.next = base::Time();
  });
  if (config.api_base.empty()) return;
  {
    // credential_rejected is not checked here but in the cycle below, so unsendable and exhausted
    // reports are still cleared out while sending is paused.
    std::lock_guard lock(mu);
    if (persistence.stateUncertain || state.pending_enrollment ||
        state.pending_credential_removal) {
      return;
    }
  }
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key || key->empty()) return;
  const std::string owner = agent::reportingOwner(*key, config);
  const DiscardResult unsendable = discardUnsendableStoredReports(owner);
  if (!unsendable.ok) return;
  // Set once something was discarded, so that a report accepted later in this pass does not clear
  // the error that tells of the discard.
  bool discard_mark = unsendable.discarded;
  bool unsupported_logged = false;

  for (int cycle = 0; cycle < kFlushCycles; ++cycle) {
    promoteDeliveryReport();
    if (!discardExhaustedReports(owner)) return;
    const IgnoredPolicy policy = reportingPolicy(*key, config);

    Report report;
    size_t index = 0;
    {
      std::lock_guard lock(mu);
      // Checked again in every cycle, because `mu` is released during the network call and the
      // pause and the state may have changed since.
      if (persistence.stateUncertain || state.pending_enrollment ||
          state.pending_credential_removal || state.credential_rejected) {
        return;
      }
      // The facts are empty on purpose: only whether the policy can be used matters here, not a
      // verdict on a certificate.
      const bool policy_valid = policyStatus(policy, certificates::Facts{}).usable;
      const base::Time now = clock->Now();
      std::set<std::string, std::less<>> blocked;
      bool found = false;
      for (size_t i = 0; i < state.outbox.size(); ++i) {
        const Report& candidate = state.outbox[i];
        // Without a usable policy these reports wait in the outbox, since it cannot be told
        // whether they should be ignored. The other routes are still served.
        if (candidate.route == kRouteInternalCerts && !policy_valid) continue;
        if (blocked.contains(candidate.route)) continue;
        if (now < candidate.next_attempt) {
          // A waiting report holds back the later ones of its route, which keeps each route in
          // order. With a waiting check-in, a due renewal and a due check-in queued, the renewal
          // at index 1 is sent and the second check-in waits for the first.
          blocked.insert(candidate.route);
          continue;
        }
        report = candidate;
        index = i;
        found = true;
        break;
      }
      if (!found) return;
      // The owner is compared once a report is chosen, so those ahead of a foreign one are still
      // sent. The foreign report is neither sent nor removed, and it ends the pass.
      if (report.owner != owner) {
        state.reporting_error = std::string(kForeignOwnerText);
        Log.Error("queued report owner does not match the active connection",
                  {{"route", report.route}});
        return;
      }
    }
    if (!sendableRoute(report.route)) {
      Log.Error("unsupported stored report route", {{"route", report.route}});
      return;
    }

    base::json::Value body;
    if (report.route == kRouteInternalCerts) {
      InternalReportBody checked = internalReportBody(report, policy, index);
      if (checked.next == InternalReportBody::kStop) return;
      if (checked.next == InternalReportBody::kNextReport) continue;
      body = std::move(checked.body);
    } else {
      // Only the internal-certificate route carries chain members, after the check above; on the
      // other routes they are stripped from the body.
      body = withoutOptionalChain(report.payload.value());
    }
    const std::string text = base::json::Write(body);
    // The encoded result is not used; this finds a body that cannot be encoded before the network
    // call, so that it is not counted as a failed attempt.
    if (base::Result<std::string> fits = cloud::MarshalRequest(cloud::Input::Raw(text)); !fits) {
      Log.Error("queued report could not be encoded for transmission",
                {{"route", report.route},
                 {"payload_bytes", text.size()},
                 {"max_request_bytes", kMaxReportBodyBytes},
                 {"error", fits.error()}});
      return;
    }

    base::Result<base::Time> answer =
        Cloud.Call(ctx, "POST", cloud::API(config.api_base, report.route), *key,
                   cloud::Input::Raw(text), cloud::Output(), false);
    base::Status sent = answer ? base::Ok() : base::Status(base::Fail(answer.error()));
    const ReportOutcome outcome = classifyReportAnswer(sent, report.route);
    // When the outcome could not be written, the report is still queued although the platform may
    // have it. Stopping here keeps this pass from sending it again at once.
    if (!recordReportOutcome(report, index, sent, outcome, discard_mark, unsupported_logged)) {
      return;
    }
    if (outcome == ReportOutcome::kAccepted) accepted_any = true;
    // Ends the pass on the first such failure, so an unreachable platform or a rejected credential
    // is not tried again with each queued report.
    if (outcome == ReportOutcome::kRejected || outcome == ReportOutcome::kRetry) return;
    if (!clock->Sleep(ctx, reporting.pause)) return;
  }
}

// Writes the outcome of one send to the state, then logs it. The two flags belong to the flush
// pass and are changed only after the write has succeeded.
bool Agent::recordReportOutcome(const Report& report, size_t index, const base::Status& sent,
                                ReportOutcome outcome, bool& discard_mark,
                                bool& unsupported_logged) {
  std::vector<base::log::Attr> attrs = reportAttrs(report);
  std::lock_guard lock(mu);
  const base::Time now = clock->Now();
  base::Status written =
      changeStateLocked<&State::outbox, &State::last_checkin, &State::reporting_error,
                        &State::credential_rejected>([&](State& live) {
        // An index past the end becomes end(), and then no report is touched while the rest of the
        // outcome is still recorded.
        auto at = index < live.outbox.size() ? live.outbox.begin() + index : live.outbox.end();
        switch (outcome) {
          case ReportOutcome::kAccepted:
            if (at != live.outbox.end()) live.outbox.erase(at);
            live.last_checkin = now;
            if (!discard_mark) live.reporting_error.clear();
            return;
          case ReportOutcome::kRefused:
            if (at != live.outbox.end()) live.outbox.erase(at);
            live.reporting_error = std::string(kPermanentRefusalText);
            return;
          // Leaves reporting_error alone: a feature the platform lacks is not shown as a reporting
          // failure.
          case ReportOutcome::kUnsupported:
            if (at != live.outbox.end()) live.outbox.erase(at);
            return;
          case ReportOutcome::kRejected:
          case ReportOutcome::kRetry: {
            if (at != live.outbox.end()) {
              // Counted before the delay is computed, so the first failure asks schedule::Retry
              // for attempt 1. The wait the server asked for is passed along when there was an
              // HTTP answer, otherwise a zero duration.
              at->attempts++;
              const cloud::HTTPError* http = sent.error().As<cloud::HTTPError>();
              at->next_attempt = schedule::Retry("report", at->attempts, now,
                                                 http ? http->RetryAfter : base::Duration());
            }
            if (outcome == ReportOutcome::kRejected) {
              recordCredentialRejectionLocked(authRejection(sent.error()).status, report.route);
              live.reporting_error = std::string(kRejectedCredentialText);
            } else {
              live.reporting_error = "Corvane reporting failed; public event retained";
            }
            return;
          }
        }
      });
  if (!written) {
    Log.Error("report acknowledgement persistence failed", {{"error", written.error()}});
    return false;
  }
  switch (outcome) {
    case ReportOutcome::kAccepted:
      Log.Log(base::log::Level::kInfo, "Certificate/platform report accepted", std::move(attrs));
      break;
    case ReportOutcome::kRefused:
      discard_mark = true;
      // The pointer is not null here, because classifyReportAnswer gives kRefused only for an
      // HTTPError with status 400, 413 or 422.
      attrs.emplace_back("status", sent.error().As<cloud::HTTPError>()->Status);
      Log.Log(base::log::Level::kError, kPermanentRefusalText, std::move(attrs));
      break;
    case ReportOutcome::kUnsupported:
      discard_mark = true;
      // The flag lives in flush, so a queue full of CRL reports gives one line per pass instead of
      // one per report.
      if (!unsupported_logged) {
        unsupported_logged = true;
        Log.Info(
            "Corvane does not support CRL distribution point reports yet; queued CRL reports "
            "are discarded");
      }
      break;
    case ReportOutcome::kRejected:
    case ReportOutcome::kRetry:
      attrs.emplace_back("error", sent.error().message());
      Log.Log(base::log::Level::kError, "Certificate/platform report failed; retry queued",
              std::move(attrs));
      break;
  }
  return true;
}

}  // namespace corvane::agent
