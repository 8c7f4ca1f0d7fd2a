/*
 * Runs a table of paths through CleanSlashPath, covering empty, rooted and relative input.
 */
#include "base/slash_path.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(SlashPathTest, Clean) {
  struct Case {
    std::string_view path, want;
  };
  // In the last case the backslash is an ordinary character, so ".." removes "a\b" as one element.
  const Case cases[] = {
      {"", "."},       {"/", "/"},            {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../../b", "../b"}, {"./", "."},         {"a\\b/..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSlashPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace corvane::base
