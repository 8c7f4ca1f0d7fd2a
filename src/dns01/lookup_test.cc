/*
 * Tests the CNAME and TXT lookups against an in-memory set of DNS servers, so that their queries
 * stay off the network. World holds the records and failure settings of each server and hands out
 * a DNSLookup whose exchange and device resolver list read them. A test sets up a World, changes
 * its servers, runs one or more lookups and checks the result, in some cases also the log of
 * queries to see who was asked. Because the World is read on each query, settings changed after
 * Lookup() take effect as well. The last tests cover address formatting and the resolver lists
 * directly.
 */
#include "dns01/lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dns01/test_util.h"
#include "platform/test_support.h"

namespace corvane::dns01 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::CapturingHandler;
using testutil::RR;
using testutil::TXTRecord;

constexpr char kResolver[] = "10.0.0.1:53";
constexpr char kResolver2[] = "10.0.0.2:53";
constexpr char kDevice[] = "10.9.9.9:53";
constexpr char kNS1[] = "192.0.2.1:53";
constexpr char kNS2[] = "192.0.2.2:53";
constexpr char kName[] = "_acme-challenge.example.org.";
constexpr char kLookupTarget[] = "abc.dns01.example.net.";

// One simulated server: its records, and how it fails.
struct Server {
  std::vector<Record> records;
  // A server that is down gives a transport error, while rcode makes it answer with that code; the
  // lookup treats both as unavailable, apart from 0 and NXDOMAIN.
  bool down = false;
  int rcode = 0;
  bool authoritative = true;
};

// A small DNS world behind the Exchange injection point. Resolvers answer from the recursive
// records (the NS and address records of the zones); authoritative servers from their own.
class World {
 public:
  // Zones exist at example.org. and dns01.example.net. only, so a lookup for a deeper name has to
  // climb to one of them. Both list ns1 before ns2, which makes kNS1 the first authority asked.
  World() {
    std::vector<Record> recursive = {
        RR("example.org.", RRType::NS, "ns1.example.net."),
        RR("example.org.", RRType::NS, "ns2.example.net."),
        RR("ns1.example.net.", RRType::A, "192.0.2.1"),
        RR("ns2.example.net.", RRType::A, "192.0.2.2"),
        RR("dns01.example.net.", RRType::NS, "ns1.example.net."),
        RR("dns01.example.net.", RRType::NS, "ns2.example.net."),
    };
    servers[kResolver].records = recursive;
    servers[kResolver2].records = recursive;
    servers[kDevice].records = recursive;
    // Indexing creates the entry. Without it the exchange would refuse connections to the
    // authority, where an empty server should answer NXDOMAIN.
    servers[kNS1];
    servers[kNS2];
  }

  // Adds a record to both authoritative servers (and to the device resolver's cache).
  void Publish(const Record& record) {
    servers[kNS1].records.push_back(record);
    servers[kNS2].records.push_back(record);
    servers[kDevice].records.push_back(record);
  }

  // Both callbacks capture this World, so it must outlive the lookup. kResolver2 has records but
  // is not in the list; a test that wants it sets Servers itself.
  DNSLookup Lookup() {
    DNSLookup lookup;
    lookup.Servers = {kResolver};
    lookup.Exchange = [this](const base::Context&, const Message& query,
                             std::string_view server) -> base::Result<Message> {
      std::lock_guard lock(mu);
      asked.push_back(std::string(server) + " " + query.question_name + " " +
                      std::to_string(query.question_type) + (query.recursion_desired ? " rd" : ""));
      auto it = servers.find(std::string(server));
      if (it == servers.end() || it->second.down) return base::Fail("connection refused");
      Message answer;
      answer.response = true;
      answer.rcode = it->second.rcode;
      answer.authoritative = it->second.authoritative;
      answer.question_name = query.question_name;
      answer.question_type = query.question_type;
      // Separates a name with no records, which gives NXDOMAIN, from one that has records of other
      // types only, which gives an empty answer without error.
      bool exists = false;
      for (const Record& r : it->second.records) {
        if (!SameName(r.name, query.question_name)) continue;
        exists = true;
        if (r.type == query.question_type) answer.answer.push_back(r);
      }
      if (!exists && answer.rcode == 0) answer.rcode = kRcodeNXDomain;
      return answer;
    };
    lookup.LocalServers = [this]() -> base::Result<std::vector<std::string>> {
      if (!local_error.empty()) return base::Fail(local_error);
      return local;
    };
    lookup.Log = base::log::Logger(log);
    return lookup;
  }

  // Queries sent to `server`.
  size_t Asked(std::string_view server) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& line : asked) n += line.starts_with(std::string(server) + " ");
    return n;
  }

  std::map<std::string, Server> servers;
  std::vector<std::string> local = {kDevice};
  std::string local_error;
  std::shared_ptr<CapturingHandler> log = CapturingHandler::Make();
  std::mutex mu;
  std::vector<std::string> asked;
};

std::string Link(int i) { return "hop" + std::to_string(i) + ".example.org."; }

// A chain from kName through `links` CNAME records: kName -> hop1 -> ... -> hop<links>.
void Chain(World& world, int links) {
  std::string from = kName;
  for (int i = 1; i <= links; i++) {
    world.Publish(RR(from, RRType::CNAME, Link(i)));
    from = Link(i);
  }
}

// Seven links use lookups 1 to 7 and the eighth finds no CNAME, so hop7 is returned; with eight
// links the eighth lookup still finds a target and fails. Without links the first lookup already
// finds nothing.
TEST(DNSLookupCNAME, ChainsUpToTheLimit) {
  struct Case {
    int links;
    std::string want;  // the result, or the error text
  };
  const std::vector<Case> cases = {
      {1, Link(1)},
      {7, Link(7)},
      {8, "DNS CNAME chain exceeds eight hops"},
      {0, "no CNAME is published at _acme-challenge.example.org."},
  };
  for (const Case& c : cases) {
    World world;
    Chain(world, c.links);
    base::Result<std::string> got = world.Lookup().CNAME(base::Context::Background(), kName);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.links;
  }
}

// The two names point at each other, so each lookup finds a target. Nothing detects the loop as
// such; the lookup limit ends it.
TEST(DNSLookupCNAME, LoopFailsAfterEightLookups) {
  World world;
  world.Publish(RR(kName, RRType::CNAME, Link(1)));
  world.Publish(RR(Link(1), RRType::CNAME, kName));
  base::Result<std::string> got = world.Lookup().CNAME(base::Context::Background(), kName);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "DNS CNAME chain exceeds eight hops");
}

TEST(DNSLookupCNAME, NameWithoutDotIsQualifiedAndCaseIgnored) {
  World world;
  // The record differs from the query in case and its target has no final dot. The result gains
  // the dot but keeps the target's case.
  world.Publish(RR("_ACME-challenge.Example.ORG.", RRType::CNAME, "ABC.dns01.example.net"));
  base::Result<std::string> got =
      world.Lookup().CNAME(base::Context::Background(), "_acme-challenge.example.org");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ABC.dns01.example.net.");
}

TEST(DNSLookupCNAME, AuthoritativeServersMustAgree) {
  struct Case {
    std::string name;
    std::string ns1_target;  // empty: no CNAME on that server
    std::string ns2_target;
    std::string want;
  };
  // The last case passes because names compare without case, and the result is the spelling of
  // kNS1, the first to answer.
  const std::vector<Case> cases = {
      {"one without", kLookupTarget, "",
       "DNS servers disagree on the CNAME; wait for DNS publication"},
      {"different", kLookupTarget, "other.example.net.",
       "DNS servers disagree on the CNAME; wait for DNS publication"},
      {"case only", kLookupTarget, "ABC.DNS01.example.net.", kLookupTarget},
  };
  for (const Case& c : cases) {
    World world;
    if (!c.ns1_target.empty()) {
      world.servers[kNS1].records.push_back(RR(kName, RRType::CNAME, c.ns1_target));
    }
    if (!c.ns2_target.empty()) {
      world.servers[kNS2].records.push_back(RR(kName, RRType::CNAME, c.ns2_target));
    }
    base::Result<std::string> got = world.Lookup().CNAME(base::Context::Background(), kName);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
}

// kNS1 answers properly and the device resolver holds the value, yet the answer of kNS2 ends the
// lookup: its error is definite, so no other source is asked.
TEST(DNSLookupTXT, NonAuthoritativeAnswerRefusedWithoutFallback) {
  World world;
  world.Publish(TXTRecord(kLookupTarget, {"value"}));
  world.servers[kNS2].authoritative = false;
  base::Status got = world.Lookup().TXT(base::Context::Background(), kLookupTarget, "value");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "DNS server 192.0.2.2:53 returned a non-authoritative answer");
  EXPECT_FALSE(got.error().Is(errDNSUnavailable));
  EXPECT_EQ(world.Asked(kDevice), 0u);
}

TEST(DNSLookupTXT, MatchesJoinedStringsAtTheOwnerOnly) {
  struct Case {
    std::string name;
    std::vector<Record> records;
    bool ok;
  };
  // Matching is on the whole joined value and byte for byte, so "val" plus "ue" passes while
  // "valu" and "VALUE" fail. One matching record among several is enough.
  const std::vector<Case> cases = {
      {"single", {TXTRecord(kLookupTarget, {"value"})}, true},
      {"split strings", {TXTRecord(kLookupTarget, {"val", "ue"})}, true},
      {"among others",
       {TXTRecord(kLookupTarget, {"other"}), TXTRecord(kLookupTarget, {"value"})},
       true},
      {"other owner", {TXTRecord("x.dns01.example.net.", {"value"})}, false},
      {"prefix only", {TXTRecord(kLookupTarget, {"valu"})}, false},
      {"case differs", {TXTRecord(kLookupTarget, {"VALUE"})}, false},
      {"nothing (NXDOMAIN)", {}, false},
  };
  for (const Case& c : cases) {
    World world;
    for (const Record& r : c.records) world.Publish(r);
    base::Status got = world.Lookup().TXT(base::Context::Background(), kLookupTarget, "value");
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(),
                "DNS has not published the expected TXT at abc.dns01.example.net. (TXT contents "
                "omitted)")
          << c.name;
      EXPECT_THAT(got.error().message(), Not(HasSubstr("other"))) << c.name;
    }
  }
}

// SERVFAIL is an unavailable answer, so tryServers goes on to kResolver2 within the same list. As
// that one answers, localDiscovery_ stays unset and the device resolver is not asked.
TEST(DNSLookupTXT, ServfailResolverFallsBackToTheNext) {
  World world;
  world.Publish(TXTRecord(kLookupTarget, {"value"}));
  world.servers[kResolver].rcode = kRcodeServFail;
  DNSLookup lookup = world.Lookup();
  lookup.Servers = {kResolver, kResolver2};
  EXPECT_TRUE(lookup.TXT(base::Context::Background(), kLookupTarget, "value"));
  EXPECT_GT(world.Asked(kResolver2), 0u);
  EXPECT_EQ(world.Asked(kDevice), 0u);
}

// The authorities stay up here, so the device resolver is used for discovery only. The first
// refused query sets localDiscovery_, and the second lookup gets a new Call with that flag and the
// log flag cleared.
TEST(DNSLookupTXT, UnreachableResolversFallBackToDeviceResolversLoggedOncePerCall) {
  World world;
  world.Publish(TXTRecord(kLookupTarget, {"value"}));
  world.servers[kResolver].down = true;
  DNSLookup lookup = world.Lookup();
  ASSERT_TRUE(lookup.TXT(base::Context::Background(), kLookupTarget, "value"));
  const std::string message =
      "External DNS unavailable; falling back to device DNS servers (recursive answers may be "
      "cached)";
  EXPECT_EQ(world.log->Count(message), 1u);
  // Later recursive queries of the same call went straight to the device resolver: the public
  // one was asked once only (the first NS query).
  EXPECT_EQ(world.Asked(kResolver), 1u);
  // A new call starts afresh.
  ASSERT_TRUE(lookup.TXT(base::Context::Background(), kLookupTarget, "value"));
  EXPECT_EQ(world.log->Count(message), 2u);
  EXPECT_EQ(world.Asked(kResolver), 2u);
}

// Discovery works, kNS1 has the value and kNS2 is skipped, so records adds a single device answer.
// That answer must hold the value too: without it the lookup fails although kNS1 has published.
TEST(DNSLookupTXT, UnreachableAuthorityAddsTheDeviceAnswer) {
  struct Case {
    std::string name;
    bool device_has_value;
    bool ok;
  };
  for (const Case& c :
       std::vector<Case>{{"device agrees", true, true}, {"device lacks value", false, false}}) {
    World world;
    world.servers[kNS1].records.push_back(TXTRecord(kLookupTarget, {"value"}));
    world.servers[kNS2].down = true;
    if (c.device_has_value)
      world.servers[kDevice].records.push_back(TXTRecord(kLookupTarget, {"value"}));
    base::Status got = world.Lookup().TXT(base::Context::Background(), kLookupTarget, "value");
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(world.Asked(kDevice), 1u) << c.name;
  }
}

// Each case breaks one stage of discovery and states whether the error wraps errDNSUnavailable.
// Where it does, records has also tried the device resolvers before giving up, so the text comes
// from that second attempt.
TEST(DNSLookupTXT, ErrorsOfDiscovery) {
  struct Case {
    std::string name;
    std::function<void(World&, DNSLookup&)> change;
    std::string want;
    bool unavailable;
  };
  const std::vector<Case> cases = {
      {"no device resolvers",
       [](World& w, DNSLookup&) {
         w.servers[kResolver].down = true;
         w.local.clear();
       },
       "DNS service unavailable: no DNS servers configured", true},
      {"device configuration unreadable",
       [](World& w, DNSLookup&) {
         w.servers[kResolver].down = true;
         // The wanted text lacks this detail: local replaces the error of the callback with its
         // own.
         w.local_error = "secret detail";
       },
       "DNS service unavailable: device DNS configuration could not be read", true},
      {"all resolvers refuse",
       [](World& w, DNSLookup&) {
         w.servers[kResolver].rcode = 5;
         w.servers[kDevice].rcode = 5;
       },
       "DNS service unavailable: DNS server 10.9.9.9:53 returned REFUSED", true},
      {"unknown rcode has no name",
       [](World& w, DNSLookup&) {
         // The text ends after "returned " because RcodeName gives an empty name for this code.
         w.servers[kResolver].rcode = 13;
         w.servers[kDevice].rcode = 13;
       },
       "DNS service unavailable: DNS server 10.9.9.9:53 returned ", true},
      {"no zone has NS records",
       [](World& w, DNSLookup&) {
         for (const char* s : {kResolver, kDevice}) {
           // Type 2 is NS. The remaining answers are usable but hold no NS record, so the walk
           // goes up to "net." and stops without a host.
           std::erase_if(w.servers[s].records, [](const Record& r) { return r.type == 2; });
         }
       },
       "authoritative DNS servers could not be discovered", false},
      {"NS host without address",
       [](World& w, DNSLookup&) {
         std::erase_if(w.servers[kResolver].records,
                       [](const Record& r) { return r.name == "ns2.example.net."; });
       },
       "no public address for authoritative DNS server ns2.example.net.", false},
      {"too many NS hosts",
       [](World& w, DNSLookup&) {
         // With ns1 and ns2 this makes 17 hosts, one over the limit of 16. The count is checked
         // before addresses are looked up, so the new hosts need none.
         for (int i = 0; i < 15; i++) {
           w.servers[kResolver].records.push_back(
               RR("dns01.example.net.", RRType::NS, "x" + std::to_string(i) + ".example.net."));
         }
       },
       "too many authoritative DNS servers", false},
  };
  for (const Case& c : cases) {
    World world;
    world.Publish(TXTRecord(kLookupTarget, {"value"}));
    DNSLookup lookup = world.Lookup();
    c.change(world, lookup);
    base::Status got = lookup.TXT(base::Context::Background(), kLookupTarget, "value");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(got.error().Is(errDNSUnavailable), c.unavailable) << c.name;
  }
}

TEST(DNSLookupTXT, AuthorityReachedByIPv6WhenNoIPv4) {
  World world;
  // Together with the next step this leaves ns2 with an AAAA record alone: the A query returns no
  // data and the lookup goes on to AAAA.
  std::erase_if(world.servers[kResolver].records,
                [](const Record& r) { return r.name == "ns2.example.net."; });
  world.servers[kResolver].records.push_back(RR("ns2.example.net.", RRType::AAAA, "2001:db8::53"));
  world.servers["[2001:db8::53]:53"].records.push_back(TXTRecord(kLookupTarget, {"value"}));
  world.servers[kNS1].records.push_back(TXTRecord(kLookupTarget, {"value"}));
  EXPECT_TRUE(world.Lookup().TXT(base::Context::Background(), kLookupTarget, "value"));
  EXPECT_EQ(world.Asked("[2001:db8::53]:53"), 1u);
}

TEST(DNSLookupTXT, AuthoritativeQueriesAskNoRecursion) {
  World world;
  world.Publish(TXTRecord(kLookupTarget, {"value"}));
  ASSERT_TRUE(world.Lookup().TXT(base::Context::Background(), kLookupTarget, "value"));
  for (const std::string& line : world.asked) {
    // The equality checks both directions: queries to 10.* must ask for recursion and those to the
    // authorities must not.
    EXPECT_EQ(line.ends_with(" rd"), line.starts_with("10.")) << line;
  }
}

// query checks the context before the exchange, so nothing is asked. The error does not wrap
// errDNSUnavailable, hence neither recursive nor records falls back.
TEST(DNSLookupTXT, CancelledContextIsDefinite) {
  World world;
  world.Publish(TXTRecord(kLookupTarget, {"value"}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status got = world.Lookup().TXT(ctx, kLookupTarget, "value");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrCanceled));
  EXPECT_TRUE(world.asked.empty());
}

TEST(ServerAddress, BracketsIPv6) {
  EXPECT_EQ(ServerAddress("192.0.2.1"), "192.0.2.1:53");
  EXPECT_EQ(ServerAddress("2001:db8::1"), "[2001:db8::1]:53");
  EXPECT_EQ(ServerAddress("fe80::1%12"), "[fe80::1%12]:53");
}

TEST(PublicResolvers, ThreeOnPort53) {
  std::vector<std::string> servers = PublicResolvers();
  ASSERT_EQ(servers.size(), 3u);
  for (const std::string& s : servers) EXPECT_TRUE(s.ends_with(":53")) << s;
}

TEST(DeviceResolvers, Port53WithoutDuplicates) {
  platform::testing::TempDir tmp;
  const std::string path = tmp.Join("resolv.conf");
  ASSERT_TRUE(platform::testing::WriteFile(
      path, "nameserver 192.0.2.1\nnameserver fe80::1%12\nnameserver 192.0.2.1\n"));
  base::Result<std::vector<std::string>> got = deviceResolversFrom(path);
  ASSERT_TRUE(got) << got.error().message();
  // The repeated first address is dropped and the order of first appearance kept.
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.1:53", "[fe80::1%12]:53"}));

  // A readable file without nameserver lines is a success with an empty list, unlike a missing
  // file, which is an error.
  ASSERT_TRUE(platform::testing::WriteFile(path, "search example.org\n"));
  got = deviceResolversFrom(path);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  got = deviceResolversFrom(tmp.Join("missing"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("read adapter DNS settings: cannot open"));
}

}  // namespace
}  // namespace corvane::dns01
