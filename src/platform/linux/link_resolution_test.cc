/*
 * Checks ResolveLinks on system paths and on a small tree of directories, a file and links built
 * for each fixture test. Besides the final path, the tests look at the two lists it returns: the
 * directories in which a name was looked up and the links that were followed. The failure cases
 * cover loops, missing elements, a file used as a directory and paths that are not absolute.
 */
#include "platform/link_resolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::MakeDirectory;
using testing::MakeSymlink;
using testing::TempDir;
using testing::WriteFile;

class LinkResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory itself may sit behind a link (TMPDIR); every expectation is
    // written relative to where it really is.
    auto real = ResolveLinks(tmp_.path());
    ASSERT_TRUE(real.has_value()) << real.error().message();
    // Because root_ is free of links, the tests can compare whole paths and expect just the links
    // they create themselves.
    root_ = real->path;
    ASSERT_TRUE(MakeDirectory(root_ + "/a").has_value());
    ASSERT_TRUE(MakeDirectory(root_ + "/b").has_value());
    ASSERT_TRUE(WriteFile(root_ + "/b/prog", "x").has_value());
  }

  TempDir tmp_;
  std::string root_;
};

TEST(LinkResolution, SystemPaths) {
  auto plain = ResolveLinks("/usr/bin/env");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->path, "/usr/bin/env");
  // The list holds directories in which an element was looked up, in order of first use, so the
  // final element is not in it. This relies on a host where none of these names is a link.
  EXPECT_EQ(plain->directories, (std::vector<std::string>{"/", "/usr", "/usr/bin"}));
  EXPECT_TRUE(plain->links.empty());

  // "." and ".." are resolved where they stand, not lexically beforehand.
  auto dotted = ResolveLinks("/usr/./bin/../bin/env");
  ASSERT_TRUE(dotted.has_value()) << dotted.error().message();
  // After "/usr/bin", the ".." steps back to "/usr", and "bin" is then looked up a second time.
  EXPECT_EQ(dotted->path, "/usr/bin/env");
}

TEST_F(LinkResolutionTest, FollowsLinksAndRecordsTheirDirectories) {
  struct Case {
    std::string name;
    std::string link_target;  // the link is created as <root>/a/<name>
    std::string want;
  };
  const std::vector<Case> cases = {
      {"relative", "../b/prog", root_ + "/b/prog"},
      {"absolute", root_ + "/b/prog", root_ + "/b/prog"},
      {"to-dir", "../b", root_ + "/b"},
      {"chained", "relative", root_ + "/b/prog"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(MakeSymlink(c.link_target, root_ + "/a/" + c.name).has_value()) << c.name;
  }
  // Resolving starts after all the links exist, so a case may point at another one whatever their
  // order in the table.
  for (const Case& c : cases) {
    auto got = ResolveLinks(root_ + "/a/" + c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->path, c.want) << c.name;
    // The directory holding the link counts: whoever can write it can redirect the path.
    const auto& dirs = got->directories;
    EXPECT_EQ(dirs.front(), "/") << c.name;
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), root_ + "/a"), dirs.end()) << c.name;
    // "to-dir" is left out because b is its final element and nothing is looked up inside it; the
    // last directory recorded there is root_/a, which held the link.
    if (c.want.ends_with("/prog")) {
      EXPECT_EQ(dirs.back(), root_ + "/b") << c.name;
    }
  }

  // A link in the middle of a path.
  ASSERT_TRUE(MakeSymlink(root_ + "/b", root_ + "/a/dir").has_value());
  auto middle = ResolveLinks(root_ + "/a/dir/prog");
  ASSERT_TRUE(middle.has_value()) << middle.error().message();
  EXPECT_EQ(middle->path, root_ + "/b/prog");
  // The link's target replaces "dir" and the remaining "prog" is then resolved inside b, so one
  // link is recorded, under its own path and not its target's.
  EXPECT_EQ(middle->links, std::vector<std::string>{root_ + "/a/dir"});

  auto chained = ResolveLinks(root_ + "/a/chained");
  ASSERT_TRUE(chained.has_value()) << chained.error().message();
  // Links are listed in the order they were followed, the outer one first.
  EXPECT_EQ(chained->links,
            (std::vector<std::string>{root_ + "/a/chained", root_ + "/a/relative"}));
  auto direct = ResolveLinks(root_ + "/b/prog");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_TRUE(direct->links.empty());
}

TEST_F(LinkResolutionTest, Failures) {
  // The two links point at each other, so resolving alternates between them until the 41st link
  // exceeds the limit of 40.
  ASSERT_TRUE(MakeSymlink("loop2", root_ + "/a/loop1").has_value());
  ASSERT_TRUE(MakeSymlink("loop1", root_ + "/a/loop2").has_value());
  ASSERT_TRUE(MakeSymlink("missing", root_ + "/a/dangling").has_value());

  auto loop = ResolveLinks(root_ + "/a/loop1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message().find("too many levels of symbolic links"), std::string::npos)
      << loop.error().message();

  // The name is missing at three different points: as the final element, as the target of a link
  // that does exist, and in the middle of the path, where x fails before y is tried.
  for (const std::string& missing : {root_ + "/a/none", root_ + "/a/dangling", root_ + "/x/y"}) {
    auto got = ResolveLinks(missing);
    ASSERT_FALSE(got.has_value()) << missing;
    EXPECT_TRUE(got.error().Is(kErrNotExist)) << got.error().message();
  }

  // prog is a regular file with "x" still to resolve, which is refused before any lookup of "x".
  auto through_file = ResolveLinks(root_ + "/b/prog/x");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_NE(through_file.error().message().find("not a directory"), std::string::npos)
      << through_file.error().message();

  // A relative path is refused, not resolved against the working directory.
  EXPECT_FALSE(ResolveLinks("usr/bin/env").has_value());
  EXPECT_FALSE(ResolveLinks("").has_value());
}

}  // namespace
}  // namespace corvane::platform
