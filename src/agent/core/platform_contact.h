// The in-memory records of the agent's regular contact with the platform: the heartbeat's
// outcome and acknowledged managed-certificate block, the branding timers, and the cached
// configuration-lock reading. Platform reporting (folder agent/connection) owns them; every field
// is guarded by the Agent's `mu` and starts empty at each service start, so the first main-loop
// turn reads the lock, fetches the branding and sends a heartbeat.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/time.h"
#include "configlock/configlock.h"

namespace corvane::agent {

// The heartbeat (connection/heartbeat.cc). Its next time lives in ApprovalTracking, since the
// approval of the agent moves it too.
struct HeartbeatMemory {
  // The outcome of the last exchange: empty (accepted), "unsupported", "approval-pending" or the
  // error's text; only used to log a change once.
  std::string problem;
  // The digest of the managed-certificate block the platform last accepted, and when.
  std::string certificatesAcknowledged;
  base::Time certificatesSentAt;
};

// The branding refresh gates (connection/branding.cc); zero means open.
struct BrandingTimers {
  base::Time next;        // the next periodic fetch; cleared by others to ask for one early
  base::Time retry;       // no periodic fetch before it, even when `next` was cleared
  base::Time manualNext;  // no manual refresh before it
};

// The configuration lock as last read (connection/config_lock.cc).
struct ConfigLockCache {
  std::string path;         // the data directory joined with config.lock; set by Open
  configlock::State state;  // the last reading
  base::Time readAt;        // when it was read
  bool known = false;       // a reading was made in this service run
  // Assignment ID -> the revision whose blocked-by-the-lock report was queued in this run.
  std::map<std::string, int64_t> lockReported;
};

}  // namespace corvane::agent
