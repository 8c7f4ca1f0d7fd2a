/*
 * Answers the local commands on dashboard assignments. A handler that names an assignment decodes
 * its payload strictly, lowers the id to the letter case of the cache, finds the record under `mu`
 * and answers with a copy, or with a refusal code and text. Approval and refresh need the `work`
 * gate and hand the real job to applyAssignment and pollAssignments. Rejection edits the cached
 * record and queues its report, while dismissal leaves the record alone and only raises the
 * dismissed revision kept for its id.
 */
#include "agent/assignments/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "agent/assignments/apply.h"
#include "agent/assignments/poll.h"
#include "agent/assignments/reports.h"
#include "agent/assignments/status_view.h"
#include "agent/assignments/store.h"
#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "assignments/records.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/identifiers.h"
#include "ipc/server.h"
#include "platform/host_path.h"

namespace corvane::agent {
namespace {

namespace json = base::json;
using assignments::AssignmentRecord;

// Starts with all = false, which is what a list request without a payload gets.
struct listPayload {
  bool all = false;

  static const json::Table<listPayload>& JsonTable() {
    static const json::Table<listPayload> table{json::Field("all", &listPayload::all)};
    return table;
  }
};

struct idPayload {
  std::string id{};

  static const json::Table<idPayload>& JsonTable() {
    static const json::Table<idPayload> table{json::Field("id", &idPayload::id)};
    return table;
  }
};

// approve and dismiss: a revision of 0 (or none) means the newest.
struct revisionPayload {
  std::string id{};
  int64_t revision = 0;

  static const json::Table<revisionPayload>& JsonTable() {
    static const json::Table<revisionPayload> table{
        json::Field("id", &revisionPayload::id),
        json::Field("revision", &revisionPayload::revision),
    };
    return table;
  }
};

struct rejectPayload {
  std::string id{};
  std::string reason{};

  static const json::Table<rejectPayload>& JsonTable() {
    static const json::Table<rejectPayload> table{
        json::Field("id", &rejectPayload::id),
        json::Field("reason", &rejectPayload::reason),
    };
    return table;
  }
};

// The payload decoded strictly, with a valid assignment id; or the refusal.
template <class P>
std::variant<P, ipc::Response> readPayload(const ipc::Request& request) {
  P decoded;
  if (base::Status s = payload(request.payload.view(), decoded); !s) {
    return bad("invalid", s.error().message());
  }
  // Checked after decoding, so a payload that leaves out the id, or is null, still has the empty
  // default here and gets the same selection text as a malformed id.
  if (!config::ValidUUID(decoded.id)) return bad("invalid", std::string(kSelectAssignment));
  return decoded;
}

// The record with `id` and the highest revision (the first of equal ones); null when none.
// Caller holds `mu`.
AssignmentRecord* newestLocked(Agent& agent, std::string_view id) {
  AssignmentRecord* found = nullptr;
  // The result points into the cache itself, so it is good only while `mu` stays held and the
  // records are not replaced. Copy the record before letting go of the lock.
  for (AssignmentRecord& r : agent.dashboardAssignments.cache.records) {
    if (r.assignment.id != id) continue;
    if (found == nullptr || r.assignment.revision > found->assignment.revision) found = &r;
  }
  return found;
}

// The first record with `id` and exactly `revision`; null when none. Caller holds `mu`.
AssignmentRecord* revisionLocked(Agent& agent, std::string_view id, int64_t revision) {
  for (AssignmentRecord& r : agent.dashboardAssignments.cache.records) {
    if (r.assignment.id == id && r.assignment.revision == revision) return &r;
  }
  return nullptr;
}

// Lets a refused approval carry the record too, so the caller sees the state it was left in along
// with the code and message.
ipc::Response withRecord(ipc::Response answer, const AssignmentRecord& record) {
  answer.data = json::ToValue(record);
  return answer;
}

}  // namespace

std::string callerLabel(const base::Context& ctx) {
  const std::optional<ipc::Caller> caller = ipc::FindCaller(ctx);
  if (!caller) return "local";
  std::string label(caller->role.String());
  if (!caller->user_sid.empty()) label += " " + caller->user_sid;
  if (!caller->image.empty()) {
    label += " via ";
    // Only the file name goes into the label: /usr/bin/corvane gives "via corvane".
    label += platform::PathBaseName(caller->image);
  }
  return label;
}

ipc::Response assignmentsList(Agent& agent, const ipc::Request& request,
                              const config::Config& config) {
  listPayload asked;
  const std::string_view raw = request.payload.view();
  // The comparison is on the raw text: an absent payload or a bare null skips decoding and keeps
  // the default, and anything else must pass the strict decoder.
  if (!raw.empty() && raw != "null") {
    if (base::Status s = payload(raw, asked); !s) return bad("invalid", s.error().message());
  }
  std::lock_guard lock(agent.mu);
  return good(assignmentsStatusLocked(agent, asked.all, config));
}

ipc::Response assignmentsGet(Agent& agent, const ipc::Request& request) {
  auto decoded = readPayload<idPayload>(request);
  if (auto* refused = std::get_if<ipc::Response>(&decoded)) return std::move(*refused);
  // The lookup compares ids byte by byte, but ValidUUID also accepts capital letters, so the id is
  // lowered first.
  const std::string id = base::ToLowerASCII(std::get<idPayload>(decoded).id);
  std::lock_guard lock(agent.mu);
  const AssignmentRecord* found = newestLocked(agent, id);
  if (found == nullptr) return bad("not-found", std::string(kUnknownAssignment));
  // The delegations are worked out for this answer alone. Writing them through `found` would
  // change the cached record.
  AssignmentRecord copy = *found;
  copy.kept_dns_delegations.clear();
  // Only a proposal still awaiting approval gets the list, computed against the current
  // configuration; for other states it stays empty after the clear above.
  if (copy.state == assignments::kAwaitingApproval) {
    copy.kept_dns_delegations = copy.assignment.KeptDNSDelegations(agent.configLocked());
  }
  return good(copy);
}

ipc::Response assignmentsRefresh(Agent& agent, const base::Context& ctx,
                                 const config::Config& config) {
  // Trying the lock answers "busy" at once instead of holding a pipe server thread until the
  // running work ends.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) return bad("busy", std::string(kRefreshBusy));
  const assignmentsPoll polled = pollAssignments(agent, ctx, true, config);
  // Also when the poll did nothing: the reports have their own schedule.
  flushAssignmentReports(agent, ctx, config);
  // The view and the wait are those the poll returned, taken before the reports were flushed.
  json::Object answer;
  answer.Set("assignments", json::ToValue(polled.view));
  answer.Set("retry_after_seconds", json::Value::Int(polled.wait.Seconds()));
  return good(json::Value::MakeObject(std::move(answer)));
}

ipc::Response assignmentsApprove(Agent& agent, const base::Context& ctx,
                                 const ipc::Request& request, const config::Config& config) {
  auto decoded = readPayload<revisionPayload>(request);
  if (auto* refused = std::get_if<ipc::Response>(&decoded)) return std::move(*refused);
  const revisionPayload& asked = std::get<revisionPayload>(decoded);
  // Taken after the payload checks, so a malformed request is told "invalid" even while other work
  // runs. The gate is held until the answer is built.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) return bad("busy", std::string(kApproveBusy));
  appliedAssignment applied =
      applyAssignment(agent, ctx, base::ToLowerASCII(asked.id), asked.revision, "administrator",
                      config, callerLabel(ctx));
  if (applied.status) return good(applied.record);
  const base::Error& error = applied.status.error();
  // A typed error brings its code and message apart, so it needs no splitting.
  if (const auto* typed = error.As<assignmentApplyError>()) {
    return withRecord(bad(typed->code, typed->message), applied.record);
  }
  const std::string text = error.message();
  // Other errors are split at the first ": " only. For example, "storage: write failed: disk full"
  // gives the code "storage" and the message "write failed: disk full"; text without a separator
  // is answered as "invalid" in full.
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return withRecord(bad("invalid", text), applied.record);
  return withRecord(bad(text.substr(0, colon), text.substr(colon + 2)), applied.record);
}

ipc::Response assignmentsReject(Agent& agent, const base::Context& ctx,
                                const ipc::Request& request) {
  auto decoded = readPayload<rejectPayload>(request);
  if (auto* refused = std::get_if<ipc::Response>(&decoded)) return std::move(*refused);
  const rejectPayload& asked = std::get<rejectPayload>(decoded);
  const std::string id = base::ToLowerASCII(asked.id);
  // Trimming comes before the cut, so leading blanks do not use up the 500 characters. Nothing is
  // trimmed afterwards, so a cut reason may end in a blank.
  std::string reason =
      base::FirstCharacters(base::TrimSpace(asked.reason), kMaxRejectReasonCharacters);
  if (reason.empty()) reason = std::string(kDefaultRejectReason);
  const std::string caller = callerLabel(ctx);

  // One reading of the clock serves the decision, the completion and the queued report, so their
  // times agree.
  const base::Time now = agent.clock->Now();
  AssignmentRecord changed;
  {
    std::lock_guard lock(agent.mu);
    AssignmentRecord* record = newestLocked(agent, id);
    if (record == nullptr) return bad("not-found", std::string(kUnknownAssignment));
    // Only the newest revision counts: if revision 1 awaits approval but revision 2 is applied,
    // the answer is a conflict and revision 1 is not touched.
    if (record->state != assignments::kAwaitingApproval) {
      return bad("conflict", fmt::format("dashboard assignment {} is {}, not awaiting approval",
                                         asked.id, record->state));
    }
    record->state = std::string(assignments::kRejected);
    record->decided_by = "administrator";
    record->caller = caller;
    record->decided_at = now;
    record->completed_at = now;
    record->reason = reason;
    // Queued after the state and reason are set, because the report carries both. The copy for the
    // answer follows, so it includes the pending report.
    assignments::queueAssignmentReport(*record, now);
    changed = *record;
    saveAssignmentsCacheOrWarnLocked(agent);
  }
  agent.event("assignment-declined", id,
              "Dashboard assignment " + id + " (" + changed.assignment.Summary() +
                  ") was rejected by a local administrator (" + caller + "): " + reason);
  // Woken last, when the main loop can already find the changed record and its queued report.
  agent.wake();
  return good(changed);
}

ipc::Response assignmentsDismiss(Agent& agent, const base::Context& ctx,
                                 const ipc::Request& request) {
  auto decoded = readPayload<revisionPayload>(request);
  if (auto* refused = std::get_if<ipc::Response>(&decoded)) return std::move(*refused);
  const revisionPayload& asked = std::get<revisionPayload>(decoded);
  const std::string id = base::ToLowerASCII(asked.id);

  AssignmentRecord chosen;
  {
    std::lock_guard lock(agent.mu);
    // Comes before the lookup, so while persistence is not ready even an unknown id is answered
    // with "storage".
    if (base::Status ready = agent.persistenceReadyLocked(); !ready) {
      return bad("storage", ready.error().message());
    }
    const AssignmentRecord* record =
        asked.revision == 0 ? newestLocked(agent, id) : revisionLocked(agent, id, asked.revision);
    if (record == nullptr) return bad("not-found", std::string(kUnknownAssignmentRevision));
    if (record->Live()) {
      return bad("conflict", fmt::format("dashboard assignment {} is {}; approve or reject it, or "
                                         "wait for its outcome, before removing it from the list",
                                         id, record->state));
    }
    chosen = *record;
    std::map<std::string, int64_t>& dismissed = agent.dashboardAssignments.dismissed;
    const auto earlier = dismissed.find(id);
    // Keeps "no entry" apart from an entry of 0, so a failed save can restore exactly what was
    // there.
    const std::optional<int64_t> before =
        earlier == dismissed.end() ? std::nullopt : std::optional<int64_t>(earlier->second);
    // The entry never goes down: dismissing 3 after 5 keeps 5, and dismissing 2 after 1 gives 2.
    dismissed[id] = std::max(before.value_or(0), chosen.assignment.revision);
    if (base::Status s = saveAssignmentsDismissedLocked(agent); !s) {
      // The map was changed before the save, so on failure the old value goes back, or the new
      // entry is erased; otherwise memory would hide a revision that the caller was told could not
      // be dismissed.
      if (before) {
        dismissed[id] = *before;
      } else {
        dismissed.erase(id);
      }
      return bad("storage", s.error().message());
    }
  }
  std::string message =
      "Dashboard assignment " + id + " (" + chosen.assignment.Summary() + ", " + chosen.state +
      ") was removed from the assignment list by a local administrator (" + callerLabel(ctx) + ")";
  if (chosen.config_revision != 0) {
    // Looks in the present configuration, since the certificate may have been removed after the
    // assignment was applied. This runs with `mu` released, unlike configLocked() in
    // assignmentsGet.
    const config::Config config = agent.Config();
    const bool configured =
        std::any_of(config.certificates.begin(), config.certificates.end(),
                    [&](const config::Certificate& c) { return c.id == chosen.certificate_id; });
    if (configured) message += "; certificate " + chosen.certificate_id + " stays configured";
  }
  agent.event("assignment-dismissed", id, message);
  return good(chosen);
}

}  // namespace corvane::agent
