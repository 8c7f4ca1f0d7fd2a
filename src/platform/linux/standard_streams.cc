// Standard streams on read(2)/write(2) of descriptors 0 and 1; the watchdog on alarm(2) with a
// SIGALRM handler that calls _exit, which is async-signal-safe.
#include "platform/standard_streams.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

std::atomic<int> watchdog_code{1};

void OnAlarm(int) { ::_exit(watchdog_code.load()); }

}  // namespace

base::Result<size_t> ReadStandardInput(std::span<uint8_t> buffer) {
  while (true) {
    const ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(host::SysError("read", "standard input", errno));
  }
}

base::Result<size_t> WriteStandardOutput(std::span<const uint8_t> bytes) {
  while (true) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(host::SysError("write", "standard output", errno));
  }
}

void ArmExitWatchdog(unsigned seconds, int exit_code) {
  watchdog_code.store(exit_code);
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(seconds);
}

void DisarmExitWatchdog() { ::alarm(0); }

}  // namespace corvane::platform
