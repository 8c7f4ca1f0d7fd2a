/*
 * Sends one DNS query to one server and returns the answer, over a datagram or a stream socket.
 * Both public functions check the query, open an Exchange that connects a non-blocking socket,
 * send, then receive until an answer is accepted or an error ends the attempt. Socket calls are
 * tried first, and Exchange::Wait is entered only when one would block. One deadline, fixed when
 * the Exchange is made, covers connecting, sending and receiving together. Failures carry the
 * kErrDNSTransport identity, except that a context that has ended returns its own error.
 */
#include "platform/dns_transport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

using host::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

base::Error TransportError(std::string_view what) {
  return base::Error(std::string(what)).WithIdentity(kErrDNSTransport);
}

// The caller passes errno as an argument, so its value is taken before the string building here
// can change it.
base::Error SocketError(std::string_view op, int err) {
  return TransportError(std::string(op) + ": " + std::strerror(err));
}

// Large enough and suitably aligned for both address families. It starts zeroed, so fields the
// parser does not set, such as the IPv6 flow label, stay 0.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Parses "a.b.c.d:port" or "[v6%zone]:port" into a socket address.
base::Result<Address> ParseServer(std::string_view server) {
  // The last colon separates the port, since an IPv6 address has colons of its own. A bare "::1"
  // splits into host ":" and port 1, and is then refused as an IPv4 address, so IPv6 needs its
  // brackets.
  const size_t colon = server.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= server.size()) {
    return base::Fail(TransportError("DNS server address needs a port"));
  }
  std::string_view host = server.substr(0, colon);
  const std::string_view port_text = server.substr(colon + 1);
  unsigned port = 0;
  // The whole text must be digits: "53x" stops early and is refused. The range check comes before
  // the cast to 16 bits, where 65589 would otherwise turn into 53.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return base::Fail(TransportError("invalid DNS server port"));
  }

  Address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // inet_pton does not accept a zone, so it is cut off first. Without a '%', find returns npos
    // and substr keeps the whole host.
    std::string literal(host.substr(0, host.find('%')));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) != 1) {
      return base::Fail(TransportError("invalid DNS server address"));
    }
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      const std::string zone(host.substr(pct + 1));
      // A zone may be an interface number or name: "%2" is used as index 2 directly, while "%eth0"
      // fails to parse as a number and is looked up. An empty zone goes to the lookup too and is
      // refused.
      uint32_t index = 0;
      auto [zend, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (zone.empty() || zec != std::errc() || zend != zone.data() + zone.size()) {
        index = if_nametoindex(zone.c_str());
        if (index == 0) return base::Fail(TransportError("unknown DNS server zone"));
      }
      v6->sin6_scope_id = index;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  const std::string literal(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) != 1) {
    return base::Fail(TransportError("invalid DNS server address"));
  }
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  address.length = sizeof(sockaddr_in);
  return address;
}

// One exchange's socket, deadline and wake-up on cancellation. The context's cancel callback
// only writes to an eventfd; every wait polls the socket and that eventfd together.
class Exchange {
 public:
  // Returns a connected exchange. On an early return the unique_ptr destroys the partly built
  // object, which closes whatever descriptors it already holds.
  static base::Result<std::unique_ptr<Exchange>> Open(const base::Context& ctx,
                                                      std::string_view server, int type,
                                                      base::Duration limit) {
    if (base::Status err = ctx.Err(); !err) return base::Fail(err.error());
    base::Result<Address> address = ParseServer(server);
    if (!address) return base::Fail(address.error());
    auto ex = std::unique_ptr<Exchange>(new Exchange(ctx, limit));
    ex->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ex->wake_.valid()) return base::Fail(SocketError("eventfd", errno));
    ex->socket_ =
        UniqueFd(::socket(address->storage.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!ex->socket_.valid()) return base::Fail(SocketError("socket", errno));
    // The callback captures the descriptor number alone. The eventfd is never read, so once
    // written it stays readable and every later poll wakes at once. Being non-blocking, the write
    // cannot stall the thread that cancels.
    const int wake = ex->wake_.get();
    ex->cancel_ = ctx.OnCancel([wake] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    if (::connect(ex->socket_.get(), reinterpret_cast<const sockaddr*>(&address->storage),
                  address->length) != 0) {
      // A stream connect normally reports EINPROGRESS here, while a datagram connect only records
      // the peer and finishes immediately.
      if (errno != EINPROGRESS) return base::Fail(SocketError("connect", errno));
      if (base::Status ready = ex->Wait(POLLOUT); !ready) return base::Fail(ready.error());
      int err = 0;
      socklen_t len = sizeof err;
      // A failed connect also makes the socket writable, so readiness alone does not mean success.
      // SO_ERROR holds the real outcome, 0 if connected.
      if (::getsockopt(ex->socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return base::Fail(SocketError("connect", err));
    }
    return ex;
  }

  int fd() const { return socket_.get(); }

  // Waits until the socket is ready for `events`: the context's error when it ends first, a
  // transport error when the deadline passes.
  base::Status Wait(short events) {
    for (;;) {
      // Checked before polling, so a cancellation that came before the callback was registered is
      // still noticed. It also takes precedence when the deadline has passed as well.
      if (base::Status err = ctx_.Err(); !err) return err;
      const auto left = deadline_ - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        return base::Fail(TransportError("DNS exchange timed out"));
      }
      // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout and a
      // busy loop: 0.4 ms left polls for 1 ms. Longer waits are cut into steps of at most 60
      // seconds, which keeps the value within int, and the loop then recomputes what is left.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[2] = {{socket_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, 60'000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(SocketError("poll", errno));
      }
      if (fds[1].revents != 0) continue;  // cancelled: the loop returns the context's error
      // Error and hang-up conditions count as ready too. The caller's next send or recv then
      // obtains the actual error.
      if (fds[0].revents != 0) return base::Ok();
    }
  }

 private:
  // A negative limit is treated as 0, which makes the first Wait report a timeout. The steady
  // clock keeps the deadline unaffected by changes to the system time.
  Exchange(const base::Context& ctx, base::Duration limit)
      : ctx_(ctx),
        deadline_(SteadyClock::now() +
                  std::chrono::nanoseconds(std::max<int64_t>(limit.Nanoseconds(), 0))) {}

  base::Context ctx_;
  SteadyClock::time_point deadline_;
  UniqueFd wake_;
  UniqueFd socket_;
  // Declared last: unregistered before the descriptors close.
  base::CancelRegistration cancel_;
};

// The first two bytes of a DNS message are its ID. Both lengths are checked first, so an empty or
// one-byte answer simply does not match.
bool SameID(std::string_view query, std::string_view answer) {
  return answer.size() >= 2 && query.size() >= 2 && answer[0] == query[0] && answer[1] == query[1];
}

// A stream may take only part of the data, so the sent part is dropped from the view and the rest
// is tried again.
base::Status SendAll(Exchange& ex, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal
    // that would end the process.
    const ssize_t n = ::send(ex.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(SocketError("send", errno));
      if (base::Status ready = ex.Wait(POLLOUT); !ready) return ready;
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Fills exactly size bytes, however the stream splits them. A connection closed before that is an
// error, and a size of 0 succeeds without reading.
base::Status ReadFull(Exchange& ex, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(ex.fd(), out + done, size - done, 0);
    if (n == 0) return base::Fail(TransportError("DNS server closed the connection"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(SocketError("recv", errno));
      if (base::Status ready = ex.Wait(POLLIN); !ready) return ready;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace

// An answer with the wrong ID, or one that accept refuses, is skipped and the wait goes on, so a
// late or stray datagram does not end the exchange. Only a match, a socket error, the deadline or
// the context does.
base::Result<std::string> ExchangeDatagram(const base::Context& ctx, std::string_view server,
                                           std::string_view query, base::Duration limit,
                                           const DNSAnswerTest& accept) {
  if (query.size() < 2 || query.size() > kMaxDNSMessage) {
    return base::Fail(TransportError("invalid DNS query size"));
  }
  base::Result<std::unique_ptr<Exchange>> ex = Exchange::Open(ctx, server, SOCK_DGRAM, limit);
  if (!ex) return base::Fail(ex.error());
  if (base::Status sent = SendAll(**ex, query); !sent) return base::Fail(sent.error());
  std::string buffer(kMaxDNSMessage, '\0');
  for (;;) {
    // The socket is connected, so the kernel drops datagrams from any other source.
    const ssize_t n = ::recv((*ex)->fd(), buffer.data(), buffer.size(), 0);
    // On a connected datagram socket, a server port that nobody listens on can show up here as a
    // refused connection, which fails at once instead of waiting for the deadline.
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(SocketError("recv", errno));
      if (base::Status ready = (*ex)->Wait(POLLIN); !ready) return base::Fail(ready.error());
      continue;
    }
    const std::string_view answer(buffer.data(), static_cast<size_t>(n));
    if (SameID(query, answer) && (!accept || accept(answer))) return std::string(answer);
  }
}

base::Result<std::string> ExchangeStream(const base::Context& ctx, std::string_view server,
                                         std::string_view query, base::Duration limit,
                                         const DNSAnswerTest& accept) {
  if (query.size() < 2 || query.size() > kMaxDNSMessage) {
    return base::Fail(TransportError("invalid DNS query size"));
  }
  base::Result<std::unique_ptr<Exchange>> ex = Exchange::Open(ctx, server, SOCK_STREAM, limit);
  if (!ex) return base::Fail(ex.error());
  std::string framed;
  framed.reserve(query.size() + 2);
  // Over a stream each message is preceded by its length in two bytes, high byte first: 300 bytes
  // is sent as 0x01 0x2c. Prefix and query share one buffer, so a single SendAll covers both.
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xff));
  framed.append(query);
  if (base::Status sent = SendAll(**ex, framed); !sent) return base::Fail(sent.error());
  unsigned char prefix[2];
  if (base::Status got = ReadFull(**ex, reinterpret_cast<char*>(prefix), 2); !got) {
    return base::Fail(got.error());
  }
  // The bytes are unsigned, so values above 127 do not turn negative when combined: 0x02 0x00
  // gives 512. The result is at most 65535, which bounds the allocation below.
  const size_t size = (size_t{prefix[0]} << 8) | prefix[1];
  std::string answer(size, '\0');
  if (base::Status got = ReadFull(**ex, answer.data(), size); !got) return base::Fail(got.error());
  // Unlike the datagram exchange, a mismatch ends the attempt: one answer is read from the
  // connection, and no second one is awaited.
  if (!SameID(query, answer) || (accept && !accept(answer))) {
    return base::Fail(TransportError("DNS answer does not match the query"));
  }
  return answer;
}

}  // namespace corvane::platform
