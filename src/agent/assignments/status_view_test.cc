/*
 * Checks which cached records the status view lists, in what order, and how it is written as JSON.
 * The tests bind a set of records to the agent's connection through the fixture, adjust the cache
 * or the dismissals under the lock, and then read the view either directly or through the agent's
 * whole status document.
 */
#include "agent/assignments/status_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"

namespace corvane::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StatusViewTest : public AssignmentsFixture {
 protected:
  // Copies the configuration before taking mu, then builds the view under the lock. Callers must
  // not hold mu themselves.
  AssignmentsStatus View(bool all) {
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    return assignmentsStatusLocked(*agent_, all, config);
  }
  // Shortens each listed record to the last two characters of its ID and its state, such as "05
  // failed", so that one list comparison covers both selection and order.
  static std::vector<std::string> Shown(const AssignmentsStatus& view) {
    std::vector<std::string> out;
    for (const auto& r : view.assignments) {
      out.push_back(r.assignment.id.substr(r.assignment.id.size() - 2) + " " + r.state);
    }
    return out;
  }
};

TEST_F(StatusViewTest, WhatIsShownAndInWhichOrder) {
  const base::Time t = clock_.Now();
  auto at = [&](int seconds) { return t.Add(base::kSecond * seconds); };
  // The fourth argument is the revision the dismissals below are compared with. Records 3 and 4
  // share a receipt time to exercise the stable sort.
  std::vector<assignments::AssignmentRecord> records = {
      MakeRecord(1, "rejected", at(1)),   MakeRecord(2, "applied", at(2), 2),
      MakeRecord(3, "applying", at(3)),   MakeRecord(4, "awaiting_approval", at(3)),
      MakeRecord(5, "failed", at(5), 4),  MakeRecord(6, "superseded", at(6)),
      MakeRecord(7, "cancelled", at(0)),  MakeRecord(8, "expired", at(8)),
      MakeRecord(9, "applied", at(9), 3),
  };
  assignments::queueAssignmentReport(records[0], t);  // rejected, report pending
  assignments::queueAssignmentReport(records[3], t);
  Bind(records);
  {
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.cache.checked_at = t;
    // Assignment 2 dismissed at its revision, 5 below its revision, 9 at a later one.
    agent_->dashboardAssignments.dismissed = {
        {AssignmentID(2), 2}, {AssignmentID(5), 3}, {AssignmentID(9), 7}};
  }

  const AssignmentsStatus view = View(false);
  EXPECT_EQ(view.status, "available");
  EXPECT_TRUE(view.supported);
  EXPECT_EQ(view.checked_at, t);
  // Records 3 and 4 are the live ones. The two pending reports belong to 1 and 4, so a record that
  // is not listed still counts.
  EXPECT_EQ(view.live, 2);
  EXPECT_EQ(view.awaiting_approval, 1);
  EXPECT_EQ(view.pending_reports, 2);
  // Newest first; records received at the same instant keep their stored order.
  EXPECT_THAT(Shown(view), ElementsAre("05 failed", "03 applying", "04 awaiting_approval"));

  // With all set, dismissals and states no longer hide anything, while the counts stay the same.
  const AssignmentsStatus everything = View(true);
  EXPECT_THAT(Shown(everything),
              ElementsAre("09 applied", "08 expired", "06 superseded", "05 failed", "03 applying",
                          "04 awaiting_approval", "02 applied", "01 rejected", "07 cancelled"));
  EXPECT_EQ(everything.live, 2);
}

TEST_F(StatusViewTest, KeptDelegationsOnlyForRecordsAwaitingApproval) {
  Configure([](config::Config& c) {
    c.delegations = {{.id = "d", .domain = "kept.example", .api_base = "", .cname_target = ""}};
  });
  std::vector<assignments::AssignmentRecord> records = {
      MakeRecord(1, "awaiting_approval", clock_.Now()), MakeRecord(2, "applying", clock_.Now())};
  for (auto& r : records) {
    // The first domain differs from the configured one only in case. It must still match, and the
    // view reports it in the assignment's spelling.
    r.assignment.dns_delegations = {{.domain = "Kept.example", .id = "1", .cname_target = "x"},
                                    {.domain = "new.example", .id = "2", .cname_target = "y"}};
    // A stored value is never trusted.
    r.kept_dns_delegations = {"stale.example"};
  }
  Bind(records);
  const AssignmentsStatus view = View(false);
  ASSERT_EQ(view.assignments.size(), 2u);
  EXPECT_THAT(view.assignments[0].kept_dns_delegations, ElementsAre("Kept.example"));
  // The second record is live but not awaiting approval, so its stale stored value is cleared and
  // nothing replaces it.
  EXPECT_THAT(view.assignments[1].kept_dns_delegations, IsEmpty());
}

TEST_F(StatusViewTest, TheStatusDocumentCarriesTheView) {
  // Only the status "available" counts as supported, so a bound cache that is "pending" must give
  // false while its record is still counted.
  Bind({MakeRecord(1, "awaiting_approval", clock_.Now())}, "pending");
  {
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.cache.detail = "waiting for the administrator";
  }
  const base::json::Value doc = agent_->Status();
  const std::string text = base::json::Marshal(doc);
  EXPECT_THAT(
      text, ::testing::HasSubstr(R"("dashboard_assignments":{"status":"pending","supported":false,)"
                                 R"("detail":"waiting for the administrator","live":1,)"
                                 R"("awaiting_approval":1,"pending_reports":0,"assignments":[{)"));
}

}  // namespace
}  // namespace corvane::agent::testing
