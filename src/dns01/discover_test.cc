/*
 * Runs Discover against a fake platform over real HTTPS and compares the completed delegation, or
 * the error text, with the expected one. Each test goes through the fixture's Run, whose client
 * trusts only the fake's root certificate and waits for nothing between retries. Where the API
 * base must name the platform's own host, ServePlatformHost puts Redirecting in front of the HTTP
 * client, so Discover sees that host while the request reaches the fake. The last test feeds the
 * result to Provider and reads the published value back through fake DNS.
 */
#include "dns01/discover.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/build_settings.h"
#include "dns01/lookup.h"
#include "dns01/provider.h"
#include "platform/http_client.h"
#include "platform/machine_protect.h"
#include "platform/test_support.h"
#include "safeio/store.h"
#include "secrets/store.h"
#include "testing/fake_delegation.h"
#include "testing/fake_dns.h"
#include "testing/fake_platform.h"

namespace corvane::dns01 {
namespace {

constexpr char kID[] = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
constexpr char kCredential[] = "delegation-secret-key";
constexpr char kSubdomain[] = "a1b2c3";
// Its first label equals kSubdomain, so it passes Discover's ownership check on a host that is not
// the platform's.
constexpr char kOtherHostTarget[] = "a1b2c3.acme.example.net";
// Composed as Discover composes it for the platform's hosts: subdomain, dot, zone.
const std::string kPlatformTarget =
    std::string(kSubdomain) + "." + std::string(build::kPlatformDNS01Zone);

// Sends requests for one origin to another: the platform's own API host is served by the fake
// platform, as a name server of the test would.
class Redirecting final : public platform::HttpClient {
 public:
  Redirecting(std::shared_ptr<platform::HttpClient> next, std::string from, std::string to)
      : next_(std::move(next)), from_(std::move(from)), to_(std::move(to)) {}

  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          const platform::HttpRequest& request) override {
    // The request is const, so the URL is rewritten in a copy; method, headers and body go on
    // unchanged.
    platform::HttpRequest sent = request;
    if (sent.url.starts_with(from_ + "/")) sent.url = to_ + sent.url.substr(from_.size());
    return next_->Do(ctx, sent);
  }

 private:
  std::shared_ptr<platform::HttpClient> next_;
  std::string from_;
  std::string to_;
};

std::string Upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which a plain char above 0x7F can have; hence the
  // cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Retry waits of the platform client pass at once.
class SkippingClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::Date(2026, 1, 1); }
  // Ignores the duration but still reports the context's error, so a cancelled context ends a
  // retry loop as it would with a real clock.
  base::Status Sleep(const base::Context& ctx, base::Duration) override { return ctx.Err(); }
};

// Member order matters here, as members are destroyed in reverse: the client goes first, then the
// HTTP client and the clock it uses, then the fake delegation, and last the platform and DNS
// servers that the delegation was built on.
class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With only the fake's root accepted, a request that slipped past the redirect to a real host
    // would fail its TLS handshake.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = platform_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http);
    direct_ = std::shared_ptr<platform::HttpClient>(std::move(*http));
    client_ =
        cloud::Client{.HTTP = direct_, .Version = "1.0.0", .clock = &clock_, .jitter = [](int64_t) {
                        return int64_t{0};
                      }};
  }
  // Drops the client's reference, and with it a Redirecting if one was set. direct_ keeps its own
  // until the fixture is destroyed, still ahead of platform_.
  void TearDown() override { client_.HTTP.reset(); }

  // Requests to https://<host> go to the fake platform.
  void ServePlatformHost(std::string_view host) {
    // Wraps direct_ and not the current client, so a further call replaces the earlier redirect
    // instead of stacking on it; the loop over hosts relies on this.
    client_.HTTP =
        std::make_shared<Redirecting>(direct_, "https://" + std::string(host), platform_.Origin());
  }

  // The delegation's braces in the tests are filled in the order id, domain, API base, CNAME
  // target.
  base::Result<config::Delegation> Run(config::Delegation delegation,
                                       std::string_view key = kCredential) {
    return Discover(base::Context::Background(), client_, delegation, base::SecretBuffer(key));
  }
  // Folding success into "ok" lets one comparison cover both outcomes, and a mismatch prints the
  // actual error.
  static std::string Error(const base::Result<config::Delegation>& r) {
    return r ? "ok" : r.error().message();
  }
  // Counts the GETs that reached the fake since the test began, refused and retried ones included,
  // so expectations later in a test are cumulative.
  size_t Requests() { return platform_.Requests("GET", delegation_.Path()).size(); }

  testing::FakeDNS dns_;
  // Declared before the client: destroyed after its pooled connections.
  testing::FakePlatform platform_;
  testing::FakeDelegation delegation_{platform_,
                                      {.id = kID,
                                       .credential = kCredential,
                                       .cname_target = kPlatformTarget,
                                       .subdomain = kSubdomain,
                                       .dns = &dns_}};
  // client_ holds a plain pointer to this clock, so it must stay declared before client_.
  SkippingClock clock_;
  std::shared_ptr<platform::HttpClient> direct_;
  cloud::Client client_;
};

TEST_F(DiscoverTest, PlatformHostSetsItsOwnDestination) {
  // On the platform's own hosts the destination follows from the subdomain, whatever the user
  // entered (here: another subdomain's destination, or nothing).
  struct Case {
    std::string host;
    std::string entered;
  };
  // The entered targets would fail the ownership check if they were used, so success shows that
  // they were replaced. The upper-case host checks that the platform's host is recognised whatever
  // its letter case.
  const Case cases[] = {
      {std::string(build::kPlatformAPIHost), ""},
      {std::string(build::kPlatformAPIHost), "zzz999.dns01.corvane.io"},
      {std::string(build::kPlatformDomain), "other.example.net"},
      {Upper(build::kPlatformAPIHost), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.entered);
    ServePlatformHost(c.host);
    const std::string base = "https://" + c.host;
    // The trailing "/" is dropped only for the request route; the returned api_base must still
    // carry it. The domain, in contrast, comes back lower-cased and without its final dot.
    auto got = Run({kID, "Example.ORG.", base + "/", c.entered});
    ASSERT_EQ(Error(got), "ok");
    EXPECT_EQ(got->id, kID);
    EXPECT_EQ(got->domain, "example.org");
    EXPECT_EQ(got->api_base, base + "/");
    EXPECT_EQ(got->cname_target, kPlatformTarget);
  }
  // One GET for each case: nothing was retried, and every request went through the redirect.
  ASSERT_EQ(Requests(), std::size(cases));
  // One GET of the delegation's route carrying the credential as the API key.
  const testing::FakeRequest request = platform_.Requests("GET", delegation_.Path()).front();
  EXPECT_EQ(request.Header("X-Api-Key"), kCredential);
  EXPECT_EQ(request.query, "");
}

TEST_F(DiscoverTest, OtherHostNeedsTheEnteredDestination) {
  struct Case {
    std::string entered;
    std::string want;  // the completed target, or the error
  };
  // The target is normalised before it is compared with "a1b2c3.", so the mixed-case entry with a
  // final dot passes. "a1b2c3x." fails because the dot belongs to the prefix. The last two entries
  // are already refused as DNS names and never reach that comparison.
  const Case cases[] = {
      {kOtherHostTarget, kOtherHostTarget},
      {"A1B2C3.Acme.Example.NET.", kOtherHostTarget},
      {"", "custom Corvane hosts require the CNAME destination in Advanced settings"},
      {"zzz999.acme.example.net",
       "the credential belongs to a different CNAME destination; verify the username or clear "
       "the Advanced destination"},
      // The subdomain must be the destination's whole first label.
      {"a1b2c3x.acme.example.net",
       "the credential belongs to a different CNAME destination; verify the username or clear "
       "the Advanced destination"},
      {"a1b2c3", "a fully qualified DNS name is required"},
      {"a1b2c3..example.net", "invalid DNS label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entered);
    // The fake's own address is not a platform host, so no redirect is needed and the entered
    // destination counts.
    auto got = Run({kID, "example.org", delegation_.APIBase(), c.entered});
    // `want` is a target or an error text depending on the branch; a row that succeeds when it
    // should fail still shows up, because its target cannot equal the error text.
    if (got) {
      EXPECT_EQ(got->cname_target, c.want);
      EXPECT_EQ(got->api_base, delegation_.APIBase());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(DiscoverTest, RefusedInputSendsNothing) {
  struct Case {
    config::Delegation delegation;
    std::string want;
  };
  const std::string base = delegation_.APIBase();
  const std::string kInputText = "enter the delegation username (UUID) and HTTPS API base";
  // Each row spoils a single field, so the error can only come from that one. ID and API base are
  // checked first, then the domain, all ahead of the request.
  const Case cases[] = {
      {{"", "example.org", base, kOtherHostTarget}, kInputText},
      {{"not-a-uuid", "example.org", base, kOtherHostTarget}, kInputText},
      {{"00000000-0000-0000-0000-000000000000", "example.org", base, kOtherHostTarget}, kInputText},
      {{kID, "example.org", "http://127.0.0.1:1", kOtherHostTarget}, kInputText},
      {{kID, "example.org", base + "?x=1", kOtherHostTarget}, kInputText},
      {{kID, "example.org", "", kOtherHostTarget}, kInputText},
      {{kID, "*.example.org", base, kOtherHostTarget}, "invalid DNS name"},
      {{kID, "", base, kOtherHostTarget}, "a fully qualified DNS name is required"},
      {{kID, "localhost", base, kOtherHostTarget}, "a fully qualified DNS name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delegation.id + " " + c.delegation.domain + " " + c.delegation.api_base);
    EXPECT_EQ(Error(Run(c.delegation)), c.want);
  }
  // Checked once after the loop: a request from any of the rows would make the count non-zero.
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(DiscoverTest, UnusableSubdomainIsRefused) {
  const std::string kText = "delegation API did not return a valid subdomain";
  struct Case {
    std::string body;
    std::string want;
  };
  // Two checks are at work. validSubdomain refuses an empty text, a dot, a slash, a backslash and
  // a space; a missing or null member counts as empty. What it lets through is judged as part of
  // the destination by config::Domain: the NUL byte, and the 64 letters, one more than the 63 a
  // DNS label may have.
  const Case cases[] = {
      {R"({"values":[],"subdomain":"a1.b2"})", kText},
      {R"({"values":[],"subdomain":"a1 b2"})", kText},
      {R"({"values":[],"subdomain":"a1/b2"})", kText},
      {R"({"values":[],"subdomain":"a1\\b2"})", kText},
      {R"({"values":[],"subdomain":""})", kText},
      {R"({"values":[]})", kText},
      {R"({"subdomain":null})", kText},
      {R"({})", kText},
      // A subdomain that is no DNS label fails as a destination.
      {R"({"subdomain":"a1\u0000b2"})", "invalid DNS name"},
      {R"({"subdomain":")" + std::string(64, 'a') + R"("})", "invalid DNS label"},
      // Other members are not read.
      {R"({"values":"not a list","subdomain":"a1b2c3","extra":{}})", "ok"},
      // Letter case does not matter.
      {R"({"subdomain":"A1B2C3"})", "ok"},
  };
  // On the platform's host the destination is built from the answered subdomain, which is how the
  // odd ones get as far as config::Domain.
  ServePlatformHost(build::kPlatformAPIHost);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    delegation_.SetGETBody(c.body);
    EXPECT_EQ(
        Error(Run({kID, "example.org", "https://" + std::string(build::kPlatformAPIHost), ""})),
        c.want);
  }
}

TEST_F(DiscoverTest, PlatformFailuresAreTheClientsErrors) {
  // A wrong credential: the platform's refusal, as the platform client words it.
  auto refused = Run({kID, "example.org", delegation_.APIBase(), kOtherHostTarget}, "wrong-key");
  ASSERT_FALSE(refused);
  const auto* status = refused.error().As<cloud::HTTPError>();
  ASSERT_NE(status, nullptr) << refused.error().message();
  // The status stays readable behind the error, so callers can tell a refused credential from
  // other failures.
  EXPECT_EQ(status->Status, 401);
  // A 401 is final: one request and no retry.
  EXPECT_EQ(Requests(), 1u);

  // A temporary failure is retried.
  delegation_.FailNext("GET", 503);
  EXPECT_EQ(Error(Run({kID, "example.org", delegation_.APIBase(), kOtherHostTarget})), "ok");
  // One GET from the refused call, then two here: the 503 and the retry that succeeded.
  EXPECT_EQ(Requests(), 3u);

  // Not JSON, and an answer past the client's limit.
  delegation_.SetGETBody("<html>");
  EXPECT_EQ(Error(Run({kID, "example.org", delegation_.APIBase(), kOtherHostTarget})),
            cloud::ErrInvalidJSON.message());
  // The body is valid JSON with the right subdomain, so only its length, just over 1 MiB, can be
  // the reason for refusal.
  delegation_.SetGETBody(R"({"subdomain":"a1b2c3","pad":")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(Error(Run({kID, "example.org", delegation_.APIBase(), kOtherHostTarget})),
            cloud::ErrInvalidResponse.message());
}

TEST_F(DiscoverTest, DiscoveredDelegationPublishesThroughTheProvider) {
  // The completed delegation is one the DNS-01 provider can use as it is: with
  // "_acme-challenge." + domain pointing at the discovered destination, a value it publishes is
  // visible there through authoritative DNS. None of the delegation API's answers reaches the
  // observer of the agent's platform client: they are made with the delegation's credential.
  std::vector<std::string> observed;
  // Both callbacks write to the local list, so a request seen by the observer leaves a trace
  // whether or not it was answered.
  client_.observer = {.answered =
                          [&observed](std::string_view route, int status) {
                            observed.push_back(std::string(route) + " " + std::to_string(status));
                          },
                      .beforeRequest = [&observed] { observed.push_back("before"); }};
  ServePlatformHost(build::kPlatformAPIHost);
  auto got = Run({kID, "example.org", "https://" + std::string(build::kPlatformAPIHost), ""});
  ASSERT_EQ(Error(got), "ok");

  // One fake server plays both resolver and authority. Each zone needs its NS entry: example.org
  // for the CNAME, the platform's zone for the TXT value.
  dns_.AddNS("example.org", "ns.example.net");
  dns_.AddNS(build::kPlatformDNS01Zone, "ns.example.net");
  dns_.AddA("ns.example.net", "192.0.2.1");
  dns_.AddCNAME("_acme-challenge.example.org", got->cname_target);
  DNSLookup lookup;
  lookup.Servers = {dns_.Address()};
  const std::string address = dns_.Address();
  lookup.Exchange = [address](const base::Context& ctx, const Message& query,
                              std::string_view server) {
    return NetworkExchange(ctx, query, server == "192.0.2.1:53" ? address : server);
  };

  platform::testing::TempDir tmp;
  auto files = safeio::OpenState(tmp.Join("data"));
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_TRUE((*files)->OrganizeState());
  secrets::Store secrets =
      secrets::Store::New(**files, platform::MachineProtection(tmp.Join("machine/key")));
  // The credential is filed under the reference derived from the discovered delegation.
  ASSERT_TRUE(secrets.Put(SecretRef(*got), base::SecretBuffer(kCredential)));
  Provider provider;
  provider.Client = client_;
  provider.Secrets = &secrets;
  provider.Files = files->get();
  provider.LookupCNAME = [lookup](const base::Context& ctx, std::string_view name) {
    return lookup.CNAME(ctx, name);
  };
  provider.CheckTXT = [lookup](const base::Context& ctx, std::string_view name,
                               std::string_view value) { return lookup.TXT(ctx, name, value); };
  provider.SetDelegations({*got});

  const base::Context ctx = base::Context::Background();
  // Present and CleanUp take the key authorization, while the propagation check takes the TXT
  // value computed from it.
  const std::string value = Value("token.thumbprint");
  ASSERT_TRUE(provider.Present(ctx, "example.org", "", "token.thumbprint"));
  EXPECT_TRUE(provider.CheckPropagation(ctx, "example.org", value));
  ASSERT_TRUE(provider.CleanUp(ctx, "example.org", "", "token.thumbprint"));
  provider.Client.HTTP.reset();
  EXPECT_FALSE(platform_.Requests("GET", delegation_.Path()).empty());
  // One PUT published the value and one DELETE removed it; taking away the sole value needed no
  // second PUT.
  EXPECT_EQ(platform_.Requests("PUT", delegation_.Path()).size(), 1u);
  EXPECT_EQ(platform_.Requests("DELETE", delegation_.Path()).size(), 1u);
  // Empty although provider.Client was set from the observed client, so this covers the provider's
  // calls as well as the discovery GET.
  EXPECT_EQ(observed, std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::dns01
