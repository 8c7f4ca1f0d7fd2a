// Standard streams on read(2)/write(2) of descriptors 0 and 1, the journal check on fstat(2) of
// descriptor 1 as systemd documents for JOURNAL_STREAM; the watchdog on alarm(2) with a
// SIGALRM handler that calls _exit, which is async-signal-safe.
#include "platform/standard_streams.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

bool StandardOutputIsJournal() {
  // systemd sets JOURNAL_STREAM to "<device>:<inode>" (both decimal) of the stream it connected to
  // standard output or error; a stream redirected since, or inherited by a child that redirected
  // its own, no longer matches.
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  const auto parse = [](std::string_view digits, uint64_t& number) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  };
  if (!parse(text.substr(0, colon), device) || !parse(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(1, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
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
