/*
 * Runs verifyParent against made-up process tables and checks which error it reports, or which
 * Parent it returns. Each case writes the broker's own process and, if there is one, the launching
 * app into a fresh temporary directory, which is then read as the process table. Since the first
 * failing check decides the message, the expected text also pins the order of the checks.
 */
#include "broker/parent.h"

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "platform/test_support.h"

namespace corvane::broker {
namespace {

using platform::testing::FakeProcess;

constexpr uint32_t kApp = 4242;
const std::string kDir = "/opt/Corvane Agent";
// Built with the same ExecutableFileName call as in verifyParent, so the name matches on the
// platform the test runs on.
const std::string kApp_ = kDir + "/" + platform::ExecutableFileName(kAppImageName);

TEST(VerifyParentTest, Checks) {
  // The broker: root through sudo from account 1000 in session 7.
  const FakeProcess broker{.uid = 0, .login_uid = 1000, .session = 7, .image = kDir + "/corvane"};
  const FakeProcess app{.uid = 1000, .login_uid = 1000, .session = 7, .image = kApp_};
  // The account compared is the app's uid, not its login uid: an app with uid 1001 and login uid
  // 1000 is still refused. Root without a login uid counts as root itself, so it fails on the
  // account against an app of uid 1000 and reaches the logon check only against an app of root. A
  // differing session is caught by the logon check, so the desktop session message has no case.
  const struct {
    const char* name;
    FakeProcess self;
    std::optional<FakeProcess> app;  // none: no such process
    std::string error;               // empty: accepted
  } cases[] = {
      {"sudo from the app's account", broker, app, ""},
      {"path in other letter case", broker,
       FakeProcess{.uid = 1000, .login_uid = 1000, .session = 7,
                   .image = "/OPT/corvane agent/corvane.agent.ui"},
       ""},
      {"path not clean", broker,
       FakeProcess{.uid = 1000, .login_uid = 1000, .session = 7,
                   .image = kDir + "/bin/../" + platform::ExecutableFileName(kAppImageName)},
       ""},
      {"app missing", broker, std::nullopt, "launching app is not available"},
      {"app elsewhere", broker,
       FakeProcess{.uid = 1000, .login_uid = 1000, .session = 7,
                   .image = "/tmp/" + platform::ExecutableFileName(kAppImageName)},
       "the broker may only be started by the installed Corvane Agent app"},
      {"other program beside the broker", broker,
       FakeProcess{.uid = 1000, .login_uid = 1000, .session = 7, .image = kDir + "/corvane"},
       "the broker may only be started by the installed Corvane Agent app"},
      {"app of another account", broker,
       FakeProcess{.uid = 1001, .login_uid = 1001, .session = 7, .image = kApp_},
       "the launching app belongs to another account"},
      {"broker run as another administrator", broker,
       FakeProcess{.uid = 1001, .login_uid = 1000, .session = 7, .image = kApp_},
       "the launching app belongs to another account"},
      {"root without a logon, app of an account",
       FakeProcess{.uid = 0, .login_uid = std::nullopt, .session = 7, .image = kDir + "/corvane"},
       app, "the launching app belongs to another account"},
      {"root without a logon, app of root",
       FakeProcess{.uid = 0, .login_uid = std::nullopt, .session = 7, .image = kDir + "/corvane"},
       FakeProcess{.uid = 0, .login_uid = std::nullopt, .session = 7, .image = kApp_},
       "this elevation is not linked to an interactive logon"},
      {"app in another logon session", broker,
       FakeProcess{.uid = 1000, .login_uid = 1000, .session = 8, .image = kApp_},
       "the launching app belongs to another logon session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir root;
    std::vector<std::pair<uint32_t, FakeProcess>> others;
    // Without an entry for kApp, opening the process fails, which is the first check.
    if (c.app) others.emplace_back(kApp, *c.app);
    ASSERT_TRUE(platform::testing::MakeProcessTable(root.path(), c.self, others));
    auto parent = verifyParent(kApp, platform::ProcessTable::At(root.path()));
    if (c.error.empty()) {
      ASSERT_TRUE(parent) << parent.error().message();
      EXPECT_EQ(parent->pid, kApp);
      // The SID ends in 1000, the account that ran sudo, although the broker itself runs as uid 0.
      EXPECT_EQ(parent->userSID, "S-1-22-1-1000");
      EXPECT_EQ(parent->logon, 7u);
    } else {
      // Fatal, because error() is read next; it also ends the test, so later cases do not run.
      ASSERT_FALSE(parent);
      EXPECT_EQ(parent.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::broker
