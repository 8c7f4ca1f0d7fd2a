// DNSLookup: the service's own DNS checks for DNS-01 challenges. It does not trust a recursive
// resolver's possibly cached answer: it finds the authoritative servers of a name's zone, asks
// each of them directly without recursion and accepts only authoritative answers. Recursion
// serves only to find those servers and their addresses; it asks the public resolvers first and
// falls back to the resolvers of the machine's network adapters when none of those answers.
//
// A DNSLookup is a small value, copied freely. Each CNAME or TXT call keeps its own fallback
// state and caches nothing, so any number of calls may run at once on any threads; nothing is
// locked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "dns01/message.h"

namespace corvane::dns01 {

// A server gave no usable answer: unreachable, timed out, or an error response code. Every such
// error wraps this one (its text begins "DNS service unavailable: "), and callers test for it to
// decide whether to ask elsewhere. Other failures (a non-authoritative answer, a disagreement, a
// missing record, the context's end) are definite.
extern const base::Error errDNSUnavailable;

// Time limit of one exchange with one server, over UDP and again over TCP after truncation.
inline constexpr base::Duration kExchangeLimit{2'000'000'000};

// One query to one server ("host:port") and its answer. A transport failure is returned as any
// error; the lookups report it as the server being unreachable.
using ExchangeFunc = std::function<base::Result<Message>(
    const base::Context& ctx, const Message& query, std::string_view server)>;

struct DNSLookup {
  // Recursive resolvers, each "host:port"; empty means PublicResolvers().
  std::vector<std::string> Servers{};
  // Replaces the network exchange when set (tests).
  ExchangeFunc Exchange{};
  // Supplies the device resolvers; absent means DeviceResolvers().
  std::function<base::Result<std::vector<std::string>>()> LocalServers{};
  // Receives the fallback message, once per call.
  std::optional<base::log::Logger> Log{};

  // The last name of `name`'s CNAME chain, fully qualified with a trailing dot. Every
  // authoritative server must agree on every link; a chain of up to seven CNAME records resolves.
  base::Result<std::string> CNAME(const base::Context& ctx, std::string_view name) const;

  // Succeeds when every authoritative answer for `name` holds a TXT record at `name` whose
  // character strings, joined without separator, equal `value` byte for byte. The texts of the
  // records found never appear in the error.
  base::Status TXT(const base::Context& ctx, std::string_view name, std::string_view value) const;
};

// The public recursive resolvers, in the order they are tried.
std::vector<std::string> PublicResolvers();

// The DNS servers of the machine's network adapters as server addresses with port 53, in
// configured order, without duplicates. An empty list is a valid answer.
base::Result<std::vector<std::string>> DeviceResolvers();

// The device resolvers read from the given resolver configuration (tests give their own file).
base::Result<std::vector<std::string>> deviceResolversFrom(std::string_view path);

// "host:53", or "[host]:53" for a host text with a colon (IPv6).
std::string ServerAddress(std::string_view host);

// The network exchange: UDP within kExchangeLimit, repeated over TCP (same limit) when the
// answer is truncated. The query goes out with a fresh random identifier and no EDNS record;
// only an answer to the same question is accepted.
base::Result<Message> NetworkExchange(const base::Context& ctx, const Message& query,
                                      std::string_view server);

}  // namespace corvane::dns01
