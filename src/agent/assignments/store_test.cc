/*
 * Tests the assignment store against real files in the fixture's data directory: loading at start,
 * saving and trimming, binding to a connection, pruning dismissals, resetting, and the policy
 * notice. Most tests place records in the agent's cache with Bind, call a store function under the
 * lock, and compare memory, file content and logged warnings. The table tests open a fresh
 * directory and agent for each case, so that no file or record carries over from one case to the
 * next.
 */
#include "agent/assignments/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"
#include "base/json/bind.h"

namespace corvane::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AssignmentStoreTest : public AssignmentsFixture {
 protected:
  // A fresh data directory holding `files`, and an agent opened over it.
  void OpenFresh(const std::vector<std::pair<std::string, std::string>>& files) {
    // The old agent is closed before the directory changes, and the files are put in place before
    // the new one opens, because the store is loaded while opening.
    agent_.reset();
    NextDir();
    configured_ = false;
    for (const auto& [name, data] : files) Put(name, data);
    OpenWith();
  }
  // Takes mu itself, so tests that already hold the lock call saveAssignmentsCacheLocked directly.
  base::Status Save() {
    std::lock_guard lock(agent_->mu);
    return saveAssignmentsCacheLocked(*agent_);
  }
  // Keeps the list order, so comparisons also show that trimming does not reorder what remains.
  std::vector<std::string> IDs(const std::vector<assignments::AssignmentRecord>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.assignment.id);
    return ids;
  }
  // The log is shared by all cases of a test, so the tables compare counts taken before and after
  // a step.
  size_t Warnings(std::string_view message) { return log_->With(message).size(); }

  // A fixed reference time from which the receipt times are derived.
  const base::Time t0_ = base::Time::Date(2026, 3, 1, 12, 0, 0);
};

TEST_F(AssignmentStoreTest, LoadTable) {
  // The poll time is set to a real date on purpose; otherwise the check that loading clears it
  // would pass without loading doing anything.
  assignmentsCache stored{.api_base = "https://platform.example",
                          .owner = std::string(64, 'a'),
                          .status = "available",
                          .next_poll = base::Time::Date(2026, 3, 9)};
  stored.records = {MakeRecord(1, "applied", t0_)};
  // Encoded with the store's own table, so the valid case and the truncated one start from exactly
  // what a save would write.
  const std::string valid = base::json::Marshal(stored);

  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    size_t records;
    const char* warning;  // empty: none
  } cases[] = {
      {"missing", {}, 0, ""},
      {"valid", {{"assignments.json", valid}}, 1, ""},
      {"truncated",
       {{"assignments.json", valid.substr(0, valid.size() / 2)}},
       0,
       "Dashboard assignment cache is invalid; it will be fetched again"},
      {"unknown key",
       {{"assignments.json", R"({"api_base":"x","owner":"y","status":"unknown","extra":1})"}},
       0,
       "Dashboard assignment cache is invalid; it will be fetched again"},
      {"not an object",
       {{"assignments.json", "[]"}},
       0,
       "Dashboard assignment cache is invalid; it will be fetched again"},
      {"over 4 MiB",
       {{"assignments.json", std::string(kMaxAssignmentsCacheBytes + 1, ' ')}},
       0,
       "Dashboard assignment cache is unreadable; it will be fetched again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both warnings are counted in every case, so a case also fails when the wrong one of the two
    // is logged. A file over the limit is refused while being read and never reaches the decoder,
    // which is why it is "unreadable" and not "invalid".
    const size_t invalid_before =
        Warnings("Dashboard assignment cache is invalid; it will be fetched again");
    const size_t unreadable_before =
        Warnings("Dashboard assignment cache is unreadable; it will be fetched again");
    OpenFresh(c.files);
    const std::string warning = c.warning;
    // The expected count follows from the wording of the case's warning. An empty warning contains
    // neither word, so both counts must stay unchanged.
    EXPECT_EQ(Warnings("Dashboard assignment cache is invalid; it will be fetched again") -
                  invalid_before,
              warning.find("invalid") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(Warnings("Dashboard assignment cache is unreadable; it will be fetched again") -
                  unreadable_before,
              warning.find("unreadable") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(Records().size(), c.records);
    std::lock_guard lock(agent_->mu);
    // A loaded cache is polled at once.
    EXPECT_TRUE(agent_->dashboardAssignments.cache.next_poll.IsZero());
    // Only the valid case has records; its owner must come back too, since binding depends on it.
    if (c.records > 0) {
      EXPECT_EQ(agent_->dashboardAssignments.cache.owner, stored.owner);
    }
  }
}

// The dismissed list maps an assignment ID to a revision. A value of the wrong type discards the
// whole list, not just the one entry.
TEST_F(AssignmentStoreTest, DismissedLoadTable) {
  const struct {
    const char* what;
    std::string data;
    std::map<std::string, int64_t> want;
    const char* warning;
  } cases[] = {
      {"valid", R"({"a":3,"b":1})", {{"a", 3}, {"b", 1}}, ""},
      {"not integers",
       R"({"a":"3"})",
       {},
       "The list of removed dashboard assignments is invalid; they are listed again"},
      {"over 64 KiB",
       std::string(kMaxAssignmentsDismissedBytes + 1, ' '),
       {},
       "The list of removed dashboard assignments is unreadable; they are listed again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Warnings(c.warning);
    OpenFresh({{"assignments-dismissed.json", c.data}});
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(agent_->dashboardAssignments.dismissed, c.want);
    // Cases without a warning skip the count, as there is no message to look for.
    if (*c.warning != '\0') {
      EXPECT_EQ(Warnings(c.warning) - before, 1u);
    }
  }
}

TEST_F(AssignmentStoreTest, SavedCacheIsUsedAfterRestartButPolledAtOnce) {
  Bind({MakeRecord(1, "awaiting_approval", t0_), MakeRecord(2, "applied", t0_)});
  {
    std::lock_guard lock(agent_->mu);
    // An hour ahead, so that the zero time seen after the restart must come from loading.
    agent_->dashboardAssignments.cache.next_poll = t0_.Add(base::kHour);
    agent_->dashboardAssignments.cache.etag = "\"v7\"";
  }
  ASSERT_TRUE(Save());
  const std::string file = File(kAssignmentsFile);
  // The API base is the first entry of the cache's JSON table and is always written, so a saved
  // file starts with it.
  EXPECT_TRUE(file.starts_with(R"({"api_base":")")) << file;
  EXPECT_EQ(file.find('\n'), std::string::npos) << "compact JSON";

  // Opens the agent again over the same directory, unlike OpenFresh, so the cache can only come
  // from the file just saved.
  OpenWith();
  EXPECT_THAT(IDs(Records()), ElementsAre(AssignmentID(1), AssignmentID(2)));
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(agent_->dashboardAssignments.cache.etag, "\"v7\"");
  EXPECT_TRUE(agent_->dashboardAssignments.cache.next_poll.IsZero());
  // The API base and owner were saved with the records, so the restarted agent still recognises
  // the cache as its own.
  EXPECT_TRUE(assignmentsBoundLocked(*agent_, agent_->configLocked()));
}

// Records of one trimming case: state, seconds before t0 it was received, with a pending report.
struct Row {
  // Becomes the record's ID through MakeRecord, and is what the list of dropped records refers to.
  int n;
  const char* state;
  // A larger age means an earlier receipt, so among equals in other respects the record with the
  // largest age is dropped first.
  int age;
  bool report;
  // Gives a row enough weight that the number of drops needed can be predicted.
  size_t reason_bytes = 0;
};

TEST_F(AssignmentStoreTest, TrimmingTable) {
  // In the second case record 1 is the oldest but has a pending report, so the choice is between 2
  // and 3, and 3 goes because age 40 beats age 30. In the far-over case record 4 is the oldest and
  // is kept for the same reason; dropping 1 frees a little over 8000 of the 12000 bytes, and
  // dropping 2 covers the rest.
  const struct {
    const char* what;
    std::vector<Row> rows;
    size_t over;               // bytes over the limit before trimming
    std::vector<int> dropped;  // in order
    bool fails;
  } cases[] = {
      {"exactly 4 MiB is kept whole",
       {{1, "applied", 50, false}, {2, "failed", 40, true}},
       0,
       {},
       false},
      {"one byte more drops the oldest settled record without a report",
       {{1, "applied", 50, true}, {2, "rejected", 30, false}, {3, "failed", 40, false}},
       1,
       {3},
       false},
      {"equal times: the first in the list",
       {{1, "applied", 50, true}, {2, "expired", 40, false}, {3, "cancelled", 40, false}},
       1,
       {2},
       false},
      {"only settled records with reports: the oldest of them",
       {{1, "applied", 10, true}, {2, "failed", 60, true}, {3, "applying", 90, true}},
       1,
       {2},
       false},
      {"far over: the oldest settled records in turn until it fits",
       {{1, "applied", 50, false, 8000},
        {2, "failed", 40, false, 8000},
        {3, "applied", 30, false, 8000},
        {4, "failed", 60, true, 8000}},
       12000,
       {1, 2},
       false},
      {"only live records: nothing to drop",
       {{1, "applying", 10, true}, {2, "awaiting_approval", 60, false}},
       1,
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenFresh({});
    std::vector<assignments::AssignmentRecord> records;
    // Live records carry the padding that brings the encoding to its size, each within the
    // decoder's limit of one string (64 KiB).
    constexpr int kFillers = 80;
    // The fillers are live, so trimming cannot touch them and only the rows of the case are
    // candidates. Their IDs start at 100 to stay clear of the row numbers.
    for (int k = 0; k < kFillers; k++) {
      records.push_back(MakeRecord(100 + k, "awaiting_approval", t0_));
      // Starts non-empty, so the padding added later only lengthens a string that is already part
      // of the encoding.
      records.back().reason = "x";
    }
    for (const Row& row : c.rows) {
      records.push_back(MakeRecord(row.n, row.state, t0_.Add(-base::kSecond * row.age)));
      records.back().reason = std::string(row.reason_bytes, 'r');
      // Queued before the cache is measured, because a pending report adds to the encoded size.
      if (row.report) assignments::queueAssignmentReport(records.back(), t0_);
    }
    Bind(records);
    {
      std::lock_guard lock(agent_->mu);
      assignmentsCache& cache = agent_->dashboardAssignments.cache;
      // Measured after Bind, when the connection's own fields are in the cache as well. The
      // subtraction is unsigned and relies on the unpadded cache being smaller than the target.
      const size_t extra = kMaxAssignmentsCacheBytes + c.over - base::json::Marshal(cache).size();
      for (int k = 0; k < kFillers; k++) {
        // The division's remainder goes to the first filler. With 4000050 bytes to add, each of
        // the 80 gets 50000 and the first 50 more. Each x takes one byte in JSON, so the total
        // comes out exact, as the assertion below confirms.
        cache.records[k].reason +=
            std::string(extra / kFillers + (k == 0 ? extra % kFillers : 0), 'x');
      }
      ASSERT_EQ(base::json::Marshal(cache).size(), kMaxAssignmentsCacheBytes + c.over);
    }
    const size_t trimmed_before =
        Warnings("Dashboard assignment history was trimmed to fit the cache size limit");

    base::Status saved = Save();

    // Built from the records as they were bound, so the comparison shows both that the right ones
    // went and that nothing else did.
    std::vector<std::string> want = IDs(records);
    for (int n : c.dropped) std::erase(want, AssignmentID(n));
    EXPECT_EQ(IDs(Records()), want);
    EXPECT_EQ(Warnings("Dashboard assignment history was trimmed to fit the cache size limit") -
                  trimmed_before,
              c.dropped.size());
    // With only live records the save fails without dropping or writing anything. The directory is
    // fresh, so there is no earlier file that could be mistaken for a write.
    if (c.fails) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), kAssignmentsSizeLimit);
      EXPECT_FALSE(Exists(kAssignmentsFile));
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    const std::string file = File(kAssignmentsFile);
    EXPECT_LE(file.size(), kMaxAssignmentsCacheBytes);
    // At exactly the limit no byte may be lost, which pins the comparison in the trimming as
    // inclusive.
    if (c.over == 0) {
      EXPECT_EQ(file.size(), kMaxAssignmentsCacheBytes);
    }
    assignmentsCache back;
    // Decoded under the same limit the loader uses, so a trimmed cache is shown to be loadable at
    // the next start.
    const base::Status decoded = base::json::Strict(file, back, kMaxAssignmentsCacheBytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(IDs(back.records), want);
  }
  // The warning names the dropped record.
  const auto trimmed =
      log_->With("Dashboard assignment history was trimmed to fit the cache size limit");
  ASSERT_FALSE(trimmed.empty());
  // The last drop of the whole table is record 2 of the far-over case, since the final case drops
  // nothing.
  EXPECT_EQ(trimmed.back().attrs.at("assignment"), AssignmentID(2));
}

// Each case binds the cache, changes one part of the connection and expects the cache to count as
// foreign, except where nothing changes. The status view is checked along with the binding,
// because it makes the same decision in its own code.
TEST_F(AssignmentStoreTest, BindingTable) {
  const struct {
    const char* what;
    std::function<void()> change;
    bool bound;
  } cases[] = {
      {"same connection", [] {}, true},
      {"other API base",
       [this] { Configure([](config::Config& c) { c.api_base = "https://other.example"; }); },
       false},
      {"other key",
       [this] {
         // Replaces the key under the same reference. The API base stays equal, so only the owner
         // comparison can notice the change.
         ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(platform_.Origin()),
                                          base::SecretBuffer("crv_other.key")));
       },
       false},
      {"other policy organization",
       [this] {
         // The organization in the policy is part of what the owner is derived from, so changing
         // it unbinds the cache although key and API base stay the same.
         Configure([](config::Config& c) {
           c.policy_organization_id = "5e4d3c2b-1a09-4f8e-8d7c-6b5a4f3e2d1c";
         });
       },
       false},
      {"no key",
       [this] { ASSERT_TRUE(agent_->Secrets->Remove(cloudCredentialRef(platform_.Origin()))); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenFresh({});
    // A policy is set so that the unbound view has something to show: it comes from the
    // configuration, not from the cache.
    Configure([](config::Config& cfg) {
      cfg.dashboard_assignments = config::DashboardAssignmentPolicy{};
    });
    Bind({MakeRecord(1, "awaiting_approval", t0_), MakeRecord(2, "applied", t0_)});
    {
      std::lock_guard lock(agent_->mu);
      // The organization and the queued report give the cache values that would stand out if an
      // unbound view let them through.
      agent_->dashboardAssignments.cache.organization_id = "org";
      assignments::queueAssignmentReport(agent_->dashboardAssignments.cache.records[0], t0_);
    }
    c.change();
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(assignmentsBoundLocked(*agent_, agent_->configLocked()), c.bound);
    const base::json::Value view =
        agent_->neighbours.assignments->assignmentsStatusLocked(*agent_, false);
    // Taken from the configuration after the change, since one case alters it.
    const std::string policy = base::json::Marshal(agent_->configLocked().dashboard_assignments);
    if (c.bound) {
      EXPECT_THAT(base::json::Marshal(view),
                  ::testing::HasSubstr(R"("live":1,"awaiting_approval":1,"pending_reports":1,)"));
      continue;
    }
    // Compared as a whole text, so any further field, such as the organization or a poll time,
    // would fail the test.
    EXPECT_EQ(base::json::Marshal(view),
              R"({"status":"unknown","supported":false,"policy":)" + policy +
                  R"(,"live":0,"awaiting_approval":0,"pending_reports":0,"assignments":[]})");
  }
}

TEST_F(AssignmentStoreTest, DismissalsOfVanishedAssignmentsGoAtTheNextSave) {
  Bind({MakeRecord(1, "applied", t0_), MakeRecord(2, "failed", t0_)});
  std::lock_guard lock(agent_->mu);
  AssignmentsMemory& memory = agent_->dashboardAssignments;
  // Assignment 1 is in the cache and 9 is not, so exactly one of the two entries survives the
  // save.
  memory.dismissed = {{AssignmentID(1), 1}, {AssignmentID(9), 4}};
  ASSERT_TRUE(saveAssignmentsDismissedLocked(*agent_));
  EXPECT_EQ(memory.dismissed, (std::map<std::string, int64_t>{{AssignmentID(1), 1}}));
  EXPECT_EQ(File(kAssignmentsDismissedFile), "{\"" + AssignmentID(1) + "\":1}");

  // Removes assignment 1, the only one still dismissed. Assignment 2 stays cached, which shows
  // that the file goes because the list is empty and not because the cache is.
  memory.cache.records.erase(memory.cache.records.begin());
  ASSERT_TRUE(saveAssignmentsDismissedLocked(*agent_));
  EXPECT_THAT(memory.dismissed, IsEmpty());
  EXPECT_FALSE(Exists(kAssignmentsDismissedFile));
  // Nothing left and no file: still no error.
  EXPECT_TRUE(saveAssignmentsDismissedLocked(*agent_));
}

TEST_F(AssignmentStoreTest, ResetForgetsEverythingAndRemovesBothFiles) {
  Bind({MakeRecord(1, "applied", t0_)});
  std::lock_guard lock(agent_->mu);
  AssignmentsMemory& memory = agent_->dashboardAssignments;
  // The entry names a cached record; otherwise the save below would prune it and remove the file
  // instead of writing it.
  memory.dismissed = {{AssignmentID(1), 1}};
  memory.manualNext = t0_;
  ASSERT_TRUE(saveAssignmentsCacheLocked(*agent_));
  ASSERT_TRUE(saveAssignmentsDismissedLocked(*agent_));
  // Shows that there is a file for the reset to remove, so the later check means something.
  ASSERT_TRUE(Exists(kAssignmentsFile));

  agent_->resetAssignmentsLocked();

  // Compared by encoding, which covers every field the saved format knows.
  EXPECT_EQ(base::json::Marshal(memory.cache), base::json::Marshal(assignmentsCache{}));
  EXPECT_THAT(memory.dismissed, IsEmpty());
  EXPECT_TRUE(memory.manualNext.IsZero());
  EXPECT_FALSE(Exists(kAssignmentsFile));
  EXPECT_FALSE(Exists(kAssignmentsDismissedFile));
}

TEST_F(AssignmentStoreTest, PolicyNoticeIsAnEventNotALogRecord) {
  const std::string want =
      "Automatic application of dashboard-assigned workflows was turned off: the platform "
      "connection changed; an administrator must confirm the policy again";
  {
    std::lock_guard lock(agent_->mu);
    agent_->assignmentPolicyNoticeLocked("the platform connection changed");
  }
  // The event list is read after the lock is released, and the same text must not appear as a log
  // message.
  EXPECT_THAT(Events(), ::testing::Contains("assignment-policy-disabled : " + want));
  EXPECT_THAT(log_->With(want), IsEmpty());
}

TEST_F(AssignmentStoreTest, PolicyNoticeWhoseWriteFailsLeavesTheEventsAsTheyWere) {
  const std::vector<std::string> before = Events();
  {
    std::lock_guard lock(agent_->mu);
    // Makes each write of the state fail from here on, so the event is added in memory but cannot
    // be persisted.
    agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
    agent_->assignmentPolicyNoticeLocked("the platform connection changed");
  }
  // The event must be taken back out, leaving memory equal to what was last persisted.
  EXPECT_EQ(Events(), before);
  const auto failed = log_->With("activity persistence failed");
  // The failure is logged once, at error level, as the call itself returns nothing to check.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::kError);
}

}  // namespace
}  // namespace corvane::agent::testing
