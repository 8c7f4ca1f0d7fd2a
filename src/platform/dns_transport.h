// The network side of DNS queries: one query message out, one answer message back, over UDP or
// TCP, bounded by a time limit and by the caller's context. Messages are DNS wire bytes that the
// caller builds and reads; the transport reads only the two-byte message identifier, and leaves
// every other judgement of an answer to the caller's `accept` test.
//
// No call keeps state: each opens its own socket and closes it before returning, so any number of
// threads may query at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::platform {

// Every failure of a DNS exchange except the context's own errors carries this identity.
inline const base::Error kErrDNSTransport = base::Error::Sentinel("DNS exchange failed");

// Largest DNS message either transport accepts (the TCP length prefix's limit).
inline constexpr size_t kMaxDNSMessage = 65535;

// Tells whether an answer that carries the query's identifier belongs to the query (same
// question). Called on the caller's thread.
using DNSAnswerTest = std::function<bool(std::string_view answer)>;

// `server` is an address literal and a port: "192.0.2.1:53", or "[2001:db8::1]:53" with an
// optional zone inside the brackets ("[fe80::1%12]:53", an interface index or name). Host names
// are refused: the caller resolves them.
//
// Sends `query` in one datagram and returns the first datagram from the server whose identifier
// equals the query's and that `accept` approves; datagrams that fail either test are dropped and
// the wait goes on, so a forged answer cannot end it. Fails when `limit` passes or the server's
// port is closed (no wait for the limit then).
base::Result<std::string> ExchangeDatagram(const base::Context& ctx, std::string_view server,
                                           std::string_view query, base::Duration limit,
                                           const DNSAnswerTest& accept);

// Sends `query` over a new TCP connection with the two-byte length prefix and returns the one
// answer, which must carry the query's identifier and pass `accept`. `limit` bounds the whole
// exchange, connection included.
base::Result<std::string> ExchangeStream(const base::Context& ctx, std::string_view server,
                                         std::string_view query, base::Duration limit,
                                         const DNSAnswerTest& accept);

}  // namespace corvane::platform
