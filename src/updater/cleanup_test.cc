/*
 * Exercises Manager::Cleanup, which removes stored installer packages older than the running
 * version. Each test writes package files into the world's store, runs Cleanup, and compares the
 * names left with those expected. The running version is 1.7.3 unless a test replaces it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/test_support.h"
#include "updater/manager.h"
#include "updater/updater_test_util.h"

namespace corvane::updater {
namespace {

std::vector<std::string> Installers(safeio::Store& store) {
  std::vector<std::string> out;
  auto names = store.Names();
  // A listing error comes back as a single name in angle brackets, so the comparison fails and
  // prints the cause.
  if (!names) return {"<" + names.error().message() + ">"};
  for (const auto& n : *names) {
    if (n.starts_with("agent-update-")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// 1.7.2 and 0.9.10 go. The running version's own package stays, as does the newer one, and
// "latest" stays because it is no version to compare.
TEST(Cleanup, RemovesOnlyOlderPackages) {
  testing::ReleaseWorld w;
  for (const char* name : {"agent-update-1.7.2.msi", "agent-update-1.7.3.msi",
                           "agent-update-1.8.0.msi", "agent-update-latest.msi",
                           "agent-update-0.9.10.msi"}) {
    ASSERT_TRUE(w.store().Write(name, "msi"));
  }
  EXPECT_TRUE(w.manager().Cleanup());
  EXPECT_THAT(Installers(w.store()),
              ::testing::ElementsAre("agent-update-1.7.3.msi", "agent-update-1.8.0.msi",
                                     "agent-update-latest.msi"));
}

// A package the store refuses to remove (a second name links it) is reported, and the loop goes
// on with the others.
TEST(Cleanup, JoinsRemovalFailuresAndGoesOn) {
  testing::ReleaseWorld w;
  for (const char* name : {"agent-update-1.6.0.msi", "agent-update-1.7.1.msi",
                           "agent-update-1.7.2.msi"}) {
    ASSERT_TRUE(w.store().Write(name, "msi"));
  }
  // Only two of the three get a second link; 1.7.2 has none and must still be removed.
  for (const char* name : {"agent-update-1.6.0.msi", "agent-update-1.7.1.msi"}) {
    ASSERT_TRUE(platform::testing::MakeHardLink(w.store().FilePath(name),
                                                w.dir().Join(std::string("copy-") + name)));
  }
  auto s = w.manager().Cleanup();
  ASSERT_FALSE(s.has_value());
  // The newline before the second text shows that both failures are joined in one error, in
  // whichever order they occurred.
  EXPECT_THAT(s.error().message(),
              ::testing::AllOf(::testing::HasSubstr("remove obsolete installer agent-update-1.6.0.msi: "),
                               ::testing::HasSubstr("\nremove obsolete installer ")));
  EXPECT_THAT(s.error().message(),
              ::testing::HasSubstr("remove obsolete installer agent-update-1.7.1.msi: "));
  EXPECT_THAT(Installers(w.store()),
              ::testing::ElementsAre("agent-update-1.6.0.msi", "agent-update-1.7.1.msi"));
}

// Without a strict running version there is nothing to compare with, so Cleanup succeeds and
// leaves even 1.0.0 in place.
TEST(Cleanup, NothingWithoutStrictRunningVersion) {
  testing::ReleaseWorld w;
  ASSERT_TRUE(w.store().Write("agent-update-1.0.0.msi", "msi"));
  w.manager().CurrentVersion = "1.7.3-rc.1";
  EXPECT_TRUE(w.manager().Cleanup());
  EXPECT_THAT(Installers(w.store()), ::testing::ElementsAre("agent-update-1.0.0.msi"));
}

}  // namespace
}  // namespace corvane::updater
