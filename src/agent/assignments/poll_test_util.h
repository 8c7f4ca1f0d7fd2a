// Test support for the assignment poll: the assignments fixture with the fake platform's list and
// capability routes, a platform client that does not wait between retries, and builders of list
// documents.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"
#include "agent/assignments/poll.h"
#include "agent/provisioning/platform_accounts_test_util.h"
#include "assignments/records.h"
#include "base/json/bind.h"
#include "testing/platform_routes.h"

namespace corvane::agent::testing {

// The list document of organization `org` with `proposals` and the poll interval `interval`.
inline std::string ListBody(const std::vector<assignments::Assignment>& proposals,
                            int64_t interval = 0, std::string_view org = kOrg) {
  std::string items = "[";
  for (const assignments::Assignment& a : proposals) {
    if (items.size() > 1) items += ",";
    items += base::json::Marshal(a);
  }
  return R"({"organization_id":")" + std::string(org) + R"(","poll_interval_seconds":)" +
         std::to_string(interval) + R"(,"assignments":)" + items + R"(],"renewal_requests":[]})";
}

class PollFixture : public AssignmentsFixture {
 protected:
  void SetUp() override {
    clock_.Set(kNow);
    AssignmentsFixture::SetUp();
    if (HasFatalFailure()) return;
    list_.SetList(ListBody({}), "\"v1\"");
  }
  void Opened() override { agent_->Cloud.clock = &instant_; }

  assignmentsPoll Poll(bool manual = false) {
    const std::lock_guard work(agent_->work);
    return pollAssignments(*agent_, base::Context::Background(), manual, agent_->Config());
  }
  void Step() { agent_->neighbours.assignments->maybeAssignments(*agent_, base::Context::Background()); }

  assignmentsCache Cache() {
    std::lock_guard lock(agent_->mu);
    return agent_->dashboardAssignments.cache;
  }
  size_t ListRequests() {
    return platform_.Requests("GET", std::string(corvane::testing::kAssignmentListPath)).size();
  }
  size_t CapabilityRequests() {
    return platform_.Requests("PUT", std::string(corvane::testing::kCapabilitiesPath)).size();
  }

  // The platform client reads the agent's simulated time and does not wait between retries.
  NoWaitClock instant_{clock_};
  corvane::testing::AssignmentListRoute list_{platform_};
  corvane::testing::CapabilitiesRoute capabilities_{platform_};
};

}  // namespace corvane::agent::testing
