/*
 * Exercises the start-up steps that touch the host, each against a temporary directory: finding
 * the default data directory, taking over the legacy state, checking the restart rule and
 * collecting DNS resolvers. Plain files stand for the installed services, so a case sets up the
 * registry by writing a file and then hands the directory to FileServiceRegistry. Most tests are
 * tables whose null error text means success. Expected messages are compared in full, so a change
 * of wording in the code under test has to be made here too.
 */
#include "daemon/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dns01/lookup.h"
#include "platform/test_support.h"

namespace corvane::daemon {
namespace {

using platform::testing::MakeDirectory;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// A file that cannot be opened gives empty text, so a missing file shows up as a failed comparison
// with the expected JSON.
std::string Content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The given root is cleaned before the folder name is joined: "/var//lib/../lib" becomes
// "/var/lib", and "/" gives "/CorvaneAgent" without a doubled slash. Empty, "." and "var/lib" are
// not absolute and must be refused.
TEST(DefaultDataTest, Paths) {
  struct Case {
    const char* program_data;
    const char* path;  // null: error
  };
  const Case cases[] = {
      {"/var/lib", "/var/lib/CorvaneAgent"},
      {"/var/lib/", "/var/lib/CorvaneAgent"},
      {"/var//lib/../lib", "/var/lib/CorvaneAgent"},
      {"/", "/CorvaneAgent"},
      {"", nullptr},
      {".", nullptr},
      {"var/lib", nullptr},
  };
  for (const Case& c : cases) {
    auto path = DefaultData(c.program_data);
    if (c.path == nullptr) {
      ASSERT_FALSE(path.has_value()) << c.program_data;
      EXPECT_EQ(path.error().message(), "Windows ProgramData location is invalid");
    } else {
      ASSERT_TRUE(path.has_value()) << c.program_data;
      EXPECT_EQ(*path, c.path);
    }
  }
  // Without an argument the host's own root applies, which has to be /var/lib where this test
  // runs.
  EXPECT_EQ(DefaultData(), "/var/lib/CorvaneAgent");
}

// Data moves only when the data path, once cleaned, is the default folder, no config.json is there
// yet, a legacy directory exists and the legacy service is not running. Each row after the two
// migrating ones breaks one of these conditions, and only the running service counts as an error.
TEST(MigrateLegacyStateTest, Table) {
  enum class Legacy { kNone, kTree };
  struct Case {
    const char* name;
    Legacy legacy;
    const char* data;            // relative to the application data folder
    bool config_present;         // the data directory already holds config.json
    const char* legacy_service;  // null: not installed
    const char* error;           // null: success
    bool migrated;
  };
  const Case cases[] = {
      {"DefaultPathMigrates", Legacy::kTree, "CorvaneAgent", false, nullptr, nullptr, true},
      {"CleanedDefaultPathMigrates", Legacy::kTree, "./CorvaneAgent/", false, "stopped", nullptr,
       true},
      {"OtherPathNeverMigrates", Legacy::kTree, "Elsewhere", false, nullptr, nullptr, false},
      {"OtherCaseIsAnotherPathHere", Legacy::kTree, "corvaneagent", false, nullptr, nullptr, false},
      {"ExistingConfigNeverMigratedAgain", Legacy::kTree, "CorvaneAgent", true, "running", nullptr,
       false},
      {"LegacyServiceRunning", Legacy::kTree, "CorvaneAgent", false, "running",
       "stop the CorvaneAgentV2 service before migrating its data", false},
      {"NoLegacyDirectory", Legacy::kNone, "CorvaneAgent", false, "running", nullptr, false},
  };
  // Every row gets its own temporary tree, so nothing migrated by one row can satisfy or block the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.Join("ProgramData");
    ASSERT_TRUE(MakeDirectory(root));
    const std::string services_dir = tmp.Join("services");
    ASSERT_TRUE(MakeDirectory(services_dir));
    // The registry file carries the service's name and holds its state as plain text. Without the
    // file the service counts as not installed, which does not hinder the migration.
    if (c.legacy_service != nullptr) {
      ASSERT_TRUE(WriteFile(services_dir + "/CorvaneAgentV2", c.legacy_service));
    }
    if (c.legacy == Legacy::kTree) {
      ASSERT_TRUE(MakeDirectory(root + "/CorvaneAgentV2"));
      // The legacy and current files differ in content, so the check at the end can tell which of
      // them ended up in the default folder.
      ASSERT_TRUE(WriteFile(root + "/CorvaneAgentV2/config.json", R"({"legacy":true})"));
    }
    // Joined as plain text on purpose: "./CorvaneAgent/" reaches the function uncleaned and must
    // still be recognised as the default path.
    const std::string data = root + "/" + c.data;
    if (c.config_present) {
      ASSERT_TRUE(MakeDirectory(data));
      ASSERT_TRUE(WriteFile(data + "/config.json", R"({"current":true})"));
    }
    const platform::FileServiceRegistry services(services_dir);

    auto migrated = migrateLegacyState(data, services, root);
    if (c.error != nullptr) {
      ASSERT_FALSE(migrated.has_value());
      EXPECT_EQ(migrated.error().message(), c.error);
    } else {
      ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
    }
    // The default folder is examined in every row, even when the data path is another one, because
    // a wrong migration would show up there.
    const std::string config = root + "/CorvaneAgent/config.json";
    if (c.migrated) {
      EXPECT_EQ(Content(config), R"({"legacy":true})");
    } else if (c.config_present && std::string(c.data) == "CorvaneAgent") {
      EXPECT_EQ(Content(config), R"({"current":true})");
    } else {
      // This also covers the running legacy service: the refusal must come before config.json
      // appears in the default folder.
      EXPECT_FALSE(std::filesystem::exists(config));
    }
  }
}

// A relative application data folder gives no default path to compare with, so the call must
// succeed instead of failing the start. The registry directory is never created.
TEST(MigrateLegacyStateTest, InvalidApplicationDataFolderLeavesEverythingAlone) {
  TempDir tmp;
  const platform::FileServiceRegistry services(tmp.Join("no-registry"));
  EXPECT_TRUE(migrateLegacyState("CorvaneAgent", services, "relative").has_value());
}

// The check compares the installed restart rule with on-failure after 60 seconds and reports both
// sides. Delays are printed in minutes and seconds, so 100 becomes 1m40s. A missing rule reads as
// "never" after 0s, whereas an explicit "no" is quoted as it stands.
TEST(ConfigureRecoveryTest, Table) {
  struct Case {
    const char* name;
    const char* facts;  // null: service not installed
    const char* error;  // null: success
  };
  const Case cases[] = {
      {"AsInstalled", R"({"restart":"on-failure","restart_sec":60})", nullptr},
      {"NeverRestarts", R"({"restart":"no","restart_sec":60})",
       "service CorvaneAgent restarts no after 1m0s; want on-failure after 1m0s"},
      {"NothingSet", "{}",
       "service CorvaneAgent restarts never after 0s; want on-failure after 1m0s"},
      {"OtherDelay", R"({"restart":"on-failure","restart_sec":100})",
       "service CorvaneAgent restarts on-failure after 1m40s; want on-failure after 1m0s"},
      {"AlwaysIsNotTheRule", R"({"restart":"always","restart_sec":60})",
       "service CorvaneAgent restarts always after 1m0s; want on-failure after 1m0s"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    if (c.facts != nullptr) {
      // The facts are looked up under the service's name with ".json" added, unlike the bare state
      // file of the migration test.
      ASSERT_TRUE(WriteFile(tmp.Join("CorvaneAgent.json"), c.facts));
    }
    const platform::FileServiceRegistry services(tmp.path());
    auto checked = configureRecovery(services);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }
  // A service missing from the registry is a failure as well, here checked without its text.
  TempDir empty;
  EXPECT_FALSE(configureRecovery(platform::FileServiceRegistry(empty.path())).has_value());
}

// The public resolvers come first and the device's follow in file order. Each bare address gains
// port 53, and an IPv6 address is put in brackets so that its colons stay apart from the port's.
TEST(ResolversTest, PublicThenDevice) {
  TempDir tmp;
  const std::string conf = tmp.Join("resolv.conf");
  ASSERT_TRUE(WriteFile(conf, "nameserver 192.0.2.53\nnameserver 2001:db8::53\n"));
  std::vector<std::string> want = dns01::PublicResolvers();
  want.push_back("192.0.2.53:53");
  want.push_back("[2001:db8::53]:53");
  EXPECT_EQ(Resolvers(base::log::Logger(), conf), want);
}

// Records the messages it is given.
class Messages final : public base::log::Handler {
 public:
  // The vector is borrowed and must outlive every logger built on this handler.
  explicit Messages(std::vector<std::string>* out) : out_(out) {}
  // Accepts every level, so the test does not depend on the level at which the message is logged.
  bool Enabled(base::log::Level) const override { return true; }
  base::Status Handle(const base::log::Record& record) override {
    out_->push_back(record.message);
    return base::Status();
  }
  // There is no derived form of this recorder; the test relies on Resolvers logging straight
  // through the logger it is given.
  std::shared_ptr<Handler> WithAttrs(std::vector<base::log::Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }

 private:
  std::vector<std::string>* out_;
};

TEST(ResolversTest, UnreadableDeviceConfigurationUsesPublicAlone) {
  TempDir tmp;
  const std::string unreadable = tmp.Join("resolv.conf");
  ASSERT_TRUE(MakeDirectory(unreadable));  // a directory where the file should be
  // Two kinds of failure, a path that cannot be read as a file and one that does not exist, must
  // end the same way.
  for (const std::string& conf : {unreadable, tmp.Join("missing")}) {
    std::vector<std::string> messages;
    EXPECT_EQ(Resolvers(base::log::Logger(std::make_shared<Messages>(&messages)), conf),
              dns01::PublicResolvers());
    // The whole list is compared, so the message has to appear exactly once per call.
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Device DNS configuration unavailable for preliminary ACME lookups"});
  }
}

}  // namespace
}  // namespace corvane::daemon
