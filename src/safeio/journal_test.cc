/*
 * Checks the activity journal from both ends: what Write accepts, where it puts a record and what
 * it removes to make room, and what Recent and WaitChange give back. A fixed clock decides the day
 * file and the retention limits, while the time inside a record decides the order in which Recent
 * returns it, so many tests set the two independently. Files are often placed directly in the logs
 * directory to create states that Write itself would refuse or could not reach. The revision
 * returned by WaitChange ties the two halves together, since it moves with successful writes.
 */
#include "safeio/journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "logging/json_handler.h"
#include "platform/test_support.h"
#include "safeio/journal_test_util.h"
#include "safeio/store_test_util.h"

namespace corvane::safeio {
namespace {

using platform::testing::MakeDirectory;
using platform::testing::MakeHardLink;
using testing::At;
using testing::Content;
using testing::Entries;
using testing::JournalTest;
using testing::Line;

// Filters by prefix alone: agent.0.jsonl drops out, while a name such as
// activity-normal-latest.jsonl would stay. The names keep the order in which Entries lists them,
// and the callers compare against that order.
std::vector<std::string> Activity(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : Entries(dir)) {
    if (n.starts_with("activity-")) names.push_back(n);
  }
  return names;
}

// --- Write ---------------------------------------------------------------------------------

struct RecordCase {
  std::string name;
  std::string record;
  std::string error;  // empty: accepted
};

TEST_F(JournalTest, WriteChecksTheRecord) {
  const std::string head = R"({"time":"t","level":"INFO","msg":"m","pad":")";
  const std::string tail = "\"}\n";
  // Builds a valid record of exactly `total` bytes, line feed included. `total` must be at least
  // the length of head and tail together, as the unsigned subtraction would wrap around otherwise.
  auto padded = [&](size_t total) {
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  // The limit is 65536 bytes with the line feed counted. Only the size case has an error text of
  // its own; the other refusals share one. A null level and a bare null are accepted, whereas a
  // level of another type is not.
  const std::vector<RecordCase> cases = {
      {"exactly the limit", padded(65536), ""},
      {"one byte over", padded(65537), "log record limit"},
      {"empty", "", "invalid log record"},
      {"array", "[]\n", "invalid log record"},
      {"not JSON", "hello\n", "invalid log record"},
      {"string", "\"INFO\"\n", "invalid log record"},
      {"level not text", "{\"level\":5}\n", "invalid log record"},
      {"two documents", "{}\n{}\n", "invalid log record"},
      // One record is one line: it would otherwise hide the record after it.
      {"no line feed", R"({"level":"INFO","msg":"m"})", "invalid log record"},
      {"null without line feed", "null", "invalid log record"},
      {"line feed inside", "{\"level\":\"INFO\",\n\"msg\":\"m\"}\n", "invalid log record"},
      {"two line feeds", "{\"msg\":\"m\"}\n\n", "invalid log record"},
      {"carriage return and line feed", "{\"msg\":\"crlf\"}\r\n", ""},
      {"null level", "{\"level\":null,\"msg\":\"m\"}\n", ""},
      {"null", "null\n", ""},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so each compares with the content just before its own write. The
    // first case is accepted and creates the file, which gives the refused ones something to leave
    // untouched.
    const std::string before = Content(LogsDir(), "activity-normal-2026-03-10.jsonl");
    auto n = journal_->Write(c.record);
    const std::string after = Content(LogsDir(), "activity-normal-2026-03-10.jsonl");
    if (c.error.empty()) {
      ASSERT_TRUE(n.has_value()) << n.error().message();
      // The count covers the whole record as passed in, including a carriage return and the line
      // feed.
      EXPECT_EQ(*n, c.record.size());
      EXPECT_TRUE(after.ends_with(c.record));
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), c.error);
      EXPECT_EQ(after, before);
    }
  }
}

// level_member brings its own trailing comma, so that an empty one still gives valid JSON:
// {"msg":"placed"}.
struct PlacementCase {
  std::string level_member;  // the "level" member as written, or empty for none
  std::string file;
};

// Only the exact text "DEBUG" selects the debug stream. Lower case, an offset such as "DEBUG+1"
// and a missing level all go to the normal one.
TEST_F(JournalTest, WriteChoosesTheStreamByLevel) {
  const std::vector<PlacementCase> cases = {
      {R"("level":"INFO",)", "activity-normal-2026-03-10.jsonl"},
      {R"("level":"WARN",)", "activity-normal-2026-03-10.jsonl"},
      {R"("level":"ERROR",)", "activity-normal-2026-03-10.jsonl"},
      {R"("level":"DEBUG",)", "activity-debug-2026-03-10.jsonl"},
      {R"("level":"debug",)", "activity-normal-2026-03-10.jsonl"},
      {R"("level":"DEBUG+1",)", "activity-normal-2026-03-10.jsonl"},
      {"", "activity-normal-2026-03-10.jsonl"},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.level_member);
    const std::string record = "{" + c.level_member + "\"msg\":\"placed\"}\n";
    const std::string before = Content(LogsDir(), c.file);
    auto n = journal_->Write(record);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Content returns a text starting with "<error" when the file cannot be read, as before the
    // first record of a stream. That text counts as empty here; otherwise it would be expected in
    // front of the record.
    EXPECT_EQ(Content(LogsDir(), c.file), (before.starts_with("<error") ? "" : before) + record);
  }
  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-debug-2026-03-10.jsonl",
                                                           "activity-normal-2026-03-10.jsonl"}));
}

TEST_F(JournalTest, DayFilesFollowTheUTCDateOfTheWrite) {
  // One second before midnight, so that the single-second step below changes the date.
  clock_.Set(base::Time::Date(2026, 3, 10, 23, 59, 59));
  ASSERT_TRUE(journal_->Write(Line(At(1), "INFO", "before midnight")));
  // An expired file appears after the day's prune; only the next day's first write removes it.
  Put("activity-normal-2025-01-01.jsonl", Line(At(0), "INFO", "old"));
  ASSERT_TRUE(journal_->Write(Line(At(2), "INFO", "same day")));
  // The expired file and today's: the first write has already pruned for this day, so the second
  // one leaves the newcomer alone.
  EXPECT_EQ(Activity(LogsDir()).size(), 2u);

  clock_.Advance(base::kSecond);
  // The record's own time still lies on the 10th, but the file is chosen by the clock at the
  // moment of the write. The change of day also makes this write prune, which removes the file
  // from 2025.
  ASSERT_TRUE(journal_->Write(Line(At(3), "INFO", "after midnight")));
  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-normal-2026-03-10.jsonl",
                                                           "activity-normal-2026-03-11.jsonl"}));
  EXPECT_EQ(Content(LogsDir(), "activity-normal-2026-03-10.jsonl"),
            Line(At(1), "INFO", "before midnight") + Line(At(2), "INFO", "same day"));
  EXPECT_EQ(Content(LogsDir(), "activity-normal-2026-03-11.jsonl"),
            Line(At(3), "INFO", "after midnight"));
}

TEST_F(JournalTest, WriteFailureLeavesTheRevision) {
  // A directory in place of today's file cannot be appended to.
  ASSERT_TRUE(MakeDirectory(LogsDir() + "/activity-normal-2026-03-10.jsonl"));
  auto n = journal_->Write(Line(At(1), "INFO", "lost"));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "state entry must be a regular file");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // With a cancelled context WaitChange returns the current revision instead of waiting. Zero
  // shows that the failed write did not count as a change.
  EXPECT_EQ(journal_->WaitChange(ctx, 0), 0u);
}

// A writer killed inside an append left a line without its line feed: the next record still
// gets a line of its own, and the fragment is skipped.
TEST_F(JournalTest, WriteEndsALineAKilledWriterLeftOpen) {
  const std::string first = Line(At(1), "INFO", "first");
  Put("activity-normal-2026-03-10.jsonl", first + first.substr(0, 20));
  // This write has to end the open line before adding its own record. The fragment then becomes an
  // unusable line that Recent skips. The third record shows that appending goes on normally
  // afterwards.
  ASSERT_TRUE(journal_->Write(Line(At(2), "INFO", "second")));
  ASSERT_TRUE(journal_->Write(Line(At(3), "INFO", "third")));
  auto recent = journal_->Recent(false, 10);
  ASSERT_TRUE(recent.has_value()) << recent.error().message();
  std::vector<std::string> messages;
  for (const LogEntry& e : *recent) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"third", "second", "first"}));
}

// An append that fails part-way (here: the file size limit falls inside the record) is taken
// back, so the records after it are not glued to a fragment.
TEST_F(JournalTest, FailedAppendIsCutBack) {
  const std::string name = "activity-normal-2026-03-10.jsonl";
  ASSERT_TRUE(journal_->Write(Line(At(1), "INFO", "before")));
  const std::string before = Content(LogsDir(), name);
  // The size limit applies to a whole process, so it is set in a child and the test itself can go
  // on writing. The exit code tells the outcomes apart: 10 if the limit could not be set, 1 if the
  // write succeeded against expectation, 0 if it failed as it should.
  auto child = platform::testing::ChildProcess::Start([&](const std::function<void()>&) {
    // The record holds a message of 200 bytes, and at most 40 bytes fit under the limit, so the
    // append breaks off inside the record.
    if (!platform::testing::LimitFileSize(static_cast<int64_t>(before.size()) + 40)) return 10;
    auto n = journal_->Write(Line(At(2), "INFO", std::string(200, 'x')));
    return n.has_value() ? 1 : 0;
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto code = child->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  // Equal to the old content byte for byte: the part that had reached the file was removed again.
  EXPECT_EQ(Content(LogsDir(), name), before);

  ASSERT_TRUE(journal_->Write(Line(At(3), "INFO", "after")));
  auto recent = journal_->Recent(false, 10);
  ASSERT_TRUE(recent.has_value()) << recent.error().message();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].message, "after");
  EXPECT_EQ((*recent)[1].message, "before");
}

// --- Retention and pruning -----------------------------------------------------------------

TEST_F(JournalTest, PruneRemovesExpiredDaysOnly) {
  // Today is 2026-03-10.
  const std::vector<std::pair<std::string, bool>> files = {
      {"activity-normal-2026-03-08.jsonl", false},  // D - 2 with one day kept
      {"activity-normal-2026-03-09.jsonl", true},   // D - 1
      {"activity-normal-2026-13-01.jsonl", false},  // no calendar date
      {"activity-normal-2026-02-30.jsonl", false},  // no calendar date
      {"activity-debug-2026-02-07.jsonl", false},   // D - 31 with the debug default
      {"activity-debug-2026-02-08.jsonl", true},    // D - 30
      {"activity-normal-latest.jsonl", true},       // not a journal name
      {"activity-trace-2020-01-01.jsonl", true},    // not a journal stream
      {"agent.0.jsonl", true},
  };
  for (const auto& [name, _] : files) Put(name, "x\n");
  // One day for the normal stream, and 0 selects the default of 30 days for the debug stream. The
  // day exactly at the limit is kept: 2026-03-09 is one day back and stays, 2026-03-08 goes. Names
  // of the journal's own pattern with an impossible date are removed, names outside the pattern
  // are left alone.
  journal_->Retention(1, 0);
  ASSERT_TRUE(journal_->Write(Line(At(1), "INFO", "prunes")));
  const std::vector<std::string> left = Entries(LogsDir());
  for (const auto& [name, stays] : files) {
    EXPECT_EQ(std::count(left.begin(), left.end(), name), stays ? 1 : 0) << name;
  }
  EXPECT_EQ(journal_->PruneFailures(), 0);
}

TEST_F(JournalTest, DefaultRetentionBoundaries) {
  journal_->Retention(0, 0);                       // 120 and 30 days
  Put("activity-normal-2025-11-09.jsonl", "x\n");  // D - 121: removed
  Put("activity-normal-2025-11-10.jsonl", "x\n");  // D - 120: kept
  Put("activity-debug-2026-02-07.jsonl", "x\n");   // D - 31: removed
  Put("activity-debug-2026-02-08.jsonl", "x\n");   // D - 30: kept
  // A debug record triggers the prune here, and the expired normal file goes as well: one write
  // prunes both streams.
  ASSERT_TRUE(journal_->Write(Line(At(1), "DEBUG", "prunes")));
  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-debug-2026-02-08.jsonl",
                                                           "activity-debug-2026-03-10.jsonl",
                                                           "activity-normal-2025-11-10.jsonl"}));
}

TEST_F(JournalTest, RetentionMakesTheNextWritePruneAgain) {
  ASSERT_TRUE(journal_->Write(Line(At(1), "INFO", "first")));
  Put("activity-normal-2026-03-01.jsonl", "x\n");
  ASSERT_TRUE(journal_->Write(Line(At(2), "INFO", "same day, no prune")));
  EXPECT_EQ(Activity(LogsDir()).size(), 2u);
  // The prune for this day has been done, so without this call the old file would stay until
  // tomorrow. Three days reach back to 2026-03-07, which leaves 2026-03-01 outside.
  journal_->Retention(3, 3);
  ASSERT_TRUE(journal_->Write(Line(At(3), "INFO", "prunes")));
  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-normal-2026-03-10.jsonl"}));
}

TEST_F(JournalTest, PruneFailuresAreCountedAndNeverStopAWrite) {
  // A second name makes the file refused by the store, so it cannot be removed.
  Put("activity-normal-2020-01-01.jsonl", "x\n");
  // A second expired file, listed after the refused one, shows that pruning carries on after a
  // failure.
  Put("activity-normal-2020-01-02.jsonl", "x\n");
  ASSERT_TRUE(
      MakeHardLink(LogsDir() + "/activity-normal-2020-01-01.jsonl", LogsDir() + "/pinned-copy"));
  auto n = journal_->Write(Line(At(1), "INFO", "still written"));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Only the file with two names counts as a failure. The caller learns of it through this
  // counter, as the write itself succeeds.
  EXPECT_EQ(journal_->PruneFailures(), 1);
  const std::vector<std::string> left = Activity(LogsDir());
  EXPECT_EQ(left, (std::vector<std::string>{"activity-normal-2020-01-01.jsonl",
                                            "activity-normal-2026-03-10.jsonl"}));
}

TEST_F(JournalTest, AListingFailureCountsAsOnePruneFailure) {
  // So many entries make listing the directory fail. Nothing can be pruned then, and the failure
  // counts once for the whole attempt, not once for each entry.
  for (int i = 0; i < 10001; ++i) {
    ASSERT_TRUE(MakeDirectory(LogsDir() + "/d" + std::to_string(i)));
  }
  auto n = journal_->Write(Line(At(1), "INFO", "still written"));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(journal_->PruneFailures(), 1);
  EXPECT_EQ(Content(LogsDir(), "activity-normal-2026-03-10.jsonl"),
            Line(At(1), "INFO", "still written"));
}

TEST_F(JournalTest, ByteBudgetRemovesTheOldestFilesFirst) {
  const std::string old(299, 'x');
  Put("activity-normal-2026-03-05.jsonl", old + "\n");
  Put("activity-debug-2026-03-06.jsonl", old + "\n");
  Put("activity-normal-2026-03-06.jsonl", old + "\n");
  // A journal of its own over the same store, with a budget of 1000 bytes. The retention of 120
  // and 30 days covers all the files placed above, so whatever disappears is removed for the
  // budget.
  Journal journal(logs(), clock_, 1000);
  journal.Retention(120, 30);
  auto total = [&] {
    size_t bytes = 0;
    for (const std::string& name : Activity(LogsDir())) bytes += Content(LogsDir(), name).size();
    return bytes;
  };
  const std::string record = Line(At(1), "INFO", std::string(100, 'm'));

  // 900 bytes held: the first record makes room by removing the oldest day.
  ASSERT_TRUE(journal.Write(record));
  // Three files of 300 bytes hold 900, and the record has more than 100, so the sum would exceed
  // 1000. Removing the file of the 5th is enough, and nothing more is taken.
  EXPECT_EQ(Activity(LogsDir()),
            (std::vector<std::string>{"activity-debug-2026-03-06.jsonl",
                                      "activity-normal-2026-03-06.jsonl",
                                      "activity-normal-2026-03-10.jsonl"}));
  // On one date the debug stream goes before the normal one.
  ASSERT_TRUE(journal.Write(record));
  // With records of roughly 150 bytes, the second one still fits beside the 600 bytes of old
  // files, at about 900. The third would pass 1000, so the debug file of the 6th has to go.
  ASSERT_TRUE(journal.Write(record));
  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-normal-2026-03-06.jsonl",
                                                           "activity-normal-2026-03-10.jsonl"}));

  // A flood: the files never hold more than the budget, and once today's file alone fills it,
  // records are refused rather than written.
  int refused = 0;
  // The remaining old file is given up once the room is needed, and after that today's file grows
  // until no further record fits. It takes only a handful of records to get there, so nearly all
  // of the 2000 are refused.
  for (int i = 0; i < 2000; ++i) {
    auto written = journal.Write(record);
    if (!written) {
      EXPECT_EQ(written.error().message(), "log byte budget exhausted");
      ++refused;
    }
    // Checked after each write, whether accepted or refused, because the limit must hold at every
    // step and not just at the end.
    ASSERT_LE(total(), 1000u);
  }
  EXPECT_GT(refused, 1900);
  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-normal-2026-03-10.jsonl"}));
  const std::string today = Content(LogsDir(), "activity-normal-2026-03-10.jsonl");

  // A debug record never displaces the normal records of its day.
  auto debug = journal.Write(Line(At(2), "DEBUG", std::string(100, 'd')));
  ASSERT_FALSE(debug.has_value());
  // Nothing is left to remove but normal records of the same day, so the debug record is refused
  // and the file keeps its content.
  EXPECT_EQ(Content(LogsDir(), "activity-normal-2026-03-10.jsonl"), today);

  // The next day's first record displaces the full day before it.
  clock_.Advance(base::kHour * 24);
  // Yesterday's file leaves too little room even for this short record. Now that it belongs to an
  // earlier day it may be removed, and this time a debug record is enough to displace normal ones.
  ASSERT_TRUE(journal.Write(Line(At(3), "DEBUG", "next day")));
  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-debug-2026-03-11.jsonl"}));
}

// --- WaitChange ----------------------------------------------------------------------------

TEST_F(JournalTest, WaitChangeReturnsAtOnceWhenBehind) {
  ASSERT_TRUE(journal_->Write(Line(At(1), "INFO", "one")));
  ASSERT_TRUE(journal_->Write(Line(At(2), "DEBUG", "two")));
  // The revision counts the writes to both streams, so one normal and one debug record make 2.
  EXPECT_EQ(journal_->WaitChange(base::Context::Background(), 0), 2u);
  // A number ahead of the current revision also returns at once. What counts is that it differs,
  // so a caller holding a number too high does not wait for the journal to catch up.
  EXPECT_EQ(journal_->WaitChange(base::Context::Background(), 7), 2u);
}

// The test needs no pause for the waiters to start. Each passes 0, so it gets 1 whether it began
// to wait before the write or came only after it.
TEST_F(JournalTest, WaitChangeWakesEveryWaiterOnAWrite) {
  constexpr int kWaiters = 4;
  std::vector<std::future<uint64_t>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [this] {
      return journal_->WaitChange(base::Context::Background(), 0);
    }));
  }
  ASSERT_TRUE(journal_->Write(Line(At(1), "INFO", "news")));
  for (auto& w : waiters) EXPECT_EQ(w.get(), 1u);
  // The next wait needs the next write.
  auto again = std::async(std::launch::async,
                          [this] { return journal_->WaitChange(base::Context::Background(), 1); });
  // The waiter passes 1, the current revision, so nothing but this write can release it.
  ASSERT_TRUE(journal_->Write(Line(At(2), "INFO", "more news")));
  EXPECT_EQ(again.get(), 2u);
}

TEST_F(JournalTest, WaitChangeEndsWithItsContext) {
  ASSERT_TRUE(journal_->Write(Line(At(1), "INFO", "one")));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [other, cancel_other] = base::WithCancel(base::Context::Background());
  // Both waiters pass the current revision 1 and therefore have a reason to block. They differ
  // only in their contexts.
  auto waiter = std::async(std::launch::async, [&] { return journal_->WaitChange(ctx, 1); });
  auto bystander = std::async(std::launch::async, [&] { return journal_->WaitChange(other, 1); });
  cancel();
  // The revision comes back unchanged, and that is how a caller can tell an ended context from a
  // new record.
  EXPECT_EQ(waiter.get(), 1u);
  // Cancelling one waiter releases no other.
  ASSERT_TRUE(journal_->Write(Line(At(2), "INFO", "two")));
  EXPECT_EQ(bystander.get(), 2u);
  cancel_other();
}

// --- Recent --------------------------------------------------------------------------------

TEST_F(JournalTest, RecentReadsEntriesNewestFirst) {
  // Puts the carriage return just before the final line feed, so that the line ends as in a file
  // with CRLF line ends.
  std::string crlf = Line(At(6), "ERROR", "crlf");
  crlf.insert(crlf.size() - 1, "\r");
  Put("activity-normal-2026-03-09.jsonl",
      Line(At(1), "INFO", "oldest", R"(,"certificate":"web")") +
          Line(At(3), "WARN", "third", R"(,"z":1,"a":{"y":2,"x":[true,null]})"));
  Put("activity-debug-2026-03-09.jsonl", Line(At(2), "DEBUG", "second"));
  // In the first record the members that are null, an empty string or the text "<nil>" do not
  // reach the details, and of the two "k" members the last one wins, which leaves {"k":"w"}. The
  // lines after it are unusable except for the CRLF one and the last.
  Put("activity-normal-2026-03-10.jsonl",
      Line(At(4), "INFO", "fourth", R"(,"n":null,"e":"","nil":"<nil>","k":"v","k":"w")") +
          "not json\n" + "[1,2]\n" + "\n" + Line(At(5), "INFO", "") +
          "{\"level\":\"INFO\",\"msg\":\"no time\"}\n" + crlf +
          R"({"time":"2026-03-10T00:00:07Z","level":5,"msg":"last, no newline"})");

  auto normal = journal_->Recent(false, 10);
  ASSERT_TRUE(normal.has_value()) << normal.error().message();
  // A level that is not text becomes an empty level instead of costing the entry. The top-level
  // keys of the details come out sorted, "a" before "z", while the nested object keeps its "y"
  // before "x".
  const std::vector<LogEntry> want = {
      {"2026-03-10T00:00:07Z", "", "last, no newline", "{}"},
      {At(6), "ERROR", "crlf", "{}"},
      {At(4), "INFO", "fourth", R"({"k":"w"})"},
      {At(3), "WARN", "third", R"({"a":{"y":2,"x":[true,null]},"z":1})"},
      {At(1), "INFO", "oldest", R"({"certificate":"web"})"},
  };
  EXPECT_EQ(*normal, want);

  auto merged = journal_->Recent(true, 10);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  ASSERT_EQ(merged->size(), 6u);
  // Five normal records and one debug record. The debug one has time At(2) and so falls between
  // "third" and "oldest", at index 4.
  EXPECT_EQ((*merged)[4], (LogEntry{At(2), "DEBUG", "second", "{}"}));
}

// Times as the handler writes them drop a fraction's trailing zeros; order is by instant.
TEST_F(JournalTest, RecentOrdersByInstantNotByText) {
  // As text "05.1Z" sorts before "05Z", because a full stop comes before the letter Z, so a text
  // comparison would take the whole second for the newest. A time that cannot be parsed ranks as
  // the oldest, although its line is the last in the file.
  Put("activity-normal-2026-03-10.jsonl",
      Line("2026-03-10T00:00:05Z", "INFO", "whole second") +
          Line("2026-03-10T00:00:05.1Z", "INFO", "a tenth later") +
          Line("2026-03-10T00:00:05.25Z", "INFO", "a quarter later") +
          Line("not a time", "INFO", "unparsable"));
  auto entries = journal_->Recent(false, 10);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> messages;
  for (const LogEntry& e : *entries) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"a quarter later", "a tenth later", "whole second",
                                                "unparsable"}));
}

TEST_F(JournalTest, RecentLimits) {
  std::string many;
  for (int i = 0; i < 1200; ++i) many += Line(At(i), "INFO", "m" + std::to_string(i));
  Put("activity-normal-2026-03-10.jsonl", many);
  // Limits from 1 to 1000 are taken as given. Anything outside falls back to 500, so 1001 gives
  // fewer entries than 1000 does.
  const std::vector<std::pair<int64_t, size_t>> cases = {
      {0, 500}, {-1, 500}, {5000, 500}, {1001, 500}, {1, 1}, {3, 3}, {1000, 1000}};
  for (const auto& [limit, want] : cases) {
    SCOPED_TRACE(limit);
    auto got = journal_->Recent(false, limit);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), want);
    EXPECT_EQ(got->front().message, "m1199");
    // Checks that the newest records are the ones kept: a limit of 3 returns m1199 to m1197.
    EXPECT_EQ(got->back().message, "m" + std::to_string(1200 - want));
  }
}

TEST_F(JournalTest, RecentStopsAtOlderFilesOnceAStreamHasEnough) {
  // The older file's record carries a later time; it is not read once the newer file suffices.
  Put("activity-normal-2026-03-09.jsonl", Line(At(100), "INFO", "older file"));
  Put("activity-normal-2026-03-10.jsonl", Line(At(1), "INFO", "a") + Line(At(2), "INFO", "b"));
  auto two = journal_->Recent(false, 2);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].message, "b");
  // Two records are not enough now, so the older file is read as well. Its record has the latest
  // time and moves to the front, since the order is by time and not by file.
  auto three = journal_->Recent(false, 3);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].message, "older file");
}

// A record line of exactly `length` bytes before its line feed.
std::string Sized(std::string_view time, std::string_view msg, size_t length) {
  const std::string prefix =
      fmt::format(R"({{"time":"{}","level":"INFO","msg":"{}","p":")", time, msg);
  // The 2 stands for the closing quote and brace; the line feed comes on top of `length`. `length`
  // must be at least prefix.size() + 2, or the unsigned subtraction wraps around.
  return prefix + std::string(length - prefix.size() - 2, 'p') + "\"}\n";
}

TEST_F(JournalTest, RecentReadsOnlyTheLastTwoMebibytesOfAFile) {
  // The newest lines fill a little less than 2 MiB; white space pads them without adding to the
  // entries, which stay far below the answer's caps.
  const std::string filler = "," + std::string(3000, ' ') + R"("k":1)";
  std::string newest;
  int count = 0;
  for (;;) {
    std::string line = Line(At(100 + count), "INFO", "m" + std::to_string(count), filler);
    // Stopping 200 bytes early leaves room for the partial record, whose prefix has to fit into
    // the gap. At over 3000 bytes a line the count stays below 700, so the limit of 1000 passed to
    // Recent does not cut the result.
    if (newest.size() + line.size() > static_cast<size_t>(kRecentTailBytes) - 200) break;
    newest += line;
    ++count;
  }
  // The 2 MiB boundary cuts a line just where a record of its own begins: read from the cut,
  // the rest would pass for a whole line.
  const size_t gap = static_cast<size_t>(kRecentTailBytes) - newest.size();
  // The record takes gap - 1 bytes plus its line feed, so together with `newest` it fills the last
  // 2 MiB exactly. The cut therefore falls right before its opening brace, and the 100 x's of the
  // same line stay outside. Dropping the first line read is what keeps "partial" out.
  const std::string cut = std::string(100, 'x') + Sized(At(99), "partial", gap - 1);
  std::string older;
  for (int i = 0; i < 50; ++i) older += Line(At(i), "INFO", "older");
  Put("activity-normal-2026-03-10.jsonl", older + cut + newest);

  auto got = journal_->Recent(false, 1000);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Exactly the lines of `newest`: neither "partial" nor the older records before the cut may be
  // counted.
  ASSERT_EQ(got->size(), static_cast<size_t>(count));
  EXPECT_EQ(got->front().message, "m" + std::to_string(count - 1));
  EXPECT_EQ(got->back().message, "m0");
}

TEST_F(JournalTest, RecentStopsAFileAtAnOverlongLine) {
  // 65535 bytes plus the line feed make 65536, the largest record Write accepts, and one byte more
  // is too long. Reading this file ends there, so "unseen" is missing although it is short.
  Put("activity-normal-2026-03-10.jsonl",
      Line(At(1), "INFO", "first") + Sized(At(2), "longest", 65535) +
          Sized(At(3), "too long", 65536) + Line(At(4), "INFO", "unseen"));
  Put("activity-normal-2026-03-09.jsonl", Line(At(0), "INFO", "older file"));
  auto got = journal_->Recent(false, 10);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].message, "longest");
  EXPECT_EQ((*got)[1].message, "first");
  // The long line ends only its own file: the records before it are kept and the older file is
  // still read.
  EXPECT_EQ((*got)[2].message, "older file");
}

TEST_F(JournalTest, RecentCapsTheAnswerText) {
  const std::string detail(2048, 'd');
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    data += Line(At(i), "INFO", "m", R"(,"d":")" + detail + "\"");
  }
  Put("activity-normal-2026-03-10.jsonl", data);
  auto got = journal_->Recent(false, 1000);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_FALSE(got->empty());
  const LogEntry& e = got->front();
  // The estimate Recent charges for an entry: time, message and details plus a fixed 128 bytes.
  // The level is not part of the sum. All entries here cost the same, so the expected number is a
  // plain division.
  const size_t cost = e.time.size() + e.message.size() + e.details.size() + 128;
  EXPECT_LT(got->size(), 1000u);
  // The division rounds down, since an entry that would pass the cap is left out whole. The exact
  // number also tells this cap apart from the 2 MiB limit on reading a file.
  EXPECT_EQ(got->size(), kMaxRecentBytes / cost);
}

TEST_F(JournalTest, RecentOfAnEmptyJournal) {
  auto got = journal_->Recent(true, 10);
  // No files at all is a success with an empty list, not an error.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

// --- With the service's log handler --------------------------------------------------------

TEST_F(JournalTest, RecordsOfTheJSONHandlerComeBack) {
  // Joins the real handler to the journal: each line it produces goes to Write as one record, so
  // its format has to satisfy Write's checks. The byte count is dropped and an error is passed on
  // as the status.
  auto handler = base::log::NewJSONHandler(
      [this](std::string_view line) -> base::Status {
        auto n = journal_->Write(line);
        if (!n) return base::Fail(n.error());
        return base::Ok();
      },
      base::log::Level::kDebug);
  // Logger and journal share one clock, so the time in a record and the day of its file agree.
  base::log::Logger logger(handler, &clock_);
  logger.Info("certificate renewed", {{"certificate", "web"}, {"empty", ""}, {"days", 30}});
  // Moves the second record to a later second, so that the expected order does not depend on how
  // ties are broken.
  clock_.Advance(base::kSecond);
  logger.Debug("probe", {{"step", "dns"}});

  EXPECT_EQ(Activity(LogsDir()), (std::vector<std::string>{"activity-debug-2026-03-10.jsonl",
                                                           "activity-normal-2026-03-10.jsonl"}));
  auto got = journal_->Recent(true, 10);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (LogEntry{"2026-03-10T12:00:01Z", "DEBUG", "probe", R"({"step":"dns"})"}));
  // The empty string member is gone from the details, and the number 30 is still a number, not
  // text.
  EXPECT_EQ((*got)[1], (LogEntry{"2026-03-10T12:00:00Z", "INFO", "certificate renewed",
                                 R"({"certificate":"web","days":30})"}));
}

}  // namespace
}  // namespace corvane::safeio
