// Local endpoints as Unix domain stream sockets. Every socket is non-blocking and waits in poll, so
// deadlines and Close from another thread work without signals.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/linux/host.h"
#include "platform/linux/local_socket_internal.h"
#include "platform/local_endpoint.h"
#include "platform/process_query.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kSocketRoot = "/run";
constexpr std::string_view kSocketDirectory = "CorvaneAgent";
constexpr size_t kMaxPipeName = 200;
// How long a dial waits before trying a full listener queue again.
constexpr base::Duration kBusyRetry{5'000'000};

using SteadyClock = std::chrono::steady_clock;

base::Error InvalidEndpoint() { return base::Error("invalid pipe endpoint"); }

// A failed dial, with the identity callers tell its causes apart by.
base::Error DialError(std::string_view path, int err) {
  base::Error e = host::SysError("dial", path, err);
  if (err == EACCES || err == EPERM) return e.WithIdentity(kErrAccessDenied);
  if (err == ECONNREFUSED) return e.WithIdentity(kErrNotListening);
  return e;
}

int64_t EncodeDeadline(IoDeadline deadline) {
  if (!deadline) return 0;
  // 0 is kept for "none"; a deadline at the clock's epoch is long past anyway.
  return std::max<int64_t>(1, deadline->time_since_epoch().count());
}

// Milliseconds poll may wait before `deadline` (encoded); -1 for none, 0 once it has passed.
int PollTimeout(int64_t deadline) {
  if (deadline == 0) return -1;
  const auto left = SteadyClock::time_point(SteadyClock::duration(deadline)) - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

// Waits until `fd` is ready for `events`; kErrTimeout when the deadline passes first.
base::Status WaitReady(int fd, short events, int64_t deadline) {
  for (;;) {
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) return base::Fail(kErrTimeout);
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return base::Ok();
    if (rc < 0 && errno != EINTR) return base::Fail(host::SysError("poll", "", errno));
  }
}

// The socket path through the pinned parent directory, which both keeps the name from being
// resolved again and lifts the 108-byte limit of socket addresses on the full path.
base::Result<sockaddr_un> AddressAt(int dir_fd, std::string_view name, std::string_view path) {
  const std::string via = host::ProcFdPath(dir_fd) + "/" + std::string(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (via.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("pipe endpoint {}: name too long", path));
  }
  std::memcpy(addr.sun_path, via.data(), via.size());
  return addr;
}

struct SplitPath {
  std::string dir;
  std::string name;
};

base::Result<SplitPath> SplitEndpoint(std::string_view endpoint) {
  auto path = LocalEndpointPath(endpoint);
  if (!path) return base::Fail(path.error());
  SplitPath split{PathDirName(*path), std::string(PathBaseName(*path))};
  if (!BareName(split.name)) return base::Fail(InvalidEndpoint());
  return split;
}

// The parent of the default socket directory exists on every host; the directory itself is
// created on first use, owned by the running account and open for others to search.
base::Result<PinnedDirectory> DefaultSocketDirectory() {
  auto run = pinDirectories(kSocketRoot);
  if (!run) return base::Fail(run.error());
  const std::string name(kSocketDirectory);
  if (::mkdirat(host::DirFd(*run), name.c_str(), 0755) == 0) {
    // The umask may have narrowed the mode; clients must be able to reach the socket.
    if (::fchmodat(host::DirFd(*run), name.c_str(), 0755, 0) != 0) {
      return base::Fail(host::SysError("chmod", run->FilePath(name), errno));
    }
  } else if (errno != EEXIST) {
    return base::Fail(host::SysError("mkdir", run->FilePath(name), errno));
  }
  return PinChild(*run, name);
}

// The parent of a socket must be safe against anyone planting or replacing the endpoint: a
// trusted owner and no untrusted writer. Unlike the pinned chain's ancestors, a sticky bit does
// not excuse a writable parent, since other accounts could still create the name first.
base::Result<PinnedDirectory> SocketParent(const std::string& dir) {
  auto pinned = dir == JoinPath(kSocketRoot, kSocketDirectory) ? DefaultSocketDirectory()
                                                               : pinDirectories(dir);
  if (!pinned) return base::Fail(pinned.error());
  auto current = currentSID();
  if (!current) return base::Fail(current.error());
  auto facts = pinned->Stat();
  if (!facts) return base::Fail(facts.error());
  if (auto ok = trustedOwner(*facts, *current); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "pipe endpoint directory {}", dir));
  }
  auto list = ReadAccessList(*pinned);
  if (!list) return base::Fail(list.error());
  if (UntrustedWriter(*list, *current)) {
    return base::Fail(base::Wrapf(kErrUntrustedOwner, "pipe endpoint directory {}", dir));
  }
  return pinned;
}

// Removes what an earlier run (or a squatter) left at the name, when it is a socket nobody
// serves. A socket that accepts a connection (or whose queue is full) is live: another instance,
// perhaps with another data directory, is serving it, and taking the name would leave that one
// running unreachable.
base::Status RemoveStaleSocket(const PinnedDirectory& dir, const std::string& name,
                               const sockaddr_un& addr) {
  struct stat st {};
  if (::fstatat(host::DirFd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(host::SysError("stat", dir.FilePath(name), errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Fail(
        base::Errorf("pipe endpoint {}: exists and is not a socket", dir.FilePath(name)));
  }
  host::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return base::Fail(host::SysError("socket", dir.FilePath(name), errno));
  int rc = 0;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EAGAIN) {
    return base::Fail(base::Wrapf(kErrEndpointServed, "pipe endpoint {}", dir.FilePath(name)));
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return base::Fail(host::SysError("probe", dir.FilePath(name), errno));
  }
  if (::unlinkat(host::DirFd(dir), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(host::SysError("remove", dir.FilePath(name), errno));
  }
  return base::Ok();
}

}  // namespace

struct LocalConnection::Impl {
  host::UniqueFd fd;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> read_deadline{0};
  std::atomic<int64_t> write_deadline{0};
};

struct LocalListener::Impl {
  host::UniqueFd fd;
  host::UniqueFd wake;  // eventfd signalled by Close
  std::atomic<bool> closed{false};
  std::string path;
  // The socket file as bound: its directory, name and identity, so that Close removes it only
  // while the name still is this listener's socket.
  host::UniqueFd dir;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace host {

int SocketFd(const LocalConnection& connection) { return connection.impl().fd.get(); }
int SocketFd(const LocalListener& listener) { return listener.impl().fd.get(); }

std::unique_ptr<LocalConnection> MakeLocalConnection(UniqueFd fd) {
  auto impl = std::make_unique<LocalConnection::Impl>();
  impl->fd = std::move(fd);
  return std::make_unique<LocalConnection>(std::move(impl));
}

}  // namespace host

LocalConnection::LocalConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalConnection::~LocalConnection() = default;

base::Result<size_t> LocalConnection::Read(std::span<char> buffer) {
  for (;;) {
    if (impl_->closed.load()) return base::Fail(kErrClosed);
    if (buffer.empty()) return size_t{0};
    const ssize_t n = ::recv(impl_->fd.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      // Close shuts the socket down, which also reads as the end of the stream.
      if (n == 0 && impl_->closed.load()) return base::Fail(kErrClosed);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail(host::SysError("read", "", errno));
    if (auto ok = WaitReady(impl_->fd.get(), POLLIN, impl_->read_deadline.load()); !ok) {
      return base::Fail(ok.error());
    }
  }
}

base::Status LocalConnection::Write(std::string_view data) {
  while (!data.empty()) {
    if (impl_->closed.load()) return base::Fail(kErrClosed);
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
    const ssize_t n = ::send(impl_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (impl_->closed.load()) return base::Fail(kErrClosed);
      return base::Fail(host::SysError("write", "", errno));
    }
    if (auto ok = WaitReady(impl_->fd.get(), POLLOUT, impl_->write_deadline.load()); !ok) {
      return base::Fail(ok.error());
    }
  }
  return base::Ok();
}

void LocalConnection::SetReadDeadline(IoDeadline deadline) {
  impl_->read_deadline.store(EncodeDeadline(deadline));
}

void LocalConnection::SetWriteDeadline(IoDeadline deadline) {
  impl_->write_deadline.store(EncodeDeadline(deadline));
}

base::Status LocalConnection::Close() {
  if (impl_->closed.exchange(true)) return base::Ok();
  // The descriptor itself stays open until destruction: closing it here could hand its number to
  // another open while a call on another thread still uses it. Shutting the socket down wakes
  // those calls and tells the peer the stream has ended.
  if (::shutdown(impl_->fd.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::Fail(host::SysError("close", "", errno));
  }
  return base::Ok();
}

base::Result<uint32_t> LocalConnection::PeerProcessID() const {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(impl_->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return base::Fail(host::SysError("peer credentials", "", errno));
  }
  return static_cast<uint32_t>(cred.pid);
}

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::~LocalListener() = default;

base::Result<std::unique_ptr<LocalConnection>> LocalListener::Accept() {
  for (;;) {
    if (impl_->closed.load()) return base::Fail(kErrClosed);
    const int fd = ::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return host::MakeLocalConnection(host::UniqueFd(fd));
    switch (errno) {
      case EINTR:
      case ECONNABORTED:  // the client gave up while queued
        continue;
      case EAGAIN: {
        pollfd fds[2] = {{.fd = impl_->fd.get(), .events = POLLIN, .revents = 0},
                         {.fd = impl_->wake.get(), .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          return base::Fail(host::SysError("accept", impl_->path, errno));
        }
        continue;
      }
      default:
        return base::Fail(host::SysError("accept", impl_->path, errno));
    }
  }
}

base::Result<std::unique_ptr<LocalConnection>> LocalListener::TryAccept() {
  for (;;) {
    if (impl_->closed.load()) return base::Fail(kErrClosed);
    const int fd = ::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return host::MakeLocalConnection(host::UniqueFd(fd));
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
        continue;
      case EAGAIN:
        return nullptr;
      default:
        return base::Fail(host::SysError("accept", impl_->path, errno));
    }
  }
}

void LocalListener::Close() {
  if (impl_->closed.exchange(true)) return;
  // A shut-down listening socket refuses new connections at once, instead of queueing clients
  // that nobody will accept until the descriptor is released.
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflowing the counter, which one write cannot.
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
  // Another instance may have taken the name since (after this one was taken for dead): its
  // socket stays.
  struct stat st {};
  if (impl_->dir.valid() &&
      ::fstatat(impl_->dir.get(), impl_->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(st.st_mode) && st.st_dev == impl_->dev && st.st_ino == impl_->ino) {
    ::unlinkat(impl_->dir.get(), impl_->name.c_str(), 0);
  }
}

const std::string& LocalListener::path() const { return impl_->path; }

base::Result<std::string> LocalEndpointPath(std::string_view endpoint) {
  if (endpoint.size() > kPipePrefix.size() &&
      base::EqualFoldASCII(endpoint.substr(0, kPipePrefix.size()), kPipePrefix)) {
    const std::string_view name = endpoint.substr(kPipePrefix.size());
    if (name.size() > kMaxPipeName || !BareName(name) ||
        name.find('\\') != std::string_view::npos) {
      return base::Fail(InvalidEndpoint());
    }
    return JoinPath(JoinPath(kSocketRoot, kSocketDirectory), std::string(name) + ".sock");
  }
  if (endpoint.find('\0') != std::string_view::npos || !IsAbsolutePath(endpoint)) {
    return base::Fail(InvalidEndpoint());
  }
  std::string path = CleanPath(endpoint);
  if (path == "/") return base::Fail(InvalidEndpoint());
  return path;
}

base::Result<std::string> AbsoluteLocalEndpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.front() == '\\' || IsAbsolutePath(endpoint)) {
    return std::string(endpoint);
  }
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return base::Fail(host::SysError("getcwd", ".", errno));
  return JoinPath(cwd.get(), endpoint);
}

base::Result<std::unique_ptr<LocalListener>> ListenLocal(std::string_view endpoint,
                                                         std::string_view /*security*/) {
  auto split = SplitEndpoint(endpoint);
  if (!split) return base::Fail(split.error());
  auto dir = SocketParent(split->dir);
  if (!dir) return base::Fail(dir.error());
  const std::string path = dir->FilePath(split->name);
  auto addr = AddressAt(host::DirFd(*dir), split->name, path);
  if (!addr) return base::Fail(addr.error());
  if (auto ok = RemoveStaleSocket(*dir, split->name, *addr); !ok) return base::Fail(ok.error());

  auto impl = std::make_unique<LocalListener::Impl>();
  impl->path = path;
  impl->fd = host::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->fd.valid()) return base::Fail(host::SysError("socket", path, errno));
  if (::bind(impl->fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(host::SysError("listen", path, errno));
  }
  // Every local account may connect; the server identifies and authorises each caller.
  if (::fchmodat(host::DirFd(*dir), split->name.c_str(), 0666, 0) != 0 ||
      ::listen(impl->fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlinkat(host::DirFd(*dir), split->name.c_str(), 0);
    return base::Fail(host::SysError("listen", path, err));
  }
  impl->wake = host::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl->dir = host::UniqueFd(::fcntl(host::DirFd(*dir), F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (!impl->wake.valid() || !impl->dir.valid() ||
      ::fstatat(impl->dir.get(), split->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::unlinkat(host::DirFd(*dir), split->name.c_str(), 0);
    return base::Fail(host::SysError("listen", path, err));
  }
  impl->name = split->name;
  impl->dev = st.st_dev;
  impl->ino = st.st_ino;
  return std::make_unique<LocalListener>(std::move(impl));
}

base::Result<std::unique_ptr<LocalConnection>> DialLocal(const base::Context& ctx,
                                                         std::string_view endpoint) {
  auto split = SplitEndpoint(endpoint);
  if (!split) return base::Fail(split.error());
  const std::string path = JoinPath(split->dir, split->name);
  host::UniqueFd dir(::open(split->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(DialError(path, errno));
  auto addr = AddressAt(dir.get(), split->name, path);
  if (!addr) return base::Fail(addr.error());
  host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(host::SysError("socket", path, errno));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    if (errno == EINTR) continue;
    // A Unix socket refuses a non-blocking connect with EAGAIN while the listener's queue is
    // full: the named pipe's "all instances busy", waited out until the context ends.
    if (errno != EAGAIN) return base::Fail(DialError(path, errno));
    if (ctx.WaitFor(kBusyRetry)) return base::Fail(ctx.Err().error());
  }
  return host::MakeLocalConnection(std::move(fd));
}

bool LocalEndpointPresent(std::string_view endpoint) {
  auto path = LocalEndpointPath(endpoint);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace corvane::platform
