// The lookups over the real network exchange, against fake DNS servers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "dns01/lookup.h"
#include "dns01/test_util.h"
#include "platform/dns_transport.h"
#include "platform/test_support.h"
#include "testing/fake_dns.h"

namespace corvane::dns01 {
namespace {

using testutil::CapturingHandler;

constexpr char kTarget[] = "abc.dns01.example.net.";

// A resolver and two authoritative servers on loopback. The lookups build authoritative
// addresses with port 53; the exchange maps each to its fake server's own port.
class NetworkLookupTest : public ::testing::Test {
 protected:
  // The resolver knows only the name servers and their addresses, not the TXT values, so a value
  // that is found must have come from ns1_ or ns2_.
  NetworkLookupTest() {
    resolver_.AddNS("dns01.example.net", "ns1.example.net");
    resolver_.AddNS("dns01.example.net", "ns2.example.net");
    resolver_.AddA("ns1.example.net", "192.0.2.1");
    resolver_.AddA("ns2.example.net", "192.0.2.2");
    routes_ = {{"192.0.2.1:53", ns1_.Address()}, {"192.0.2.2:53", ns2_.Address()}};
  }

  // The exchange captures the fixture, so the returned lookup must not outlive the test.
  DNSLookup Lookup() {
    DNSLookup lookup;
    lookup.Servers = {resolver_.Address()};
    lookup.Exchange = [this](const base::Context& ctx, const Message& query,
                             std::string_view server) {
      // The resolver's address has no entry and is used as it is; only the two authorities are
      // rerouted.
      auto route = routes_.find(std::string(server));
      return NetworkExchange(ctx, query, route == routes_.end() ? server : route->second);
    };
    // Keeps the test machine's own resolvers out: the fallback succeeds with an empty list.
    lookup.LocalServers = [] { return base::Result<std::vector<std::string>>{}; };
    return lookup;
  }

  // Both authorities get the same list; tests that need one to differ change that server
  // afterwards.
  void Publish(const std::vector<std::string>& values) {
    ns1_.SetTXT(kTarget, values);
    ns2_.SetTXT(kTarget, values);
  }

  testing::FakeDNS resolver_;
  testing::FakeDNS ns1_;
  testing::FakeDNS ns2_;
  std::map<std::string, std::string> routes_;
};

// Other values beside the wanted one do not disturb the check, but a value that no authority holds
// fails it.
TEST_F(NetworkLookupTest, TXTFoundOnEveryAuthority) {
  Publish({"other", "value"});
  EXPECT_TRUE(Lookup().TXT(base::Context::Background(), kTarget, "value"));
  EXPECT_FALSE(Lookup().TXT(base::Context::Background(), kTarget, "missing"));
}

TEST_F(NetworkLookupTest, TruncatedAnswerRetriedOverTCP) {
  Publish({"value"});
  ns1_.TruncateUDP(true);
  ASSERT_TRUE(Lookup().TXT(base::Context::Background(), kTarget, "value"));
  std::vector<testing::FakeDNSQuery> queries = ns1_.Queries();
  // Two queries and no more: the truncated UDP answer and its TCP repeat. Recursion stays off
  // because an authority is asked for its own data.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_FALSE(queries[0].tcp);
  EXPECT_TRUE(queries[1].tcp);
  EXPECT_FALSE(queries[1].recursion_desired);
}

// ns1_ answers properly and ns2_ even holds the right value, yet one answer without the
// authoritative flag fails the whole check. The message names the address the lookup asked for,
// not the loopback port behind it.
TEST_F(NetworkLookupTest, NonAuthoritativeServerRefused) {
  Publish({"value"});
  ns2_.SetAuthoritative(false);
  base::Status got = Lookup().TXT(base::Context::Background(), kTarget, "value");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "DNS server 192.0.2.2:53 returned a non-authoritative answer");
}

TEST_F(NetworkLookupTest, ServfailResolverSkipped) {
  Publish({"value"});
  testing::FakeDNS failing;
  // Fails the target as well as its zone and both name servers, so no step of the lookup can be
  // served by this resolver.
  for (const char* name : {kTarget, "dns01.example.net", "ns1.example.net", "ns2.example.net"}) {
    failing.FailName(name, kRcodeServFail);
  }
  DNSLookup lookup = Lookup();
  lookup.Servers = {failing.Address(), resolver_.Address()};
  EXPECT_TRUE(lookup.TXT(base::Context::Background(), kTarget, "value"));
  // Without this the test would also pass if the failing resolver, though listed first, had never
  // been asked.
  EXPECT_FALSE(failing.Queries().empty());
}

TEST_F(NetworkLookupTest, CNAMEChainFollowed) {
  ns1_.AddCNAME("_acme-challenge.example.org", kTarget);
  ns2_.AddCNAME("_acme-challenge.example.org", kTarget);
  // The CNAME lives in example.org, so the resolver must name that zone's authorities too; the
  // fixture registers only the target's zone.
  resolver_.AddNS("example.org", "ns1.example.net");
  resolver_.AddNS("example.org", "ns2.example.net");
  base::Result<std::string> got =
      Lookup().CNAME(base::Context::Background(), "_acme-challenge.example.org");
  ASSERT_TRUE(got) << got.error().message();
  // The result is the end of the chain as a full name with its final dot, though the question was
  // given without one.
  EXPECT_EQ(*got, kTarget);
}

TEST_F(NetworkLookupTest, ClosedPortFailsAtOnceAsUnavailable) {
  auto closed = platform::testing::ClosedLoopbackPort::UDP();
  ASSERT_TRUE(closed) << closed.error().message();
  DNSLookup lookup = Lookup();
  lookup.Servers = {closed->Address()};
  auto log = CapturingHandler::Make();
  lookup.Log = base::log::Logger(log);
  base::Status got = lookup.TXT(base::Context::Background(), kTarget, "value");
  ASSERT_FALSE(got);
  // The device resolvers (none here) were the fallback.
  EXPECT_EQ(got.error().message(), "DNS service unavailable: no DNS servers configured");
  EXPECT_EQ(log->Records().size(), 1u);
}

// Calls the transport directly, without NetworkExchange, so that the test's own callback decides
// which answers count.
TEST(DNSTransport, ForgedAnswersDroppedUntilCancelled) {
  testing::FakeDNS server;
  server.AddA("host.example", "192.0.2.7");
  Message query = Query("host.example", RRType::A, true);
  query.id = 0x1234;
  base::Result<std::string> wire = EncodeQuery(query);
  ASSERT_TRUE(wire);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Written by the thread inside ExchangeDatagram and read by the canceller, hence atomic.
  std::atomic<int> seen = 0;
  std::thread canceller([&, cancel = cancel] {
    while (server.Queries().empty()) std::this_thread::yield();
    while (seen.load() == 0) std::this_thread::yield();
    // Reached only after the server got the query and the callback refused an answer at least
    // once. Cancelling earlier could end the wait without showing that a refusal keeps it going.
    cancel();
  });
  // Every answer is refused by the test, as a forged one would be: the wait goes on until the
  // context ends, well before the time limit.
  base::Result<std::string> got = platform::ExchangeDatagram(ctx, server.Address(), *wire,
                                                             base::kMinute, [&](std::string_view) {
                                                               seen++;
                                                               return false;
                                                             });
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread would end the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrCanceled));
}

TEST(DNSTransport, AnswerMatchesTheQuery) {
  testing::FakeDNS server;
  server.AddA("host.example", "192.0.2.7");
  base::Result<Message> got = NetworkExchange(
      base::Context::Background(), Query("host.example", RRType::A, true), server.Address());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->authoritative);
  ASSERT_EQ(got->answer.size(), 1u);
  EXPECT_EQ(got->answer[0].data, "192.0.2.7");
  // Decoded names carry the final dot even if the question had none.
  EXPECT_EQ(got->answer[0].name, "host.example.");
  // Over TCP as well.
  server.TruncateUDP(true);
  got = NetworkExchange(base::Context::Background(), Query("host.example", RRType::A, true),
                        server.Address());
  ASSERT_TRUE(got) << got.error().message();
  // The server cuts every UDP answer short now, so a complete one must have come over TCP.
  EXPECT_FALSE(got->truncated);
  ASSERT_EQ(got->answer.size(), 1u);
}

TEST(DNSTransport, FakeServerFollowsItsOwnCNAMEs) {
  // What an ACME server's validation relies on when it asks the fake server directly.
  testing::FakeDNS server;
  server.AddCNAME("_acme-challenge.example.org", kTarget);
  server.SetTXT(kTarget, {"value"});
  base::Result<Message> got =
      NetworkExchange(base::Context::Background(),
                      Query("_acme-challenge.example.org", RRType::TXT, true), server.Address());
  ASSERT_TRUE(got) << got.error().message();
  // The alias comes first and then the record it leads to, which bears the target's name and not
  // the one asked for.
  ASSERT_EQ(got->answer.size(), 2u);
  EXPECT_EQ(got->answer[0].type, static_cast<uint16_t>(RRType::CNAME));
  EXPECT_EQ(got->answer[1].name, kTarget);
  EXPECT_EQ(got->answer[1].strings, std::vector<std::string>{"value"});

  // Character strings travel byte for byte, quotes, backslashes and control bytes included.
  const std::string odd = std::string("a\"b\\c d\x01\xff", 9);
  // The explicit length of 9 counts the two bytes after "d" as well. Both strings belong to one
  // record, and the empty one must come back as an entry of its own.
  server.AddTXT("odd.example", {odd, ""});
  got = NetworkExchange(base::Context::Background(), Query("odd.example", RRType::TXT, true),
                        server.Address());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->answer.size(), 1u);
  EXPECT_EQ(got->answer[0].strings, (std::vector<std::string>{odd, ""}));

  got = NetworkExchange(base::Context::Background(), Query("nothing.example", RRType::A, true),
                        server.Address());
  ASSERT_TRUE(got);
  // A name that does not exist is an answer, not a failed exchange: the result holds a message and
  // the code says the rest.
  EXPECT_EQ(got->rcode, kRcodeNXDomain);
}

TEST(DNSTransport, BadServerTextsRefused) {
  // In order: empty, no port, port zero, a port above 65535, a host name where an address is
  // needed, an unclosed bracket, an unknown interface, and IPv6 without brackets.
  for (const char* server : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "localhost:53",
                             "[::1:53", "[fe80::1%nosuchif]:53", "::1:53"}) {
    // The 12 zero bytes are the length of a DNS header, and no callback is given, as no answer is
    // expected.
    base::Result<std::string> got = platform::ExchangeDatagram(
        base::Context::Background(), server, std::string(12, '\0'), base::kSecond, {});
    ASSERT_FALSE(got) << server;
    EXPECT_TRUE(got.error().Is(platform::kErrDNSTransport)) << server;
  }
}

}  // namespace
}  // namespace corvane::dns01
