// Local stream endpoints: the host's form of the Windows named pipe that carries the local command
// channel. A pipe name "\\.\pipe\NAME" is, on Linux, the Unix domain stream socket
// "/run/CorvaneAgent/NAME.sock"; an absolute path names a socket file directly.
//
// A listener is created once by the service; clients dial it. A socket already at the path is
// taken over only when nobody serves it (a leftover of a run that did not stop cleanly): a second
// instance, which may hold another data directory's single-instance lock, never takes a live
// endpoint. Who may connect is decided by the parent directory (only the service's account
// and other trusted accounts may create or replace names in it) and, per connection, by the
// server's identification of its caller (peer_identity.h).
//
// Threads: Accept and Close of a listener, and Read, Write and Close of one connection, may run on
// different threads at once; Close wakes a blocked call, which then fails with kErrClosed. Each
// object is released (descriptors closed) only at destruction, which must not race with any call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::platform {

// A read or write did not finish before its deadline.
inline const base::Error kErrTimeout = base::Error::Sentinel("i/o timeout");
// The connection or listener was closed by this side.
inline const base::Error kErrClosed = base::Error::Sentinel("use of closed network connection");
// A listener was asked for an endpoint whose socket another process still serves.
inline const base::Error kErrEndpointServed =
    base::Error::Sentinel("another agent is serving this endpoint");

// A point on the steady clock after which a blocked read or write gives up; none waits forever.
using IoDeadline = std::optional<std::chrono::steady_clock::time_point>;

// One bidirectional byte stream. Wrappers (connection admission) implement it too, so servers
// work on this interface and reach the host connection only where they need its identity.
class Connection {
 public:
  virtual ~Connection() = default;

  // Reads what is available, at most buffer.size() bytes, waiting for at least one byte; 0 at the
  // end of the stream. kErrTimeout after the read deadline, kErrClosed after Close.
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
  // Writes all of `data`, or fails (kErrTimeout after the write deadline, kErrClosed after Close;
  // then an unknown part may have been written).
  virtual base::Status Write(std::string_view data) = 0;
  virtual void SetReadDeadline(IoDeadline deadline) = 0;
  virtual void SetWriteDeadline(IoDeadline deadline) = 0;
  // Ends the stream in both directions and wakes blocked calls. Closing again does nothing.
  virtual base::Status Close() = 0;
};

// A connection of a local endpoint, on either side. Only this type carries the identity of the
// process at the other end (peer_identity.h).
class LocalConnection final : public Connection {
 public:
  struct Impl;

  explicit LocalConnection(std::unique_ptr<Impl> impl);
  ~LocalConnection() override;
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  base::Result<size_t> Read(std::span<char> buffer) override;
  base::Status Write(std::string_view data) override;
  void SetReadDeadline(IoDeadline deadline) override;
  void SetWriteDeadline(IoDeadline deadline) override;
  base::Status Close() override;

  // The process ID of the other end as the host recorded it when the connection was made (for a
  // client: the process that created the listener). 0 when the other end lives in a process
  // namespace this process cannot see.
  base::Result<uint32_t> PeerProcessID() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class LocalListener {
 public:
  struct Impl;

  explicit LocalListener(std::unique_ptr<Impl> impl);
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Waits for the next connection. kErrClosed once Close has been called.
  base::Result<std::unique_ptr<LocalConnection>> Accept();
  // The next connection when one is waiting, else null at once; for a server that waits for its
  // listener in a poller (connection_poller.h) beside its connections.
  base::Result<std::unique_ptr<LocalConnection>> TryAccept();
  // Stops accepting, refuses further clients and wakes a blocked Accept, and removes the socket
  // file while it still is this listener's own (another instance may have taken the name since).
  // A listener destroyed without Close leaves its file, as a process that ends abruptly does: the
  // next start finds nobody serving it and replaces it. Closing again does nothing.
  void Close();
  // The socket file's path.
  const std::string& path() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The path of the socket file an endpoint names: "\\.\pipe\NAME" (prefix in any letter case) is
// "/run/CorvaneAgent/NAME.sock"; an absolute path is used as given (cleaned). NAME must be a bare
// file name of at most 200 bytes; anything else is "invalid pipe endpoint".
base::Result<std::string> LocalEndpointPath(std::string_view endpoint);

// An endpoint as an operator typed it, made independent of the working directory: a relative
// socket path is taken from the working directory (and cleaned); pipe names ("\\..." forms),
// absolute paths and the empty text are returned as given, for LocalEndpointPath to judge. Fails
// only when the working directory cannot be read.
base::Result<std::string> AbsoluteLocalEndpoint(std::string_view endpoint);

// Creates the listener of `endpoint`. `security` is the pipe's security descriptor text, which
// hosts with access lists on pipes apply; on Linux access rests on the parent directory instead,
// which is created (mode 0755, owned by the running account) when it is the default one and
// missing. The parent must be owned by a trusted account, and no untrusted account may write it
// (kErrUntrustedOwner), since whoever can write it could plant or replace the endpoint. A socket
// already at the path is removed when nobody serves it, and refused with kErrEndpointServed when
// something does; any other kind of entry is refused. The socket file is open to every local
// account for reading and writing (mode 0666); callers are checked per connection.
base::Result<std::unique_ptr<LocalListener>> ListenLocal(std::string_view endpoint,
                                                         std::string_view security);

// Connects to the listener of `endpoint`. While the listener's queue is full it retries until
// `ctx` ends (its error is returned); a missing endpoint or one nobody listens on fails at once.
base::Result<std::unique_ptr<LocalConnection>> DialLocal(const base::Context& ctx,
                                                         std::string_view endpoint);

}  // namespace corvane::platform
