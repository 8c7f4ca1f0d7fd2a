// The local access commands (session.info, iis.sites) and the audit of local commands.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "agent/core/bounded_text.h"
#include "ipc/server.h"

namespace corvane::agent {

namespace json = base::json;

namespace {

// Any local account may send any command name (up to the envelope's string limit); an unknown
// one is logged, so it is cut to what a real name could need.
constexpr size_t kAuditCommandBytes = 128;

// Refused calls cost the caller nothing, so their records are limited per account: this many a
// second, then one record of how many were left out, written with the first record after the
// interval ended. Accounts beyond kAuditAccounts share one count.
constexpr int kRefusedRecordsPerSecond = 5;
constexpr size_t kAuditAccounts = 256;
constexpr std::string_view kOtherAccounts = "(other accounts)";

struct LeftOut {
  std::string account;
  int64_t count = 0;
};

// Takes the intervals that ended before `now` out of `limit`, adding the counts they left out to
// `ended`. The caller holds limit.mu.
void takeEndedIntervals(RefusalAuditLimit& limit, base::Time now, std::vector<LeftOut>& ended) {
  for (auto it = limit.accounts.begin(); it != limit.accounts.end();) {
    const RefusalAuditLimit::Interval& interval = it->second;
    if (!now.Before(interval.start) && now.Sub(interval.start) < std::chrono::seconds(1)) {
      ++it;
      continue;
    }
    if (interval.left_out > 0) ended.push_back({it->first, interval.left_out});
    it = limit.accounts.erase(it);
  }
}

// Whether the refused call of `account` at `now` gets its record; adds the counts of intervals
// that ended to `ended`.
bool admitRefusalRecord(RefusalAuditLimit& limit, const std::string& account, base::Time now,
                        std::vector<LeftOut>& ended) {
  std::lock_guard lock(limit.mu);
  takeEndedIntervals(limit, now, ended);
  std::string key = account;
  if (!limit.accounts.contains(key) && limit.accounts.size() >= kAuditAccounts) {
    key = std::string(kOtherAccounts);
  }
  auto [it, fresh] = limit.accounts.try_emplace(std::move(key));
  if (fresh) it->second.start = now;
  if (it->second.written < kRefusedRecordsPerSecond) {
    ++it->second.written;
    return true;
  }
  ++it->second.left_out;
  return false;
}

void logLeftOut(const base::log::Logger& log, const std::vector<LeftOut>& ended) {
  for (const LeftOut& left : ended) {
    log.Log(base::log::Level::kWarn, "Local management command refusals left out",
            {{"caller_sid", left.account}, {"left_out", left.count}, {"interval_seconds", 1}});
  }
}

}  // namespace

ipc::Response Agent::sessionInfo(const base::Context& ctx) {
  const ipc::Caller caller = ipc::CallerFrom(ctx);
  std::vector<json::Value> admin_commands;
  for (std::string& name : ipc::AdminCommands()) {
    admin_commands.push_back(json::Value::String(std::move(name)));
  }
  json::Object info;
  info.Set("role", json::Value::String(std::string(caller.role.String())));
  info.Set("user_sid", json::Value::String(caller.user_sid));
  info.Set("elevated",
           json::Value::Bool(caller.role == ipc::RoleAdmin || caller.role == ipc::RoleSystem));
  info.Set("admin_commands", json::Value::Array(std::move(admin_commands)));
  return good(json::Value::MakeObject(std::move(info)));
}

ipc::Response Agent::iisSites(const base::Context& ctx) {
  base::Result<std::vector<IISSite>> sites =
      lookupIISSites(localCommands.iisCache, localCommands.listIISSites, clock->Now(), ctx);
  if (!sites) {
    return bad(sites.error().Is(ErrIISUnavailable) ? "iis-unavailable" : "iis",
               sites.error().message());
  }
  return good(*sites);
}

void Agent::AuditCaller(const ipc::Caller& caller, const ipc::Request& request,
                        const ipc::Response& response) {
  const ipc::Role required = ipc::RequiredRole(request.command);
  const bool refused = response.code == "forbidden" || response.code == "forbidden-account" ||
                       (required == ipc::RoleNone && response.code == "unsupported");
  if (!refused && required < ipc::RoleAdmin) return;
  if (refused) {
    std::vector<LeftOut> ended;
    const bool admitted =
        admitRefusalRecord(localCommands.refusalAudit, caller.user_sid, clock->Now(), ended);
    logLeftOut(Log, ended);
    if (!admitted) return;
  }
  std::vector<base::log::Attr> attrs{
      {"command", base::BoundedUTF8(request.command, kAuditCommandBytes)},
      {"caller_role", caller.role.String()},
      {"caller_sid", caller.user_sid},
      {"caller_pid", caller.pid},
      {"caller_image", caller.image},
      {"ok", response.ok},
      {"code", response.code},
  };
  if (refused) {
    Log.Log(base::log::Level::kWarn, "Local management command refused", std::move(attrs));
  } else {
    Log.Log(base::log::Level::kInfo, "Local management command", std::move(attrs));
  }
}

void Agent::flushRefusalAudit() {
  std::vector<LeftOut> ended;
  {
    std::lock_guard lock(localCommands.refusalAudit.mu);
    takeEndedIntervals(localCommands.refusalAudit, clock->Now(), ended);
  }
  logLeftOut(Log, ended);
}

}  // namespace corvane::agent
