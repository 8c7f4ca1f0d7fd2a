// The status view of the dashboard assignment store: what the service status shows under
// "dashboard_assignments", and what the assignment commands and the poll answer with. It
// summarises the store for the configuration's current platform connection and lists the records
// an administrator should see, newest received first.
//
// Threading: both operations read the store under `mu`, which the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assignments/records.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

struct AssignmentsStatus {
  std::string status = "unknown";
  bool supported = false;
  std::string detail{};
  std::string organization_id{};
  std::optional<config::DashboardAssignmentPolicy> policy{};
  base::Time checked_at{};
  base::Time next_poll{};
  int64_t live = 0;
  int64_t awaiting_approval = 0;
  int64_t pending_reports = 0;
  std::vector<assignments::AssignmentRecord> assignments{};

  static const base::json::Table<AssignmentsStatus>& JsonTable();
};

// The view for `config`, the owner of its connection computed here. `all` shows every record;
// otherwise only live ones and applied or failed ones no dismissal covers. Caller holds `mu`.
AssignmentsStatus assignmentsStatusLocked(Agent& agent, bool all, const config::Config& config);
// The same with the owner already computed (`owner` holds the error when it could not be).
AssignmentsStatus assignmentsStatusForLocked(Agent& agent, bool all,
                                             const base::Result<std::string>& owner,
                                             const config::Config& config);

}  // namespace corvane::agent
