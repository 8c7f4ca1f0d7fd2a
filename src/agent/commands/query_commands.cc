// The query commands: the activity log (logs.get, logs.page, activity.watch), a
// certificate's issuance state (certificate.inspect) and a job with its events (job.get). None of
// them changes the configuration or the state.
#include "agent/commands/query_commands.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/commands/payloads.h"
#include "agent/core/agent.h"
#include "config/identifiers.h"
#include "safeio/journal_pages.h"

namespace corvane::agent {
namespace {

// The journal is built by Open; an agent without one has nothing to show.
constexpr std::string_view kNoJournal = "activity journal is not open";

const config::Certificate* findCertificate(const config::Config& config, std::string_view id) {
  for (const config::Certificate& c : config.certificates) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

ipc::Response logsGet(Agent& agent, const CommandCall& call) {
  LogsGetPayload query;
  if (std::optional<ipc::Response> refused = decode(call, query)) return std::move(*refused);
  if (!agent.Journal) return bad("storage", std::string(kNoJournal));
  base::Result<std::vector<safeio::LogEntry>> entries =
      agent.Journal->Recent(query.debug, query.limit);
  if (!entries) return bad("storage", entries.error().message());
  return good(*entries);
}

ipc::Response logsPage(Agent& agent, const CommandCall& call) {
  LogsPagePayload query;
  if (std::optional<ipc::Response> refused = decode(call, query)) return std::move(*refused);
  if (!query.resource.empty() && !config::ValidID(query.resource)) {
    return bad("invalid", "invalid history resource");
  }
  if (!agent.Journal) return bad("storage", std::string(kNoJournal));
  base::Result<safeio::LogPage> page =
      agent.Journal->PageForResource(call.ctx, query.debug, query.cursor, query.resource);
  if (!page) return bad("storage", page.error().message());
  return good(*page);
}

ipc::Response activityWatch(Agent& agent, const CommandCall& call) {
  ActivityWatchPayload query;
  if (std::optional<ipc::Response> refused = decode(call, query)) return std::move(*refused);
  if (!agent.Journal) return bad("storage", std::string(kNoJournal));
  auto [deadline, cancel] = base::WithTimeout(call.ctx, agent.localCommands.activityWatchLimit);
  const uint64_t revision = agent.Journal->WaitChange(deadline, query.since);
  cancel();
  base::json::Object data;
  data.Set("revision", base::json::Value::Uint(revision));
  return good(base::json::Value::MakeObject(std::move(data)));
}

ipc::Response certificateInspect(Agent& agent, const CommandCall& call) {
  IDPayload target;
  if (std::optional<ipc::Response> refused = decode(call, target)) return std::move(*refused);
  if (findCertificate(agent.Config(), target.id) == nullptr) {
    return bad("not-found", "certificate policy unavailable");
  }
  // The load error may name paths or decoder details; the operator gets a fixed text.
  base::Result<acmeengine::State> loaded = agent.neighbours.issuance->LoadFull(target.id);
  if (!loaded) return bad("storage", "certificate state unavailable");
  return good(loaded->Public());
}

ipc::Response jobGet(Agent& agent, const CommandCall& call) {
  IDPayload target;
  if (std::optional<ipc::Response> refused = decode(call, target)) return std::move(*refused);
  Job found;
  {
    const std::lock_guard lock(agent.mu);
    const std::vector<Job>& jobs = agent.stateLocked().jobs;
    auto it =
        std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.id == target.id; });
    if (it == jobs.end()) return bad("not-found", "job unavailable");
    found = *it;
    // Stored jobs carry no events: the answer's are those the activity list still holds.
    for (const Event& event : agent.stateLocked().events) {
      if (event.job_id == found.id) found.events.push_back(event);
    }
  }
  return good(found);
}

}  // namespace corvane::agent
