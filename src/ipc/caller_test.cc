#include "ipc/caller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "ipc/server_test_util.h"
#include "platform/host_path.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane::ipc {
namespace {

using platform::testing::ProgramAsOptions;

constexpr std::string_view kSudoGroup = "S-1-22-2-27";

// How a served endpoint identifies the caller of one call made by the corvane-test-call program,
// started as `user`. The program stays connected until it is answered, so the server always
// sees it running.
base::Result<Caller> IdentifyProgram(std::string_view user, std::string_view group,
                                     const ProgramAsOptions& options = {}) {
  std::mutex mu;
  std::optional<base::Result<Caller>> identified;
  testing::TestServer server(testing::EchoCommand, testing::Options([&](ServeOptions& o) {
                               o.Identify = [&](platform::Connection& connection) {
                                 base::Result<Caller> caller = IdentifyCaller(connection);
                                 std::lock_guard lock(mu);
                                 identified = caller;
                                 return caller;
                               };
                             }));
  auto call = server.CallAs(user, group, options, "status");
  if (!call) return base::Fail(call.error());
  (void)server.Stop();
  std::lock_guard lock(mu);
  if (!identified) {
    return base::Fail(base::Errorf("no caller identified; the program said {}", call->output));
  }
  return std::move(*identified);
}

TEST(IdentifyCallerTest, OrdinaryAccountIsUser) {
  auto caller = IdentifyProgram("S-1-22-1-1000", "S-1-22-2-1000");
  ASSERT_TRUE(caller.has_value()) << caller.error().message();
  EXPECT_EQ(caller->role, RoleUser);
  EXPECT_EQ(caller->user_sid, "S-1-22-1-1000");
  EXPECT_NE(caller->pid, 0u);
  // The server reads the caller's image as root: the program, run from its copy for the account.
  EXPECT_EQ(platform::PathBaseName(caller->image),
            platform::PathBaseName(corvane::testing::BuiltProgram(CORVANE_TEST_CALL_PROGRAM)));
  EXPECT_EQ(caller->integrity, platform::kIntegrityMedium);
  EXPECT_FALSE(caller->elevated);
}

TEST(IdentifyCallerTest, AdministratorsGroupMemberIsLimitedAdmin) {
  auto caller =
      IdentifyProgram("S-1-22-1-1000", "S-1-22-2-1000", {.groups = {std::string(kSudoGroup)}});
  ASSERT_TRUE(caller.has_value()) << caller.error().message();
  EXPECT_EQ(caller->role, RoleLimitedAdmin);
  EXPECT_EQ(caller->user_sid, "S-1-22-1-1000");
  EXPECT_FALSE(caller->elevated);
}

// The server closes their connections as it accepts them, from the account the connection
// recorded, so they are refused before anything is identified (roles_test has the rule itself).
TEST(IdentifyCallerTest, ServiceAndAnonymousAccountsAreRefused) {
  for (const char* user : {"S-1-22-1-100", "S-1-22-1-65534"}) {
    auto caller = IdentifyProgram(user, "S-1-22-2-65534");
    ASSERT_FALSE(caller.has_value()) << user;
    const std::string message = caller.error().message();
    EXPECT_TRUE(
        message.starts_with("no caller identified; the program said error: local agent "
                            "unavailable or identity verification failed"))
        << user << ": " << message;
  }
}

// Root is the system account when it runs as a daemon, and the administrator who logged in when
// it acts for one (sudo), as the login account of this test process says.
TEST(IdentifyCallerTest, Root) {
  auto caller = IdentifyProgram("S-1-5-18", "S-1-5-32-544");
  ASSERT_TRUE(caller.has_value()) << caller.error().message();
  EXPECT_TRUE(caller->elevated);
  EXPECT_EQ(caller->integrity, platform::kIntegrityHigh);
  const std::optional<uint32_t> login = platform::testing::LoginUid();
  if (login && *login >= 1000 && *login != 65534) {
    EXPECT_EQ(caller->role, RoleAdmin);
    EXPECT_EQ(caller->user_sid, fmt::format("S-1-22-1-{}", *login));
  } else {
    EXPECT_EQ(caller->role, RoleSystem);
    EXPECT_EQ(caller->user_sid, "S-1-5-18");
  }
}

TEST(IdentifyCallerTest, SandboxedCallersAreRefused) {
  const ProgramAsOptions sandboxes[] = {
      {.groups = {}, .seccomp_sandbox = true},
      {.groups = {std::string(kSudoGroup)}, .seccomp_sandbox = true},
  };
  for (const ProgramAsOptions& options : sandboxes) {
    auto caller = IdentifyProgram("S-1-22-1-1000", "S-1-22-2-1000", options);
    ASSERT_FALSE(caller.has_value());
    EXPECT_TRUE(caller.error().Is(errUntrustedCaller)) << caller.error().message();
  }
  // Root in the same sandbox, too.
  auto root = IdentifyProgram("S-1-5-18", "S-1-5-32-544", {.groups = {}, .seccomp_sandbox = true});
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().Is(errUntrustedCaller)) << root.error().message();
}

TEST(IdentifyCallerTest, CallerInAnotherUserNamespaceIsRefused) {
  const ProgramAsOptions in_namespace{.groups = {}, .new_user_namespace = true};
  auto probe = platform::testing::RunProgramAs(
      "S-1-22-1-1000", "S-1-22-2-1000", in_namespace,
      {corvane::testing::BuiltProgram(CORVANE_TEST_CALL_PROGRAM), "--help"});
  if (!probe) GTEST_SKIP() << "this host lets no account create a user namespace";
  auto caller = IdentifyProgram("S-1-22-1-1000", "S-1-22-2-1000", in_namespace);
  ASSERT_FALSE(caller.has_value());
  EXPECT_TRUE(caller.error().Is(errUntrustedCaller)) << caller.error().message();
}

// A wrapper that does not hand over the host connection cannot be identified.
TEST(IdentifyCallerTest, ConnectionWithoutHostIdentity) {
  class Plain : public platform::Connection {
   public:
    base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
    base::Status Write(std::string_view) override { return base::Ok(); }
    void SetReadDeadline(platform::IoDeadline) override {}
    void SetWriteDeadline(platform::IoDeadline) override {}
    base::Status Close() override { return base::Ok(); }
  } plain;
  auto caller = IdentifyCaller(plain);
  ASSERT_FALSE(caller.has_value());
  EXPECT_EQ(caller.error().message(), "pipe caller identity unavailable");
}

TEST(CallerFromTokenTest, CopiesTheToken) {
  platform::CallerToken token{.user_sid = "S-1-22-1-1000",
                              .groups = {{"S-1-5-32-544", 0x7}},
                              .integrity = platform::kIntegrityHigh,
                              .app_container = false,
                              .restricted = false,
                              .elevated = true,
                              .logon_session = 0x1'0000'0002};
  auto caller = callerFromToken(token);
  ASSERT_TRUE(caller.has_value()) << caller.error().message();
  EXPECT_EQ(caller->role, RoleAdmin);
  EXPECT_EQ(caller->user_sid, "S-1-22-1-1000");
  EXPECT_EQ(caller->integrity, platform::kIntegrityHigh);
  EXPECT_TRUE(caller->elevated);
  EXPECT_EQ(caller->logon_session, 0x1'0000'0002u);
  EXPECT_EQ(caller->pid, 0u);
  EXPECT_EQ(caller->image, "");

  token.app_container = true;
  auto refused = callerFromToken(token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(errUntrustedCaller));
}

}  // namespace
}  // namespace corvane::ipc
