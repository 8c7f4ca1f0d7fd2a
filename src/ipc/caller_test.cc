#include "ipc/caller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/local_socket.h"
#include "platform/process_query.h"
#include "platform/test_support.h"

namespace corvane::ipc {
namespace {

using platform::testing::RunAs;
using platform::testing::RunAsOptions;
using platform::testing::TempDir;

constexpr std::string_view kSudoGroup = "S-1-22-2-27";

// Serves one connection from a forked child acting as `user`, and identifies it. The child stays
// connected until the server has identified it and closed the connection.
base::Result<Caller> IdentifyChild(std::string_view user, std::string_view group,
                                   const RunAsOptions& options = {}) {
  TempDir tmp;
  const std::string endpoint = tmp.Join("agent.sock");
  auto listener = platform::ListenLocal(endpoint, "");
  if (!listener) return base::Fail(listener.error());
  std::optional<base::Result<Caller>> identified;
  std::thread server([&] {
    auto connection = (*listener)->Accept();
    if (!connection) {
      identified = base::Fail(connection.error());
      return;
    }
    identified = IdentifyCaller(**connection);
    (void)(*connection)->Close();
  });
  auto code = RunAs(user, group, options, [&] {
    auto connection = platform::DialLocal(base::Context::Background(), endpoint);
    if (!connection) return 1;
    char buffer[16];
    for (;;) {
      auto n = (*connection)->Read(buffer);
      if (!n || *n == 0) return 0;
    }
  });
  if (!code || *code != 0) (*listener)->Close();  // the child never connected
  server.join();
  if (!code) return base::Fail(code.error());
  if (*code != 0) return base::Fail(base::Errorf("client exited with {}", *code));
  return std::move(*identified);
}

std::string TestProgram() {
  auto path = platform::OwnExecutablePath();
  return path ? *path : "";
}

TEST(IdentifyCallerTest, OrdinaryAccountIsUser) {
  auto caller = IdentifyChild("S-1-22-1-1000", "S-1-22-2-1000");
  ASSERT_TRUE(caller.has_value()) << caller.error().message();
  EXPECT_EQ(caller->role, RoleUser);
  EXPECT_EQ(caller->user_sid, "S-1-22-1-1000");
  EXPECT_NE(caller->pid, 0u);
  // The child is a fork of this test program; the server may read its image as root.
  EXPECT_EQ(caller->image, TestProgram());
  EXPECT_EQ(caller->integrity, platform::kIntegrityMedium);
  EXPECT_FALSE(caller->elevated);
}

TEST(IdentifyCallerTest, AdministratorsGroupMemberIsLimitedAdmin) {
  auto caller = IdentifyChild("S-1-22-1-1000", "S-1-22-2-1000",
                              {.groups = {std::string(kSudoGroup)}, .before = nullptr});
  ASSERT_TRUE(caller.has_value()) << caller.error().message();
  EXPECT_EQ(caller->role, RoleLimitedAdmin);
  EXPECT_EQ(caller->user_sid, "S-1-22-1-1000");
  EXPECT_FALSE(caller->elevated);
}

TEST(IdentifyCallerTest, ServiceAndAnonymousAccountsAreRefused) {
  for (const char* user : {"S-1-22-1-100", "S-1-22-1-65534"}) {
    auto caller = IdentifyChild(user, "S-1-22-2-65534");
    ASSERT_FALSE(caller.has_value()) << user;
    EXPECT_TRUE(caller.error().Is(errUntrustedCaller)) << user << ": " << caller.error().message();
  }
}

// Root is the system account when it runs as a daemon, and the administrator who logged in when
// it acts for one (sudo), as the login account of this test process says.
TEST(IdentifyCallerTest, Root) {
  auto caller = IdentifyChild("S-1-5-18", "S-1-5-32-544");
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
  const RunAsOptions sandboxes[] = {
      {.groups = {}, .before = platform::testing::EnterSeccompSandbox},
      {.groups = {std::string(kSudoGroup)}, .before = platform::testing::EnterSeccompSandbox},
  };
  for (const RunAsOptions& options : sandboxes) {
    auto caller = IdentifyChild("S-1-22-1-1000", "S-1-22-2-1000", options);
    ASSERT_FALSE(caller.has_value());
    EXPECT_TRUE(caller.error().Is(errUntrustedCaller)) << caller.error().message();
  }
  // Root in the same sandbox, too.
  auto root = IdentifyChild("S-1-5-18", "S-1-5-32-544",
                            {.groups = {}, .before = platform::testing::EnterSeccompSandbox});
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().Is(errUntrustedCaller)) << root.error().message();
}

TEST(IdentifyCallerTest, CallerInAnotherUserNamespaceIsRefused) {
  auto probe =
      RunAs("S-1-22-1-1000", "S-1-22-2-1000",
            {.groups = {}, .before = platform::testing::EnterNewUserNamespace}, [] { return 0; });
  if (!probe) GTEST_SKIP() << "this host lets no account create a user namespace";
  auto caller = IdentifyChild("S-1-22-1-1000", "S-1-22-2-1000",
                              {.groups = {}, .before = platform::testing::EnterNewUserNamespace});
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
