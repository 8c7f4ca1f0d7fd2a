#include "platform/event_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

using host::SysError;
using host::UniqueFd;

class SyslogEventLog final : public EventLog {
 public:
  SyslogEventLog(UniqueFd fd, std::string source)
      : fd_(std::move(fd)), source_(std::move(source)) {}

  base::Status Report(std::string_view text) override {
    // The process ID is read per event: a forked child must not write under its parent's.
    std::string datagram = fmt::format("<27>{}[{}]: ", source_, ::getpid());
    // The event's line feeds and tabs are its writer's (who shows every outside text in it as
    // visible text, line breaks escaped); anything else the journal would keep only as binary
    // data, or a terminal showing the journal would obey, is written as an escape.
    base::AppendVisible(datagram, text, {.line_breaks = true});
    ssize_t sent;
    do {
      sent = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return base::Fail(SysError("report event to", "the system log", errno));
    return base::Ok();
  }

 private:
  const UniqueFd fd_;
  const std::string source_;
};

}  // namespace

std::string_view EventLineBreak() { return "\n"; }

base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source,
                                                     std::string_view socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path) ||
      socket_path.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("system log socket {}: invalid path", socket_path));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(SysError("socket for", socket_path, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::Fail(SysError("connect", socket_path, errno));
  }
  return std::make_unique<SyslogEventLog>(std::move(fd), std::string(source));
}

}  // namespace corvane::platform
