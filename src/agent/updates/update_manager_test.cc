// The update driver over the real update manager: two local release servers publish a signed
// release, the manager downloads and hashes the package and starts the installer program of its
// system directory (a stand-in that records its arguments). The package's Authenticode and MSI
// identity checks have their own tests beside the manager; here they pass.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/updates/updates_test_util.h"
#include "base/sha256.h"
#include "updater/updater_test_util.h"

namespace corvane::agent {
namespace {

constexpr char kMsiPath[] = "/downloads/agent/1.8.0/corvane-agent_windows_amd64_1.8.0.msi";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UpdateManagerTest : public testing::UpdatesFixture {};

TEST_F(UpdateManagerTest, ADueCheckWithAutoInstallStartsTheVerifiedInstaller) {
  updater::testing::ReleaseWorld world;
  const std::string package = "installer package of 1.8.0";
  updater::testing::ReleaseSpec spec;
  spec.msi_sha256 = base::SHA256Hex(package);
  spec.size = static_cast<int64_t>(package.size());
  world.Serve(world.Sign(updater::testing::ReleaseFields(spec)));
  world.asset().Answer("GET", kMsiPath, {.body = package});
  updater::Manager& manager = world.manager();
  manager.CurrentVersion = kVersion;
  manager.verify = [](const base::Context&, std::string_view, std::string_view,
                      const updater::ReleaseInfo&) { return base::Ok(); };
  ASSERT_TRUE(platform::testing::MakeDirectory(world.dir().Join("system")));
  ASSERT_TRUE(platform::testing::MakeFifo(world.dir().Join("argv")));
  ASSERT_TRUE(platform::testing::WriteFile(
      world.dir().Join("system/msiexec"),
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + world.dir().Join("argv") + "'\n"));
  ASSERT_TRUE(platform::testing::ChangeMode(world.dir().Join("system/msiexec"), 0755));

  OpenOptions options = Options();
  UpdatesParts parts;
  parts.channel = std::make_unique<windowsUpdates>(manager);
  options.neighbours.updates = newUpdates(std::move(parts)).value();
  Start(std::move(options));
  SetUpdates(true, true);
  state().update.next_check = clock_.Now();

  updates().maybeUpdate(*agent_, ctx_);

  const UpdateStatus& u = status();
  ASSERT_GT(u.installer_pid, 0) << u.error;
  // The installer ran (the read waits for it) with the downloaded package.
  const std::string argv = ReadAll(world.dir().Join("argv"));
  EXPECT_EQ(argv.substr(0, argv.find('\n', 3)),
            "/i\n" + world.store().FilePath("agent-update-1.8.0.msi"));
  EXPECT_EQ(u.install_started, clock_.Now());
  EXPECT_EQ(u.install_version, "1.8.0");
  EXPECT_EQ(u.latest_version, "1.8.0");
  EXPECT_FALSE(u.update_available);
  EXPECT_EQ(u.error, "");
  EXPECT_EQ(u.next_check, clock_.Now().Add(std::chrono::hours(6)));
  ASSERT_EQ(Events("update-started").size(), 1u);
  EXPECT_EQ(Events("update-started")[0].resource, "1.8.0");
}

}  // namespace
}  // namespace corvane::agent
