// Standard input on a descriptor. The hidden read waits in poll beside an eventfd that the
// context's end signals, so the terminal's mode is put back by this thread whatever ends the read.
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/linux/console_internal.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

class Input final : public StandardInput {
 public:
  explicit Input(int fd) : fd_(fd) {}

  base::Result<size_t> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(host::SysError("read", "standard input", errno));
    }
  }

  bool IsConsole() const override {
    termios mode{};
    return ::isatty(fd_) == 1 && ::tcgetattr(fd_, &mode) == 0;
  }

  base::Status ReadHiddenLine(const base::Context& ctx, size_t limit,
                              base::SecretBuffer& line) override {
    line.Clear();
    termios saved{};
    if (::tcgetattr(fd_, &saved) != 0) return base::Fail(host::SysError("tcgetattr", "", errno));
    // Shared with the cancel callback, which may run on another thread while this returns.
    auto wake = std::make_shared<host::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake->valid()) return base::Fail(host::SysError("eventfd", "", errno));

    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSANOW keeps what was typed ahead of the prompt.
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
      return base::Fail(host::SysError("tcsetattr", "", errno));
    }
    struct RestoreMode {
      int fd;
      const termios& mode;
      ~RestoreMode() { (void)::tcsetattr(fd, TCSANOW, &mode); }
    } restore{fd_, saved};
    const base::CancelRegistration on_cancel = ctx.OnCancel([wake] {
      const uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
    });

    for (;;) {
      pollfd waits[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                         {.fd = wake->get(), .events = POLLIN, .revents = 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(host::SysError("poll", "", errno));
      }
      if (waits[1].revents != 0) return ctx.Err();
      uint8_t byte = 0;
      const ssize_t n = ::read(fd_, &byte, 1);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(host::SysError("read", "console", errno));
      }
      if (n == 0 || byte == '\n') return base::Ok();
      if (line.size() <= limit) line.Append(std::span<const uint8_t>(&byte, 1));
      byte = 0;
    }
  }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<StandardInput> host::DescriptorInput(int fd) { return std::make_unique<Input>(fd); }

std::unique_ptr<StandardInput> ProcessStandardInput() { return host::DescriptorInput(0); }

}  // namespace corvane::platform
