/*
 * Checks paging through the activity journal against daily files placed in the logs directory, so
 * that file names, sizes and record times are under each test's control. The tests ask for a first
 * page with an empty cursor and then hand the returned next cursor back, which is the path a
 * client takes. Messages are numbered or distinct, so a lost, repeated or misplaced record shows
 * up as a difference between two lists. Some tests shorten, remove or extend a file between two
 * pages to pin down what a cursor still promises.
 */
#include "safeio/journal_pages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/bind.h"
#include "safeio/journal_test_util.h"

namespace corvane::safeio {
namespace {

using testing::At;
using testing::Line;

// Lines and Newest mirror each other: Lines(0, 3) gives the file text of m0, m1, m2, and Newest(0,
// 3) the list m2, m1, m0 that paging must return for it. Both ranges exclude their upper end, and
// they must stay in step.
class JournalPagesTest : public testing::JournalTest {
 protected:
  // An empty cursor asks for a first page and an empty resource turns the filter off. The
  // background context is never cancelled, so an error seen through this helper does not come from
  // the context.
  base::Result<LogPage> Page(bool debug, std::string_view cursor, std::string_view resource = "") {
    return journal_->PageForResource(base::Context::Background(), debug, cursor, resource);
  }

  // Every page from the first on, until no next cursor is left.
  std::vector<LogPage> AllPages(bool debug, std::string_view resource = "") {
    std::vector<LogPage> pages;
    std::string cursor;
    // The bound keeps a chain whose next cursor never runs out from hanging the run; the callers
    // notice it by the number or the content of the pages.
    for (int i = 0; i < 1000; ++i) {
      auto page = Page(debug, cursor, resource);
      // EXPECT instead of ASSERT, because a failing ASSERT returns without a value and this helper
      // must return one. The streamed message is evaluated only on failure, so error() is not
      // touched on a good page.
      EXPECT_TRUE(page.has_value()) << page.error().message();
      if (!page) break;
      pages.push_back(*page);
      // Has to come before the cursor is taken over: an empty cursor would ask for the first page
      // again and start the chain anew.
      if (page->next_cursor.empty()) break;
      cursor = page->next_cursor;
    }
    return pages;
  }

  static std::vector<std::string> Messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const LogEntry& e : entries) out.push_back(e.message);
    return out;
  }

  // Lines "m<from>" .. "m<to - 1>", one second apart, oldest first.
  static std::string Lines(int from, int to, std::string_view level = "INFO") {
    std::string out;
    for (int i = from; i < to; ++i) out += Line(At(i), level, "m" + std::to_string(i));
    return out;
  }
  // The messages of Lines(from, to), newest first.
  static std::vector<std::string> Newest(int from, int to) {
    std::vector<std::string> out;
    for (int i = to - 1; i >= from; --i) out.push_back("m" + std::to_string(i));
    return out;
  }
};

TEST_F(JournalPagesTest, EmptyJournal) {
  auto page = Page(true, "");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_TRUE(page->entries.empty());
  // Even a page with no entries has a cursor of its own; the end of the history shows only in the
  // empty next_cursor.
  EXPECT_FALSE(page->cursor.empty());
  EXPECT_TRUE(page->next_cursor.empty());
  // Comparing the whole text shows that next_cursor is left out rather than written as an empty
  // string. The cursor is pasted in as it is, so the check also relies on it holding nothing that
  // JSON would escape.
  EXPECT_EQ(base::json::Marshal(*page), R"({"entries":[],"cursor":")" + page->cursor + "\"}");
}

TEST_F(JournalPagesTest, ExactlyOneFullPage) {
  // 500 records are exactly kLogPageEntries. A full page alone must not promise another one: the
  // next cursor is set only if something older is left.
  Put("activity-normal-2026-03-10.jsonl", Lines(0, 500));
  auto page = Page(false, "");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(Messages(page->entries), Newest(0, 500));
  EXPECT_TRUE(page->next_cursor.empty());
}

TEST_F(JournalPagesTest, OneRecordPastAFullPage) {
  Put("activity-normal-2026-03-10.jsonl", Lines(0, 501));
  auto first = Page(false, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The page takes m500 down to m1 and leaves m0 for the next one.
  EXPECT_EQ(Messages(first->entries), Newest(1, 501));
  ASSERT_FALSE(first->next_cursor.empty());

  auto second = Page(false, first->next_cursor);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(Messages(second->entries), Newest(0, 1));
  // The whole entry is compared here: a record with no members besides time, level and msg has
  // "{}" as its details, not an empty string.
  EXPECT_EQ(second->entries[0], (LogEntry{At(0), "INFO", "m0", "{}"}));
  EXPECT_EQ(second->cursor, first->next_cursor);
  EXPECT_TRUE(second->next_cursor.empty());

  // A page's own cursor gives the same page again.
  auto again = Page(false, first->cursor);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->entries, first->entries);
  EXPECT_EQ(again->next_cursor, first->next_cursor);
}

TEST_F(JournalPagesTest, PagesRunBackwardsThroughTheDailyFiles) {
  Put("activity-normal-2026-03-08.jsonl", Lines(0, 200));
  Put("activity-normal-2026-03-09.jsonl", Lines(200, 400));
  Put("activity-normal-2026-03-10.jsonl", Lines(400, 600));
  Put("activity-debug-2026-03-10.jsonl", Lines(1000, 1010, "DEBUG"));
  // The first page takes 200 records from the 10th, 200 from the 9th and the newer 100 from the
  // 8th, so it ends in the middle of a file. The debug records are the latest of all and would
  // lead the first page if their stream were read.
  const std::vector<LogPage> pages = AllPages(false);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(Messages(pages[0].entries), Newest(100, 600));
  EXPECT_EQ(Messages(pages[1].entries), Newest(0, 100));
}

TEST_F(JournalPagesTest, TheDebugStreamMergesByTime) {
  // Normal records at even seconds, debug records at odd ones, plus one of each at second 50.
  std::string normal;
  std::string debug;
  for (int i = 0; i < 40; ++i) {
    normal += Line(At(2 * i), "INFO", "n" + std::to_string(2 * i));
    debug += Line(At(2 * i + 1), "DEBUG", "d" + std::to_string(2 * i + 1));
  }
  normal += Line(At(100), "INFO", "normal at 100");
  debug += Line(At(100), "DEBUG", "debug at 100");
  Put("activity-normal-2026-03-10.jsonl", normal);
  Put("activity-debug-2026-03-10.jsonl", debug);

  auto page = Page(true, "");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->entries.size(), 82u);
  // Both records at At(100) have the same time, and the normal one comes first. A change in how
  // ties are broken shows up here.
  EXPECT_EQ(page->entries[0].message, "normal at 100");
  EXPECT_EQ(page->entries[1].message, "debug at 100");
  for (size_t i = 2; i < page->entries.size(); ++i) {
    // Index 2 maps to second 79, which is odd and so "d79"; index 81 maps to second 0, which is
    // "n0".
    const int second = 79 - static_cast<int>(i - 2);
    EXPECT_EQ(page->entries[i].message, (second % 2 ? "d" : "n") + std::to_string(second));
  }

  auto normal_only = Page(false, "");
  ASSERT_TRUE(normal_only.has_value());
  EXPECT_EQ(normal_only->entries.size(), 41u);
  for (const LogEntry& e : normal_only->entries) EXPECT_NE(e.level, "DEBUG");
}

TEST_F(JournalPagesTest, ACursorServesOnlyItsOwnSelection) {
  Put("activity-normal-2026-03-10.jsonl", Lines(0, 501));
  Put("activity-debug-2026-03-10.jsonl", Lines(600, 601, "DEBUG"));
  // The two streams hold 502 records together, so the page takes m600 and m500 to m2, and m1 and
  // m0 remain. That leaves a next cursor to misuse below.
  auto with_debug = Page(true, "");
  ASSERT_TRUE(with_debug.has_value()) << with_debug.error().message();
  ASSERT_FALSE(with_debug->next_cursor.empty());
  auto refused = Page(false, with_debug->next_cursor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid log history cursor");
  // The debug choice matches this time and only the resource differs, so each part of the
  // selection is shown to be tied to the cursor on its own.
  auto other_resource = Page(true, with_debug->next_cursor, "web");
  ASSERT_FALSE(other_resource.has_value());
  EXPECT_EQ(other_resource.error().message(), "invalid log history cursor");
}

TEST_F(JournalPagesTest, ResourceFilterLooksAtDetailsOnly) {
  Put("activity-normal-2026-03-10.jsonl",
      Line(At(1), "INFO", "by certificate", R"(,"certificate":"web")") +
          Line(At(2), "INFO", "by resource", R"(,"resource":"web")") +
          Line(At(3), "INFO", "by renewal", R"(,"renewal_id":"web")") +
          Line(At(4), "INFO", "about web in the message only") +
          Line(At(5), "INFO", "other certificate", R"(,"certificate":"web2")") +
          Line(At(6), "INFO", "not text", R"(,"certificate":["web"])") +
          Line(At(7), "INFO", "nested", R"(,"group":{"certificate":"web"})") +
          Line(At(8), "INFO", "second key", R"(,"resource":"api","certificate":"web")"));
  // Four of the eight records match. "web2" fails because the comparison is exact, the array
  // because its value is not a string, and the group because nested objects are not searched.
  // "second key" matches although its "resource" names something else: a mismatch in one key does
  // not end the search.
  auto page = Page(false, "", "web");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(Messages(page->entries), (std::vector<std::string>{"second key", "by renewal",
                                                               "by resource", "by certificate"}));
  EXPECT_TRUE(page->next_cursor.empty());
}

TEST_F(JournalPagesTest, AFilterThatMatchesNothingStillMovesOn) {
  // About 4.5 MiB of history, of which only the oldest record is about "web".
  const std::string pad(400, 'p');
  std::string data = Line(At(0), "INFO", "the only one", R"(,"certificate":"web")");
  for (int i = 1; i < 10'000; ++i) {
    data += Line(At(i), "INFO", "other", R"(,"certificate":"api","pad":")" + pad + "\"");
  }
  // The history has to exceed one budget, or the first page would already reach the oldest record.
  // It must also stay below two budgets, or the second page would not reach it.
  ASSERT_GT(data.size(), static_cast<size_t>(kLogPageBudget));
  Put("activity-normal-2026-03-10.jsonl", data);

  auto first = Page(false, "", "web");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // An empty page with a next cursor is a valid answer: the budget ran out before a match was
  // found. A client must go by next_cursor, not by the number of entries.
  EXPECT_TRUE(first->entries.empty());
  ASSERT_FALSE(first->next_cursor.empty());
  auto second = Page(false, first->next_cursor, "web");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(Messages(second->entries), (std::vector<std::string>{"the only one"}));
  EXPECT_TRUE(second->next_cursor.empty());
}

TEST_F(JournalPagesTest, UnusableLinesAreSkipped) {
  // Seven lines, of which two are usable. Dropped are text that is not JSON, an empty line, an
  // array, a record without a time and a record with an empty message. A last line without its
  // line feed still counts.
  Put("activity-normal-2026-03-10.jsonl",
      Line(At(1), "INFO", "first") + "not json\n\n[]\n" + R"({"level":"INFO","msg":"no time"})" +
          "\n" + Line(At(2), "INFO", "") +
          R"({"time":"2026-03-10T00:00:03Z","level":"INFO","msg":"last, no newline"})");
  auto page = Page(false, "");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(Messages(page->entries), (std::vector<std::string>{"last, no newline", "first"}));
  EXPECT_TRUE(page->next_cursor.empty());
}

TEST_F(JournalPagesTest, EntryTextIsCappedPerPage) {
  const std::string detail(60'000, 'd');
  std::string data;
  for (int i = 0; i < 40; ++i) {
    data += Line(At(i), "INFO", "m" + std::to_string(i), R"(,"d":")" + detail + "\"");
  }
  Put("activity-normal-2026-03-10.jsonl", data);
  const std::vector<LogPage> pages = AllPages(false);
  std::vector<std::string> all;
  for (const LogPage& p : pages) {
    size_t bytes = 0;
    for (const LogEntry& e : p.entries) bytes += base::json::Marshal(e).size();
    // Adds up the entries alone, without the commas and the object around them, because the cap
    // applies to the text of the entries.
    EXPECT_LE(bytes, kLogPageBytes);
    EXPECT_FALSE(p.entries.empty());
    for (const std::string& m : Messages(p.entries)) all.push_back(m);
  }
  // At a little over 60,000 bytes each, 17 entries fit into 1,048,576 bytes and 18 do not, so 40
  // records need at least three pages. The history, about 2.4 MB, stays below kLogPageBudget, so
  // it is the text cap that ends the pages.
  EXPECT_GT(pages.size(), 2u);
  // Joined together, the pages give every record once and in order: the entry that no longer
  // fitted opens the next page instead of being dropped.
  EXPECT_EQ(all, Newest(0, 40));
}

TEST_F(JournalPagesTest, ARecordAcrossAChunkBoundaryIsFound) {
  // The chunk read from the end of the file holds the newer records and only the tail of the
  // big one, which fits in a chunk of its own.
  const std::string big(125'000, 'b');
  Put("activity-normal-2026-03-10.jsonl",
      Lines(0, 100) + Line(At(100), "INFO", "big", R"(,"b":")" + big + "\"") + Lines(101, 300));
  std::vector<std::string> want = Newest(101, 300);
  want.push_back("big");
  for (const std::string& m : Newest(0, 100)) want.push_back(m);
  auto page = Page(false, "");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(Messages(page->entries), want);
  EXPECT_TRUE(page->next_cursor.empty());
}

TEST_F(JournalPagesTest, ARecordLongerThanAChunkStopsThePage) {
  const std::string huge(140'000, 'h');
  Put("activity-normal-2026-03-10.jsonl",
      Lines(0, 5) + Line(At(5), "INFO", "huge", R"(,"h":")" + huge + "\"") + Lines(6, 10));
  auto page = Page(false, "");
  // The whole page fails, although m9 to m6 are newer and readable. Skipping the long record would
  // leave a gap the client could not see.
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "log record exceeds history read limit");
}

TEST_F(JournalPagesTest, AShortenedFileFailsTheNextPage) {
  Put("activity-normal-2026-03-10.jsonl", Lines(0, 600));
  auto first = Page(false, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_FALSE(first->next_cursor.empty());
  // The first page stopped after m100, so its cursor points just past m99. A file of 50 lines ends
  // before that position, which is what the next page detects.
  Put("activity-normal-2026-03-10.jsonl", Lines(0, 50));
  auto second = Page(false, first->next_cursor);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "log history changed; refresh to reload");
}

TEST_F(JournalPagesTest, APrunedFileIsSkipped) {
  Put("activity-normal-2026-03-08.jsonl", Lines(0, 10));
  Put("activity-normal-2026-03-09.jsonl", Lines(10, 20));
  Put("activity-normal-2026-03-10.jsonl", Lines(20, 520));
  auto first = Page(false, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The newest file fills the page by itself, so the next cursor still has both older files ahead
  // of it when one of them disappears.
  EXPECT_EQ(Messages(first->entries), Newest(20, 520));
  ASSERT_TRUE(logs().Remove("activity-normal-2026-03-09.jsonl"));
  auto second = Page(false, first->next_cursor);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // m19 to m10 are gone without an error, and the chain goes on with the file before them.
  EXPECT_EQ(Messages(second->entries), Newest(0, 10));
  EXPECT_TRUE(second->next_cursor.empty());
}

TEST_F(JournalPagesTest, LaterWritesStayOutOfAChainOfPages) {
  // The clock must stand on the day of the file below, so that the later Write appends to the very
  // file the cursor refers to.
  clock_.Set(base::Time::Date(2026, 3, 10, 12));
  Put("activity-normal-2026-03-10.jsonl", Lines(0, 501));
  auto first = Page(false, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(journal_->Write(Line(At(900), "INFO", "later")));
  auto second = Page(false, first->next_cursor);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The second page reads backwards from the recorded position, so bytes appended behind it are
  // not seen. Only the fresh first page takes the new file size.
  EXPECT_EQ(Messages(second->entries), Newest(0, 1));
  auto fresh = Page(false, "");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->entries.front().message, "later");
}

TEST_F(JournalPagesTest, ACancelledContextEndsThePage) {
  Put("activity-normal-2026-03-10.jsonl", Lines(0, 10));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto first = journal_->PageForResource(ctx, false, "", "");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(base::kErrCanceled));

  // Continuing from a cursor is checked apart from a first page, and that needs a valid cursor
  // from a call whose context is still live.
  auto live = Page(false, "");
  ASSERT_TRUE(live.has_value());
  auto later = journal_->PageForResource(ctx, false, live->cursor, "");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(base::kErrCanceled));
}

}  // namespace
}  // namespace corvane::safeio
