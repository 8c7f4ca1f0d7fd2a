/*
 * Tests the directory-backed registry by writing state and facts files into a temporary directory
 * and querying them, and asks the host's own registry about a name it does not know. Accepted
 * inputs sit beside ones that must be refused, so that an absent service stays distinct from one
 * whose state cannot be read.
 */
#include "platform/service_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::MakeDirectory;
using testing::MakeSymlink;
using testing::TempDir;
using testing::WriteFile;

TEST(FileServiceRegistryTest, ReadsStatesFromFiles) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("Stopped"), "stopped\n"));
  ASSERT_TRUE(WriteFile(tmp.Join("Running"), "  running "));
  // A word outside the two accepted ones must give an error and not count as active, although
  // ServiceState lists paused under active.
  ASSERT_TRUE(WriteFile(tmp.Join("Garbled"), "paused"));
  ASSERT_TRUE(MakeDirectory(tmp.Join("Folder")));
  ASSERT_TRUE(MakeSymlink(tmp.Join("Running"), tmp.Join("Linked")));
  const FileServiceRegistry registry(tmp.path());

  struct Case {
    std::string name;
    std::optional<ServiceState> want;  // nothing: an error
  };
  const Case cases[] = {
      {"Stopped", ServiceState::kStopped},
      {"Running", ServiceState::kActive},
      {"Missing", ServiceState::kAbsent},
      {"Garbled", std::nullopt},
      {"Folder", std::nullopt},
      {"Linked", std::nullopt},  // a link is not followed to another service's state
      {"../Running", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = registry.QueryState(c.name);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(FileServiceRegistryTest, MissingDirectoryIsAnError) {
  TempDir tmp;
  // The directory itself is missing, so pinning it fails and QueryState returns that error;
  // kAbsent is kept for a missing file in a directory that exists.
  const FileServiceRegistry registry(tmp.Join("none"));
  EXPECT_FALSE(registry.QueryState("Anything").has_value());
}

TEST(FileServiceRegistryTest, ReadsServiceFacts) {
  TempDir tmp;
  ASSERT_TRUE(
      WriteFile(tmp.Join("Agent.json"),
                R"({"pid": 4242, "binary_path": "\"/opt/corvane/corvane\" --service",)"
                R"( "start_name": "LocalSystem", "restart": "on-failure", "restart_sec": 60})"));
  ASSERT_TRUE(WriteFile(tmp.Join("Bare.json"), "{}"));
  // restart_sec is read into a uint32_t, so -1 must be refused, not wrapped to a huge delay.
  ASSERT_TRUE(WriteFile(tmp.Join("NegativeDelay.json"), R"({"restart_sec": -1})"));
  // The values here are acceptable; the unlisted key "user" alone makes strict parsing fail.
  ASSERT_TRUE(WriteFile(tmp.Join("Extra.json"), R"({"pid": 1, "binary_path": "", "start_name": "",)"
                                                R"( "user": "root"})"));
  ASSERT_TRUE(
      WriteFile(tmp.Join("Negative.json"), R"({"pid": -1, "binary_path": "", "start_name": ""})"));
  // 70 * 1024 blanks and the two braces make 71682 bytes, over the limit of 65536. Blanks are
  // legal JSON white space, so only the size separates this document from the accepted Bare one.
  ASSERT_TRUE(WriteFile(tmp.Join("Huge.json"), std::string(70 * 1024, ' ') + "{}"));
  ASSERT_TRUE(MakeSymlink(tmp.Join("Agent.json"), tmp.Join("Linked.json")));
  const FileServiceRegistry registry(tmp.path());

  auto agent = registry.QueryService("Agent");
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  EXPECT_EQ(agent->pid, 4242u);
  EXPECT_EQ(agent->binary_path, "\"/opt/corvane/corvane\" --service");
  EXPECT_EQ(agent->start_name, "LocalSystem");
  EXPECT_EQ(agent->restart, "on-failure");
  EXPECT_EQ(agent->restart_delay, base::Duration(60'000'000'000));
  auto bare = registry.QueryService("Bare");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->restart, "");
  EXPECT_EQ(bare->restart_delay, base::Duration());
  // Missing fails here, whereas QueryState would report it as absent: there are no facts to
  // return.
  for (const char* name :
       {"Missing", "NegativeDelay", "Extra", "Negative", "Huge", "Linked", "../Agent", ""}) {
    EXPECT_FALSE(registry.QueryService(name).has_value()) << name;
  }
}

// The service manager of this host (systemd or none) does not know a unit of this name.
TEST(SystemServiceRegistryTest, UnknownServiceIsAbsent) {
  auto registry = SystemServiceRegistry();
  auto got = registry->QueryState("corvane-test-no-such-service-7f3a9c");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, ServiceState::kAbsent);
  // The explicit length 8 keeps the zero byte and the text after it; without it the name would end
  // at "bad".
  EXPECT_FALSE(registry->QueryState(std::string("bad\0name", 8)).has_value());
  EXPECT_FALSE(registry->QueryService("corvane-test-no-such-service-7f3a9c").has_value());
}

}  // namespace
}  // namespace corvane::platform
