// One thread's wait on many local connections at once: a server keeps connections that have not
// sent anything yet, and the connections whose handlers are running, in one poller instead of a
// blocked thread each.
//
// A connection is watched through a PollTarget taken from it while it is alive. The target is a
// plain value: a wait on a target whose connection has since been destroyed is harmless (it may
// report the target ready, or never), so a watcher that looks its entries up again after the wait
// never needs to keep connections alive for the poller.
//
// Threads: Wait runs on one thread at a time; Wake may be called from any thread, and a Wake that
// comes before Wait starts ends that Wait at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "platform/local_socket.h"

namespace corvane::platform {

// What a watch waits for.
enum class PollInterest : uint8_t {
  // Bytes to read, the end of the stream, or an error: a Read would not block.
  kReadable,
  // The other end closed its side or the connection failed; bytes waiting to be read do not count.
  kHangUp,
};

struct PollTarget {
  int64_t value = -1;
};

struct PollWatch {
  PollTarget target;
  PollInterest interest = PollInterest::kReadable;
  bool ready = false;  // set by Wait
};

class ConnectionPoller {
 public:
  struct Impl;

  static base::Result<std::unique_ptr<ConnectionPoller>> Create();
  explicit ConnectionPoller(std::unique_ptr<Impl> impl);
  ~ConnectionPoller();
  ConnectionPoller(const ConnectionPoller&) = delete;
  ConnectionPoller& operator=(const ConnectionPoller&) = delete;

  static PollTarget Target(const LocalConnection& connection);
  // A listener is readable when a connection waits to be accepted (or once it is closed).
  static PollTarget Target(const LocalListener& listener);

  // Waits until at least one watch is ready, Wake is called or `deadline` passes, and marks the
  // ready watches (none after a wake or the deadline).
  base::Status Wait(std::span<PollWatch> watches, IoDeadline deadline);
  // Ends the current or next Wait.
  void Wake();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
