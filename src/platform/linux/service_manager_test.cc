/*
 * Plays the service manager's side of the notify protocol: a datagram receiver in a temporary
 * directory stands where systemd would listen, and the messages that arrive are compared byte for
 * byte. The guard on NOTIFY_SOCKET steers both functions under test, so it has to be in place
 * before they are called.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::DatagramReceiver;
using testing::TempDir;

// The notify socket is process-wide state: each test sets it and puts the old value back.
class NotifySocket {
 public:
  explicit NotifySocket(const char* value) {
    // The value is copied, since the pointer from getenv may not survive the setenv or unsetenv
    // that follows.
    if (const char* old = ::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocket() {
    if (old_) {
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  // No value means the variable was unset, which the destructor restores by unsetting it; an empty
  // string would be put back as an empty string.
  std::optional<std::string> old_;
};

TEST(ServiceManagerTest, RunningAsServiceFollowsTheNotifySocket) {
  {
    // The blocks end one guard before the next begins, so each saves and restores the outer value.
    NotifySocket unset(nullptr);
    EXPECT_EQ(RunningAsService(), false);
  }
  {
    NotifySocket empty("");
    EXPECT_EQ(RunningAsService(), false);
  }
  NotifySocket set("/run/systemd/notify");
  EXPECT_EQ(RunningAsService(), true);
}

TEST(ServiceManagerTest, ReportsTravelAsNotifyMessages) {
  TempDir tmp;
  auto manager_end = DatagramReceiver::Bind(tmp.Join("notify"));
  ASSERT_TRUE(manager_end.has_value()) << manager_end.error().message();
  // Declared after the receiver and so destroyed before it: the variable stops naming the socket
  // before the receiver goes away.
  NotifySocket set(manager_end->path().c_str());
  auto manager = SystemServiceManager();

  struct Case {
    ServiceStatus status;
    std::string message;
  };
  const Case cases[] = {
      {{.phase = ServicePhase::kStartPending,
        .check_point = 0,
        .wait_hint = base::Duration(30'000'000'000),
        .exit_code = 0},
       "EXTEND_TIMEOUT_USEC=30000000\nSTATUS=starting (check point 0)"},
      {{.phase = ServicePhase::kStartPending,
        .check_point = 3,
        .wait_hint = base::Duration(30'000'000'000),
        .exit_code = 0},
       "EXTEND_TIMEOUT_USEC=30000000\nSTATUS=starting (check point 3)"},
      {{.phase = ServicePhase::kRunning, .check_point = 0, .wait_hint = {}, .exit_code = 0},
       "READY=1\nSTATUS=running"},
      {{.phase = ServicePhase::kStopPending, .check_point = 0, .wait_hint = {}, .exit_code = 0},
       "STOPPING=1\nSTATUS=stopping"},
      {{.phase = ServicePhase::kStopped, .check_point = 0, .wait_hint = {}, .exit_code = 1},
       "STATUS=stopped (exit code 1)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(manager->Report(c.status));
    auto got = manager_end->Receive(5000);
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.message;
    EXPECT_EQ(**got, c.message);
  }
}

TEST(ServiceManagerTest, ReportToAVanishedManagerFails) {
  TempDir tmp;
  // Nothing is bound at this path, so the send itself fails. That differs from an unset variable,
  // where sd_notify returns zero and the report succeeds.
  NotifySocket set(tmp.Join("gone").c_str());
  EXPECT_FALSE(SystemServiceManager()->Report({}));
}

}  // namespace
}  // namespace corvane::platform
