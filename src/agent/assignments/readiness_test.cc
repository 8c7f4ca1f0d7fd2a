/*
 * Checks the private CA readiness rules with tables of cases. The resolution check runs on plain
 * values; the others run against the fixture's agent, whose records, re-probe time or CA cache
 * each test sets up first. The re-probe steps share one recorded time and depend on their order,
 * while the rows of the other tables are independent.
 */
#include "agent/assignments/readiness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"

namespace corvane::agent::testing {
namespace {

// Sets just the ID and the status, the two CA fields the resolution check reads.
privateca::CA Offered(std::string id, std::string status = "active") {
  privateca::CA ca;
  ca.ID = std::move(id);
  ca.Status = std::move(status);
  return ca;
}

// Takes the assignment out of a ready-made record, so that the ID follows from `n`, then replaces
// the issuer and revision the tests vary.
assignments::Assignment Proposal(int n, std::string kind, std::string ca_id = "",
                                 int64_t revision = 1) {
  assignments::Assignment a = MakeRecord(n, "awaiting_approval", base::Time()).assignment;
  a.issuer = {.kind = std::move(kind), .ca_id = std::move(ca_id), .account_id = "le"};
  a.revision = revision;
  return a;
}

TEST(PrivateCAProposalResolvedTest, Table) {
  // The first ID is in capitals and the proposals name it in lower case. The second CA matches by
  // ID but is not active, so its status alone decides.
  const std::vector<privateca::CA> cas = {Offered("6A0E4C1D-AAAA-4BBB-8CCC-0123456789AB"),
                                          Offered("retiring-ca", "retiring")};
  // The issuer kind is compared exactly: "Private-CA" is not "private-ca", so that proposal counts
  // as resolved although its CA is unknown.
  const struct {
    const char* what;
    assignments::Assignment proposal;
    bool available;
    bool resolved;
  } cases[] = {
      {"ACME issuer, offer unavailable", Proposal(1, "acme"), false, true},
      {"issuer kind differs in case", Proposal(1, "Private-CA", "nothing"), false, true},
      {"active CA, letter case ignored",
       Proposal(1, "private-ca", "6a0e4c1d-aaaa-4bbb-8ccc-0123456789ab"), true, true},
      {"active CA but offer unavailable",
       Proposal(1, "private-ca", "6a0e4c1d-aaaa-4bbb-8ccc-0123456789ab"), false, false},
      {"CA not active", Proposal(1, "private-ca", "retiring-ca"), true, false},
      {"CA not offered", Proposal(1, "private-ca", "other"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privateCAProposalResolved(cas, c.available, c.proposal), c.resolved) << c.what;
  }
}

class ReadinessTest : public AssignmentsFixture {};

TEST_F(ReadinessTest, NeedPrivateCATable) {
  const base::Time t = clock_.Now();
  // The store holds assignment 1 at revisions 2 and 4, assignment 2 at revision 3.
  Bind({MakeRecord(1, "superseded", t, 2), MakeRecord(1, "awaiting_approval", t, 4),
        MakeRecord(2, "rejected", t, 3)});
  // Assignment 1 at revision 3 is newer than the stored 2 but older than the stored 4, so it shows
  // that the highest stored revision is the one compared.
  const struct {
    const char* what;
    std::vector<assignments::Assignment> list;
    bool need;
  } cases[] = {
      {"empty list", {}, false},
      {"resolved proposals only", {Proposal(9, "acme"), Proposal(8, "acme")}, false},
      {"unresolved at the held revision", {Proposal(1, "private-ca", "x", 4)}, false},
      {"unresolved at an older revision", {Proposal(1, "private-ca", "x", 3)}, false},
      {"unresolved at a newer revision", {Proposal(1, "private-ca", "x", 5)}, true},
      {"unresolved and unknown", {Proposal(7, "private-ca", "x", 1)}, true},
      {"a later proposal asks",
       {Proposal(2, "private-ca", "x", 3), Proposal(7, "private-ca", "x", 1)},
       true},
  };
  for (const auto& c : cases) {
    // With no CAs and the offer unavailable, each "private-ca" proposal is unresolved, which
    // leaves the stored revisions to decide.
    EXPECT_EQ(assignmentsNeedPrivateCA(*agent_, {}, false, c.list), c.need) << c.what;
  }
}

TEST_F(ReadinessTest, ReprobeSpacing) {
  const base::Time t = clock_.Now();
  // A refused question leaves the recorded time alone, so minute 5 is measured from the first
  // question and not from minute 4. Minute 5 is then recorded, minute 9 is 4 minutes later, and
  // minute 1 lies before it and is recorded in turn, which makes minute 2 too early.
  const struct {
    const char* what;
    base::Time at;
    bool due;
  } steps[] = {
      {"first question", t, true},
      {"4 minutes later", t.Add(std::chrono::minutes(4)), false},
      {"5 minutes after the first", t.Add(std::chrono::minutes(5)), true},
      {"9 minutes", t.Add(std::chrono::minutes(9)), false},
      {"clock set back before the recorded time", t.Add(std::chrono::minutes(1)), true},
      {"right after that", t.Add(std::chrono::minutes(2)), false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(assignmentsPrivateCAReprobeDue(*agent_, s.at), s.due) << s.what;
  }
}

TEST_F(ReadinessTest, TransientTable) {
  const struct {
    const char* what;
    bool bound;
    const char* status;
    int64_t attempts;
    bool transient;
  } cases[] = {
      {"available", true, "available", 0, false},
      {"unsupported", true, "unsupported", 0, false},
      {"forbidden", true, "forbidden", 0, false},
      {"available after a failed attempt", true, "available", 1, true},
      {"unsupported after a failed attempt", true, "unsupported", 2, true},
      {"pending", true, "pending", 0, true},
      {"unknown", true, "unknown", 0, true},
      {"error", true, "error", 0, true},
      {"empty", true, "", 0, true},
      {"unbound", false, "available", 0, true},
  };
  const config::Config config = agent_->Config();
  // Held for the whole loop, since the owner lookup, the cache replacement and the check all need
  // `mu`.
  std::lock_guard lock(agent_->mu);
  auto owner = privateCAOwnerLocked(*agent_, config);
  ASSERT_TRUE(owner.has_value());
  for (const auto& c : cases) {
    // The whole cache is replaced, so no status or attempt count carries over. A foreign owner
    // makes even "available" with no failed attempts transient.
    agent_->privateCA.cache = privateCACache{.APIBase = config.api_base,
                                             .Owner = c.bound ? *owner : "someone else",
                                             .Status = c.status,
                                             .Attempts = c.attempts};
    EXPECT_EQ(privateCATransientLocked(*agent_, config), c.transient) << c.what;
  }
}

}  // namespace
}  // namespace corvane::agent::testing
