// The platform's update requests: taken from the heartbeat, decided on the main loop under the
// local policy, recorded in "update-requests.json", closed after a restart and reported.
#include "agent/updates/update_requests.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/updates/update_driver.h"
#include "base/strings.h"
#include "cloud/errors.h"
#include "config/identifiers.h"
#include "redact/text.h"
#include "release/verify.h"
#include "safeio/store.h"
#include "updater/version.h"

namespace corvane::agent {

namespace json = base::json;

// Carries an update request through its states and keeps each state on disk, so a repeat is
// answered from the record. noteUpdateRequestLocked checks a received request and puts it in a
// single pending slot. maybeUpdateRequest takes it out under the work lock, after
// reconcileUpdateRequests has closed what an earlier run left open. handleUpdateRequest then
// decides and passes each new state to updateRequestStep, which saves it first and reports it
// afterwards. Methods ending in Locked expect the caller to hold agent.mu; the channel check and
// the report run without it.
const json::Table<updateRequestRecord>& updateRequestRecord::JsonTable() {
  // Built on the first call and shared from then on. A record without "reason_code" still decodes,
  // because accepted, installing and succeeded requests have no code to give.
  static const json::Table<updateRequestRecord> table{
      json::Field("id", &updateRequestRecord::id),
      json::Field("state", &updateRequestRecord::state),
      json::Field("target_version", &updateRequestRecord::target_version),
      json::Field("at", &updateRequestRecord::at),
      json::Optional("reason_code", &updateRequestRecord::reason_code),
  };
  return table;
}

const json::Table<updateRequestsRecord>& updateRequestsRecord::JsonTable() {
  static const json::Table<updateRequestsRecord> table{
      json::Field("schema", &updateRequestsRecord::schema),
      json::Field("handled", &updateRequestsRecord::handled),
  };
  return table;
}

base::Result<updateRequestsRecord> DecodeUpdateRequests(std::string_view data) {
  updateRequestsRecord record;
  // The member's default is already the supported schema, so it is cleared here: only a schema
  // read from the data can pass the check below.
  record.schema = 0;
  if (base::Status s = json::Strict(data, record, kMaxUpdateRequestsBytes); !s) {
    return base::Fail(s.error());
  }
  if (record.schema != kUpdateRequestsSchema) {
    return base::Fail("unsupported update request record schema");
  }
  return record;
}

std::vector<updateRequestRecord> withHandledUpdateRequest(
    const std::vector<updateRequestRecord>& handled, updateRequestRecord record) {
  // IDs are stored in lower case because the reported and reasons maps are searched by the
  // lower-case ID.
  record.id = base::ToLowerASCII(record.id);
  std::vector<updateRequestRecord> next;
  next.reserve(handled.size() + 1);
  for (const updateRequestRecord& entry : handled) {
    // Leaving out the older entry of the same ID keeps one entry per request and moves a repeated
    // one to the end, where it is the last to be dropped.
    if (!base::EqualFoldASCII(entry.id, record.id)) next.push_back(entry);
  }
  next.push_back(std::move(record));
  // With 64 entries and a new ID the list grows to 65, and 65 - 64 = 1 entry goes from the front,
  // the oldest. A known ID leaves 63 others plus itself, so nothing is dropped.
  if (next.size() > kMaxHandledUpdateRequests) {
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(
                                                next.size() - kMaxHandledUpdateRequests));
  }
  return next;
}

namespace {

// How long one status report may take.
constexpr base::Duration kUpdateReportTimeout = std::chrono::seconds(30);

// The reason texts reported to the platform.
std::string downgradeReason(std::string_view running, std::string_view target) {
  return "This agent runs " + std::string(running) + "; it never installs an older version (" +
         std::string(target) + ").";
}
std::string runningReason(std::string_view running) {
  return "This agent already runs " + std::string(running) + ".";
}
constexpr std::string_view kOptInReason =
    "Automatic installation is off on this agent; an administrator must turn it on locally or "
    "install the update.";
constexpr std::string_view kLatestReason = "This agent already runs the latest verified release.";

// The event message's ending for a state's code and reason.
std::string stateSuffix(std::string_view code, std::string_view reason) {
  // Gives " (install-failed): text" for both parts, ": text" for a reason alone, "
  // (install-failed)" for a code alone and nothing for neither, so the message reads "...: failed
  // (install-failed): text".
  if (!code.empty() && !reason.empty()) {
    return " (" + std::string(code) + "): " + std::string(reason);
  }
  if (!reason.empty()) return ": " + std::string(reason);
  if (!code.empty()) return " (" + std::string(code) + ")";
  return {};
}

}  // namespace

void agentUpdates::loadUpdateRequestsLocked(Agent& agent) {
  if (requests.loaded) return;
  // Set before the read, so the file is tried once per run. A missing, unreadable or invalid file
  // leaves the empty record assigned next.
  requests.loaded = true;
  requests.record = updateRequestsRecord{};
  base::Result<std::string> data = agent.Files->Read(kUpdateRequestsFile, kMaxUpdateRequestsBytes);
  if (!data) {
    // A missing file is the normal case before the first request, so it gives no warning.
    if (data.error().Is(safeio::kErrNotExist)) return;
    agent.Log.Warn(
        "Update request record is unreadable; requests the platform repeats are answered again",
        {{"error", data.error()}});
    return;
  }
  base::Result<updateRequestsRecord> decoded = DecodeUpdateRequests(*data);
  if (!decoded) {
    agent.Log.Warn(
        "Update request record is invalid; requests the platform repeats are answered again",
        {{"error", decoded.error()}});
    return;
  }
  requests.record = std::move(*decoded);
}

// Returns a copy, so the caller can go on using the entry after it has released the lock or a save
// has replaced the list.
std::optional<updateRequestRecord> agentUpdates::handledUpdateRequestLocked(Agent& agent,
                                                                            std::string_view id) {
  loadUpdateRequestsLocked(agent);
  for (const updateRequestRecord& entry : requests.record.handled) {
    if (base::EqualFoldASCII(entry.id, id)) return entry;
  }
  return std::nullopt;
}

base::Status agentUpdates::saveUpdateRequestLocked(Agent& agent, updateRequestRecord record) {
  // The stored list must be in memory before it is extended; otherwise the write below would
  // replace the file with a list that lacks the earlier requests.
  loadUpdateRequestsLocked(agent);
  updateRequestsRecord next{
      .schema = kUpdateRequestsSchema,
      .handled = withHandledUpdateRequest(requests.record.handled, std::move(record)),
  };
  if (base::Status s = agent.Files->Write(kUpdateRequestsFile, json::Marshal(next)); !s) {
    agent.Log.Debug("update request record write failed", {{"error", s.error()}});
    return base::Fail("the update request record could not be saved");
  }
  // Memory follows only after the write succeeded, so a failed save leaves the list as it was and
  // does not claim a state the disk lacks.
  requests.record = std::move(next);
  return base::Ok();
}

// Returns true when a request now waits for maybeUpdateRequest, and false when there is none, it
// is malformed, or its current state has already been reported.
bool agentUpdates::noteUpdateRequestLocked(Agent& agent,
                                           const std::optional<cloud::UpdateRequest>& request) {
  if (!request) return false;
  if (!config::ValidUUID(request->ID) || !updater::validSemver(request->TargetVersion)) {
    // The platform's texts are not logged: they failed the checks that bound them.
    agent.Log.Warn("The platform's update request is malformed and was ignored");
    return false;
  }
  if (std::optional<updateRequestRecord> known = handledUpdateRequestLocked(agent, request->ID)) {
    // A known request is dropped only if the platform took a report of the state it has now. If
    // the last report failed, or only "accepted" was taken and the record says "installing", it
    // becomes pending again so that the state is sent once more.
    const auto reported = requests.reported.find(base::ToLowerASCII(request->ID));
    if (reported != requests.reported.end() && reported->second == known->state) return false;
  }
  // There is one slot: a request that arrives before the waiting one was taken replaces it.
  requests.pending = request;
  return true;
}

void agentUpdates::maybeUpdateRequest(Agent& agent, const base::Context& ctx) {
  {
    std::lock_guard lock(agent.mu);
    // The usual pass ends here without touching the work lock. The first pass of a run goes on
    // even with nothing pending, because interrupted requests must still be closed.
    if (!requests.pending && requests.reconciled) return;
  }
  // A decision never waits for the work pass or an update run; the request stays pending.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) return;
  const config::Config config = agent.Config();
  bool reconciled = false;
  {
    std::lock_guard lock(agent.mu);
    reconciled = requests.reconciled;
  }
  // Runs before the pending request is taken, so a repeat of a request left open by the last run
  // finds its final state in the record and not a stale "accepted".
  if (!reconciled) reconcileUpdateRequests(agent, ctx, config);
  std::optional<cloud::UpdateRequest> pending;
  {
    std::lock_guard lock(agent.mu);
    // Emptying the slot under the lock lets a request noted during the decision wait there for the
    // next pass.
    pending = std::exchange(requests.pending, std::nullopt);
  }
  if (pending) handleUpdateRequest(agent, ctx, pending->ID, pending->TargetVersion, config);
}

void agentUpdates::reconcileUpdateRequests(Agent& agent, const base::Context& ctx,
                                           const config::Config& config) {
  std::vector<updateRequestRecord> open;
  {
    std::lock_guard lock(agent.mu);
    // Set before the steps run, so the closing is done once per run even if a save or a report
    // fails.
    requests.reconciled = true;
    loadUpdateRequestsLocked(agent);
    for (const updateRequestRecord& entry : requests.record.handled) {
      if (entry.state == kRequestAccepted || entry.state == kRequestInstalling) {
        // Entries are copied because updateRequestStep takes agent.mu itself and replaces the list
        // this loop walks through.
        open.push_back(entry);
      }
    }
  }
  for (updateRequestRecord& record : open) {
    const std::string& target = record.target_version;
    base::Result<int> running = release::CompareVersions(agent.Version, target);
    // The running version may be newer than the target, since the target is a minimum: 1.9.0
    // running for a target of 1.8.0 is a success. Running 1.4.0 for a target of 1.5.0, or a failed
    // comparison, falls through to the last branch.
    if (record.state == kRequestInstalling && running && *running >= 0) {
      updateRequestStep(agent, ctx, kRequestSucceeded, "",
                        "Corvane Agent " + agent.Version + " is running.", config, record);
    } else if (record.state == kRequestAccepted) {
      updateRequestStep(agent, ctx, kRequestFailed, "install-failed",
                        "The agent restarted before the update to " + target +
                            " began; request it again.",
                        config, record);
    } else {
      updateRequestStep(agent, ctx, kRequestFailed, "install-failed",
                        "The update to " + target + " did not install; this agent still runs " +
                            agent.Version + ".",
                        config, record);
    }
  }
}

void agentUpdates::handleUpdateRequest(Agent& agent, const base::Context& ctx, std::string_view id,
                                       std::string_view target_version,
                                       const config::Config& config) {
  const std::string key = base::ToLowerASCII(id);
  {
    // A lock that can be released early is needed because the report below takes agent.mu again
    // and waits for the network.
    std::unique_lock lock(agent.mu);
    if (std::optional<updateRequestRecord> known = handledUpdateRequestLocked(agent, id)) {
      // A repeated request is never decided again; its last state is reported once more.
      const auto reported = requests.reported.find(key);
      if (reported != requests.reported.end() && reported->second == known->state) return;
      // The file holds the code but not the reason text. After a restart the reasons map has no
      // entry, so the repeat is reported with its code and an empty reason.
      std::string code = known->reason_code;
      std::string reason;
      if (const auto kept = requests.reasons.find(key); kept != requests.reasons.end()) {
        std::tie(code, reason) = kept->second;
      }
      lock.unlock();
      reportUpdateRequest(agent, ctx, code, reason, config, *known);
      return;
    }
  }

  updateRequestRecord record{.id = key,
                             .state = {},
                             .target_version = std::string(target_version),
                             .at = {},
                             .reason_code = {}};
  const std::string target(target_version);
  const std::string& running = agent.Version;
  auto step = [&](std::string_view state, std::string_view code, std::string_view reason) {
    updateRequestStep(agent, ctx, state, code, reason, config, record);
  };

  // The local setting is checked first, and the version checks follow, so these refusals are given
  // without asking the update channel.
  if (!config.updates || !config.updates->auto_install) {
    return step(kRequestRefused, "local-opt-in-required", kOptInReason);
  }
  base::Result<int> against_running = release::CompareVersions(target, running);
  // A target of 1.3.9 on 1.4.0 gives a negative order and is a downgrade; 1.4.0 gives 0 and is
  // already current. A failed comparison also counts as 0, so it ends in a refusal.
  const int order = against_running ? *against_running : 0;
  if (order < 0) {
    return step(kRequestRefused, "downgrade-refused", downgradeReason(running, target));
  }
  if (order == 0) return step(kRequestRefused, "already-current", runningReason(running));
  if (!autoInstall_) {
    return step(kRequestRefused, "auto-install-unavailable", kAutoInstallUnavailable);
  }
  base::Result<updater::Result> offered = channel_->Check(ctx);
  if (!offered) {
    return step(kRequestFailed, "verification-failed",
                "The signed release could not be verified: " + offered.error().message());
  }
  const std::string& latest = offered->latest_version;
  base::Result<int> against_target = release::CompareVersions(latest, target);
  // The offered release must reach the target: 1.9.0 satisfies 1.8.0, and 1.9.0 is what gets
  // installed, but it does not satisfy 2.0.0.
  if (!against_target || *against_target < 0) {
    return step(kRequestRefused, "target-not-published",
                "The signed release manifest offers " + latest + ", not " + target +
                    " or later.");
  }
  if (!offered->update_available) return step(kRequestRefused, "already-current", kLatestReason);

  // Saved before the installation begins, so that if the process ends in between, the next start
  // finds "accepted" and closes the request as failed.
  step(kRequestAccepted, "", "");
  updateAttempt done = runUpdateWork(agent, ctx, true, key);
  const updateOutcome& outcome = done.outcome;
  if (!done.status) {
    return step(kRequestFailed, "install-failed",
                "The update could not be installed: " + done.status.error().message());
  }
  // "installing" is not an end state: reconcileUpdateRequests closes it after the restart by
  // comparing the versions.
  if (outcome.Started) {
    return step(kRequestInstalling, "",
                "Installing " + outcome.Result.latest_version +
                    "; the agent restarts and reports the result.");
  }
  if (outcome.State == kRequestRefused || outcome.State == kRequestFailed) {
    std::string code = outcome.ReasonCode;
    // A failure without a code of its own gets the general one; a refusal keeps its empty code.
    if (code.empty() && outcome.State == kRequestFailed) code = "install-failed";
    return step(outcome.State, code, outcome.Reason);
  }
  // Nothing was started, refused or failed, so the request is closed here and does not stay
  // "accepted".
  step(kRequestRefused, "already-current", kLatestReason);
}

void agentUpdates::updateRequestStep(Agent& agent, const base::Context& ctx,
                                     std::string_view state, std::string_view code,
                                     std::string_view reason, const config::Config& config,
                                     updateRequestRecord& record) {
  record.state = std::string(state);
  record.at = agent.clock->Now();
  record.reason_code = std::string(code);
  base::Status saved;
  {
    std::lock_guard lock(agent.mu);
    // A copy is saved, so the caller's record keeps its ID and target for the next step. A failed
    // save is logged, and the event and the report still follow.
    saved = saveUpdateRequestLocked(agent, record);
    requests.reasons[record.id] = {std::string(code), std::string(reason)};
  }
  if (!saved) {
    agent.Log.Error("Update request state could not be saved",
                    {{"request", record.id}, {"error", saved.error()}});
  }
  if (state != kRequestAccepted && state != kRequestInstalling) {
    agent.event("update-request-" + std::string(state), record.id,
                "Dashboard update request to " + record.target_version + ": " +
                    std::string(state) + stateSuffix(code, reason));
  }
  reportUpdateRequest(agent, ctx, code, reason, config, record);
}

void agentUpdates::reportUpdateRequest(Agent& agent, const base::Context& ctx,
                                       std::string_view code, std::string_view reason,
                                       const config::Config& config,
                                       const updateRequestRecord& record) {
  // Without a platform address, a secret store or a key nothing is sent and nothing is marked as
  // reported, so a repeated request tries again.
  if (config.api_base.empty() || !agent.Secrets) return;
  // Wiped when it goes out of scope.
  base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key || key->empty()) return;

  cloud::UpdateRequestStatus status{
      .State = record.state,
      .ReasonCode = std::string(code),
      .Reason = redact::Text(reason),
      .RunningVersion = agent.Version,
      .TargetVersion = record.target_version,
      .ReportedAt = agent.clock->Now(),
  };
  base::Status sent;
  {
    auto [call, cancel] = base::WithTimeout(ctx, kUpdateReportTimeout);
    sent = cloud::ReportUpdateRequest(agent.Cloud, call, config.api_base, *key, record.id,
                                      std::move(status));
    cancel();
  }
  // An error that is terminal for this status counts like success, because sending the same state
  // again would not help. Other errors leave the map unchanged, and the next repeat sends the
  // state again.
  if (sent || cloud::UpdateRequestStatusTerminal(sent.error())) {
    std::lock_guard lock(agent.mu);
    requests.reported[record.id] = record.state;
    return;
  }
  agent.Log.Warn(
      "Update request status could not be reported; it is reported again when the platform "
      "repeats the request",
      {{"request", record.id}, {"state", record.state}, {"error", sent.error()}});
}

}  // namespace corvane::agent
