// The prompt goes to /dev/tty, the controlling terminal, rather than to standard input and
// output, which the broker's launcher may have redirected.
#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/host.h"
#include "platform/linux/terminal_prompt_internal.h"

namespace corvane::platform {
namespace host {

std::optional<std::string> AskOn(int in, int out, std::string_view text, size_t limit) {
  while (!text.empty()) {
    const ssize_t n = ::write(out, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(n));
  }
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

std::optional<std::string> AskTerminal(std::string_view text, size_t limit) {
  const host::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) return std::nullopt;
  return host::AskOn(tty.get(), tty.get(), text, limit);
}

}  // namespace corvane::platform
