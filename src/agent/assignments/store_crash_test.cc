// A service killed in the middle of saving the assignment cache leaves the old or the new file,
// never a torn one, and the next start loads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"
#include "agent/assignments/store.h"
#include "platform/host_path.h"
#include "platform/test_support.h"
#include "safeio/store_test_util.h"

namespace corvane::agent::testing {
namespace {

using platform::testing::ChildProcess;
using safeio::testing::Entries;

// The temporary files of the data directory and its state bucket.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& sub : {dir, dir + "/state"}) {
    for (const std::string& name : Entries(sub)) {
      if (name.starts_with("txn-")) out.push_back(sub + "/" + name);
    }
  }
  return out;
}

// A cache of `count` settled records, each with a reason of `reason_bytes`.
std::vector<assignments::AssignmentRecord> Version(int count, size_t reason_bytes, char fill) {
  std::vector<assignments::AssignmentRecord> records;
  for (int i = 0; i < count; i++) {
    records.push_back(MakeRecord(i, "applied", base::Time::Date(2026, 3, 1, 0, 0, i)));
    records.back().reason = std::string(reason_bytes, fill);
  }
  return records;
}

class AssignmentStoreCrashTest : public AgentFixture {};

TEST_F(AssignmentStoreCrashTest, KilledWhileSavingLeavesTheOldOrTheNewCache) {
  // Different record counts and sizes, so either version is told from the other and from a mix.
  const auto a = Version(40, 4000, 'a');
  const auto b = Version(90, 3000, 'b');
  const struct {
    int steps;  // whole saves before the one that is killed
  } points[] = {{0}, {1}, {4}};
  for (const auto& point : points) {
    SCOPED_TRACE(::testing::Message() << "after " << point.steps << " saves");
    const std::vector<std::string> before = Temporaries(Dir());
    auto child = ChildProcess::Start([&](const std::function<void()>& progress) {
      auto agent = OpenAgent();
      if (!agent) return 10;
      std::lock_guard lock((*agent)->mu);
      for (int i = 0; i < 5000; i++) {
        (*agent)->dashboardAssignments.cache.api_base = "https://platform.example";
        (*agent)->dashboardAssignments.cache.next_poll = base::Time::Date(2030, 1, 1);
        (*agent)->dashboardAssignments.cache.records = i % 2 == 0 ? b : a;
        if (!saveAssignmentsCacheLocked(**agent)) return 11;
        progress();
      }
      return 0;
    });
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto reached = child->AwaitProgress(point.steps);
    ASSERT_TRUE(reached.has_value()) << reached.error().message();
    ASSERT_TRUE(*reached) << "child ended early";

    // Freeze the child while a temporary file of a save exists, and kill it only if the file is
    // still there: the child is then between writing it and renaming it.
    bool inside = false;
    for (int attempt = 0; attempt < 200000 && !inside; ++attempt) {
      if (Temporaries(Dir()).size() <= before.size()) continue;
      ASSERT_TRUE(child->Stop());
      inside = Temporaries(Dir()).size() > before.size();
      if (!inside) {
        ASSERT_TRUE(child->Continue());
      }
    }
    ASSERT_TRUE(inside) << "never caught the child inside a save";
    ASSERT_TRUE(child->Kill());

    const size_t invalid =
        log_->With("Dashboard assignment cache is invalid; it will be fetched again").size();
    auto agent = OpenAgent();
    ASSERT_TRUE(agent.has_value()) << agent.error().message();
    EXPECT_EQ(log_->With("Dashboard assignment cache is invalid; it will be fetched again").size(),
              invalid);
    std::lock_guard lock((*agent)->mu);
    const assignmentsCache& cache = (*agent)->dashboardAssignments.cache;
    // Killed inside the first save (or still inside the start), no file is a valid outcome too.
    const bool none_yet = point.steps == 0 && cache.records.empty();
    EXPECT_TRUE(none_yet || cache.records.size() == a.size() || cache.records.size() == b.size())
        << cache.records.size();
    const bool is_a = cache.records.size() == a.size();
    const size_t n = std::min(cache.records.size(), (is_a ? a : b).size());
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(cache.records[i].reason, (is_a ? a : b)[i].reason);
    }
    EXPECT_TRUE(cache.next_poll.IsZero());
  }
}

}  // namespace
}  // namespace corvane::agent::testing
