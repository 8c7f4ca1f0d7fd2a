// The poller as poll(2) over the watched sockets and an eventfd that Wake signals. The sets are
// small (a few hundred sockets at most), so the array is rebuilt on every wait.
#include "platform/connection_poller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "platform/linux/host.h"
#include "platform/linux/local_socket_internal.h"

namespace corvane::platform {
namespace {

int PollTimeout(IoDeadline deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

struct ConnectionPoller::Impl {
  host::UniqueFd wake;
  std::vector<pollfd> fds;  // reused between waits; only the waiting thread touches it
};

ConnectionPoller::ConnectionPoller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectionPoller::~ConnectionPoller() = default;

base::Result<std::unique_ptr<ConnectionPoller>> ConnectionPoller::Create() {
  auto impl = std::make_unique<Impl>();
  impl->wake = host::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) return base::Fail(host::SysError("poller", "", errno));
  return std::make_unique<ConnectionPoller>(std::move(impl));
}

PollTarget ConnectionPoller::Target(const LocalConnection& connection) {
  return PollTarget{.value = host::SocketFd(connection)};
}

PollTarget ConnectionPoller::Target(const LocalListener& listener) {
  return PollTarget{.value = host::SocketFd(listener)};
}

base::Status ConnectionPoller::Wait(std::span<PollWatch> watches, IoDeadline deadline) {
  std::vector<pollfd>& fds = impl_->fds;
  fds.clear();
  fds.push_back({.fd = impl_->wake.get(), .events = POLLIN, .revents = 0});
  for (PollWatch& w : watches) {
    w.ready = false;
    // POLLHUP, POLLERR and POLLNVAL are reported whatever is asked for.
    const short events = w.interest == PollInterest::kReadable ? POLLIN : POLLRDHUP;
    fds.push_back({.fd = static_cast<int>(w.target.value), .events = events, .revents = 0});
  }
  for (;;) {
    const int rc = ::poll(fds.data(), fds.size(), PollTimeout(deadline));
    if (rc >= 0) break;
    if (errno != EINTR) return base::Fail(host::SysError("poll", "", errno));
  }
  if (fds[0].revents != 0) {
    uint64_t count = 0;
    // Draining the counter re-arms the wake; it cannot fail on a readable eventfd.
    [[maybe_unused]] const ssize_t n = ::read(impl_->wake.get(), &count, sizeof count);
  }
  for (size_t i = 0; i < watches.size(); i++) watches[i].ready = fds[i + 1].revents != 0;
  return base::Ok();
}

void ConnectionPoller::Wake() {
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflowing the counter, which Wait drains.
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace corvane::platform
