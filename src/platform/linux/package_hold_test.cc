/*
 * Checks a package hold against real files: each case opens a hold, alters the file or its name,
 * and then looks at what Confirm and ReadPath report. Paths that must be refused from the start
 * have their own test.
 */
#include "platform/package_hold.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

// A path that cannot be opened gives an empty string, which then fails the comparison with the
// expected bytes.
std::string ReadThrough(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PackageHold, ReadsTheHeldFileAndDetectsChanges) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool confirmed;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"replaced by rename",
       [](const std::string& p) {
         // The new file has the same seven bytes, so neither content nor size gives the swap away;
         // its inode does.
         ASSERT_TRUE(testing::WriteFile(p + ".new", "package"));
         ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false},
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; }, false},
      {"removed", [](const std::string& p) { std::remove(p.c_str()); }, false},
      {"replaced by a link",
       [](const std::string& p) {
         ASSERT_TRUE(testing::WriteFile(p + ".other", "package"));
         std::remove(p.c_str());
         ASSERT_TRUE(testing::MakeSymlink(p + ".other", p));
       },
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.Join("agent-update-1.8.0.msi");
    ASSERT_TRUE(testing::WriteFile(path, "package"));
    auto hold = PackageHold::Open(path);
    ASSERT_TRUE(hold.has_value()) << c.name;
    c.change(path);
    EXPECT_EQ(hold->Confirm().has_value(), c.confirmed) << c.name;
    // Whatever happened to the name, the read path still reaches the held file's bytes.
    if (std::string(c.name) != "appended to") {
      // Appending is left out because it writes to the held file itself, which then reads
      // "packagex". In the other cases the open descriptor keeps the old bytes reachable even
      // after the name is gone.
      EXPECT_EQ(ReadThrough(hold->ReadPath()), "package") << c.name;
    }
    // After release even the untouched file is no longer confirmed.
    hold->Release();
    EXPECT_FALSE(hold->Confirm().has_value()) << c.name;
  }
}

TEST(PackageHold, RefusesLinksAndMissingFiles) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.Join("real"), "x"));
  ASSERT_TRUE(testing::MakeSymlink(dir.Join("real"), dir.Join("link")));
  EXPECT_FALSE(PackageHold::Open(dir.Join("link")).has_value());
  EXPECT_FALSE(PackageHold::Open(dir.Join("missing")).has_value());
  // A directory can be opened for reading, so it is the check for a regular file that turns it
  // down.
  EXPECT_FALSE(PackageHold::Open(dir.path()).has_value());
  // The system would open "real" and never see the rest.
  auto cut = PackageHold::Open(dir.Join("real") + std::string("\0.msi", 5));
  // The explicit length of 5 keeps the leading NUL in the string; without it the suffix would be
  // empty and the plain path would open.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "open: path holds a NUL character");
}

}  // namespace
}  // namespace corvane::platform
