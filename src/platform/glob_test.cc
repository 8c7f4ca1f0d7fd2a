/*
 * Checks pattern matching on plain strings and path expansion on real directory trees. The
 * matching tests run tables of patterns through MatchPattern, and the malformed ones also through
 * Glob, so both entry points must report the same error identity. The expansion tests build a
 * temporary tree first and then compare what Glob returns: order, limit, missing and unreadable
 * folders, a NUL in the pattern and a cancelled context. One of them changes ownership and runs
 * Glob under another account, so it depends on the test process being allowed to do both.
 */
#include "platform/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

// The two "a*b*c" rows exercise the retry after a star. For "aXbYbZ" the second star tries "Y",
// "b" and "Z" in turn, the name runs out with the "c" token unmatched, and the answer is false.
TEST(MatchPatternTest, Table) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  } cases[] = {
      {"*.pem", "a.pem", true},
      {"*.pem", ".pem", true},  // a leading dot is an ordinary character
      {"*.pem", "a.PEM", false},
      {"*.pem", "a.pem.bak", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?.crt", "é.crt", true},  // one character, two bytes
      {"??.crt", "é.crt", false},
      {"?", "\xff", true},  // a stray byte is one character
      {"[abc].der", "b.der", true},
      {"[abc].der", "d.der", false},
      {"[a-c]", "c", true},
      {"[^a-c]", "c", false},
      {"[!a-c]", "d", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[é-ê]", "ê", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\a", "a", true},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
  };
  for (const auto& c : cases) {
    auto got = MatchPattern(c.pattern, c.name);
    // Stops at the first pattern that fails to compile, since `*got` below needs a value; a wrong
    // answer only records a failure and the table goes on.
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(MatchPatternTest, MalformedPatternsAreErrors) {
  for (std::string_view pattern :
       {"[", "[a", "[]", "[]a]", "[a-]", "[-a]", "[z-a]", "a\\", "[\\", "[^]"}) {
    auto got = MatchPattern(pattern, "a");
    ASSERT_FALSE(got.has_value()) << pattern;
    EXPECT_TRUE(got.error().Is(kErrBadPattern)) << pattern;
    // The parent folder is not expected to exist, so a walk alone would find nothing and succeed.
    // The error must therefore come from checking the pattern itself.
    EXPECT_TRUE(
        Glob(base::Context::Background(), std::string("/nonexistent/") + std::string(pattern), 10)
            .error()
            .Is(kErrBadPattern))
        << pattern;
  }
}

TEST(GlobTest, MatchesElementByElementInNameOrderPerDirectory) {
  testing::TempDir dir;
  for (std::string_view d : {"b", "a", "a/z", "c.pem"}) {
    ASSERT_TRUE(testing::MakeDirectory(dir.Join(d)).has_value());
  }
  for (std::string_view f :
       {"b/2.pem", "b/1.pem", "a/B.pem", "a/a.pem", "a/x.der", "a/z/q.pem", "top.pem"}) {
    ASSERT_TRUE(testing::WriteFile(dir.Join(f), "x").has_value());
  }
  // The pattern reaches exactly one level down, which also leaves out "a/z/q.pem", two levels
  // down; "a/x.der" fails on its ending.
  auto got = Glob(base::Context::Background(), dir.path() + "/*/*.pem", 100);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // "a" before "b"; within "a", byte order puts "B" before "a"; "c.pem" is a directory with
  // nothing below; "top.pem" is not one level down.
  EXPECT_EQ(*got, (std::vector<std::string>{dir.Join("a/B.pem"), dir.Join("a/a.pem"),
                                            dir.Join("b/1.pem"), dir.Join("b/2.pem")}));

  // Four paths match, so a limit of 3 shows that the expansion stops early and returns what it has
  // instead of failing.
  auto limited = Glob(base::Context::Background(), dir.path() + "/*/*.pem", 3);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->size(), 3u);

  // A last element without pattern characters must still exist to be reported: "[ab]" takes both
  // folders, but only "a" holds "x.der".
  auto literal_last = Glob(base::Context::Background(), dir.path() + "/[ab]/x.der", 100);
  ASSERT_TRUE(literal_last.has_value());
  EXPECT_EQ(*literal_last, std::vector<std::string>{dir.Join("a/x.der")});

  // A missing folder gives an empty list, not an error.
  auto none = Glob(base::Context::Background(), dir.path() + "/missing/*.pem", 100);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The system would read the last element only up to the NUL: "a.pem\0x" would match as if it were
// "a.pem".
TEST(GlobTest, RefusesAPatternHoldingANul) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.Join("a.pem"), "x").has_value());
  // The explicit length 2 keeps the NUL and the "x"; built from the bare literal, the string would
  // end at the NUL and the pattern would be an ordinary one.
  auto got = Glob(base::Context::Background(), dir.Join("a.pem") + std::string("\0x", 2), 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "glob: pattern holds a NUL character");
}

TEST(GlobTest, UnreadableDirectoriesYieldNoMatches) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeDirectory(dir.Join("locked")).has_value());
  ASSERT_TRUE(testing::WriteFile(dir.Join("locked/a.pem"), "x").has_value());
  ASSERT_TRUE(testing::WriteFile(dir.Join("open.pem"), "x").has_value());
  // Mode 0 denies even the owner, but root would pass it, hence the run under another account
  // below. That account is given both folders, so the mode is what stands in its way.
  ASSERT_TRUE(testing::ChangeMode(dir.Join("locked"), 0).has_value());
  ASSERT_TRUE(testing::ChangeOwner(dir.path(), testing::kNobodySID).has_value());
  ASSERT_TRUE(testing::ChangeOwner(dir.Join("locked"), testing::kNobodySID).has_value());
  auto code = testing::RunAs(testing::kNobodySID, testing::kNogroupSID, [&] {
    // "open.pem" lies one level too high for this pattern, so the only candidate is the file
    // inside "locked" and the result must be empty.
    auto got = Glob(base::Context::Background(), dir.path() + "/*/*.pem", 100);
    return got.has_value() && got->empty() ? 0 : 1;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

TEST(GlobTest, StopsWhenTheContextEnds) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.Join("a.pem"), "x").has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call makes the outcome independent of timing. The folder holds a match,
  // so returning it or an empty list would both fail the test.
  cancel();
  auto got = Glob(ctx, dir.path() + "/*.pem", 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kErrCanceled));
}

}  // namespace
}  // namespace corvane::platform
