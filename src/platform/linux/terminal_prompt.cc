// The prompt goes to /dev/tty, the controlling terminal, rather than to standard input and
// output, which the broker's launcher may have redirected.
#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/host.h"
#include "platform/linux/terminal_prompt_internal.h"

namespace corvane::platform {
namespace host {
namespace {

bool WriteText(int out, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(out, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether a line (or the end of input) is waiting to be read on `in` now.
bool InputWaiting(int in) {
  pollfd p{.fd = in, .events = POLLIN, .revents = 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

std::optional<std::string> AskOn(int in, int out, std::string_view text, size_t limit) {
  // A line queued before the question, by another program that can write to this terminal or by
  // typing ahead, was not typed in answer to it. The check and the discard are separate steps:
  // input arriving between them is discarded as well, and the question is asked.
  const bool waiting = InputWaiting(in);
  if (::tcflush(in, TCIFLUSH) != 0)
    return std::nullopt;  // not a terminal: nothing can be discarded
  if (waiting) {
    (void)WriteText(out, kTypedAheadNotice);
    return std::nullopt;
  }
  if (!WriteText(out, text)) return std::nullopt;
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < limit) line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace host

std::optional<std::string> AskTerminal(std::string_view text, size_t limit,
                                       std::string_view device) {
  const std::string path = device.empty() ? std::string("/dev/tty") : std::string(device);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Opened without waiting, so that a FIFO named as the device cannot block the open.
  const host::UniqueFd tty(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!tty.valid() || ::isatty(tty.get()) != 1) return std::nullopt;
  const int flags = ::fcntl(tty.get(), F_GETFL);
  if (flags < 0 || ::fcntl(tty.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return host::AskOn(tty.get(), tty.get(), text, limit);
}

}  // namespace corvane::platform
