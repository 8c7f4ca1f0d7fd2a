// The world around a DNS-01 issuance in tests: a fake platform serving one DNS-01 delegation, and
// a fake authoritative DNS server that publishes the delegation's values at its CNAME target and
// holds the zone records the DNS-01 checks walk ("_acme-challenge.example.org" is a CNAME to the
// target; both zones are announced under a name server whose address maps to the fake DNS). The
// ACME server is the test's own: pebble (validating against dns.Address()) or the fake ACME
// server. Also the clock such tests run on, and a private CA issuer over the platform client.
//
// Typical use:
//   testing::DNS01World world;
//   provider.Client = *world.PlatformClient("1.2.3");
//   ... provider.LookupCNAME and CheckTXT from world.Lookup()
//   provider.SetDelegations({world.Delegation()});
//   ... kDelegationCredential stored under dns01::SecretRef(world.Delegation())
//
// Destroy the world after the clients that talk to its platform (pooled connections keep a server
// thread waiting until they close). Thread safety: as FakePlatform and FakeDNS.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acmeengine/private_ca_issuer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cloud/client.h"
#include "config/config.h"
#include "dns01/lookup.h"
#include "testing/fake_delegation.h"
#include "testing/fake_dns.h"
#include "testing/fake_platform.h"

namespace corvane::testing {

// The wall clock, whose waits pass at once in the clock's own time (they advance it) and take at
// most a few milliseconds of real time, so that a peer working in real time makes progress while
// the code under test polls it. The fixed waits of an issuance (order polls, propagation checks)
// cost no real time; Waited() tells how much of the clock's time they took.
class HurriedClock final : public base::Clock {
 public:
  base::Time Now() const override;
  base::Status Sleep(const base::Context& ctx, base::Duration d) override;
  base::Duration Waited() const;

 private:
  mutable std::mutex mu_;
  base::Duration ahead_{};   // guarded by mu_
  base::Duration waited_{};  // guarded by mu_
};

inline constexpr char kDelegationID[] = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
inline constexpr char kDelegationCredential[] = "delegation-secret-key";
inline constexpr char kDelegationTarget[] = "abc.dns01.example.net";
inline constexpr char kDomain[] = "example.org";
// The address under which the fake DNS server is announced as the zones' name server.
inline constexpr char kNameServerAddress[] = "192.0.2.1";

class DNS01World {
 public:
  // `delegation_prefix`: the path between the platform's origin and "/dns-delegations", as
  // FakeDelegationOptions::prefix ("/api/v1" where the agent derives the delegation API from its
  // platform connection).
  explicit DNS01World(std::string delegation_prefix = "");
  DNS01World(const DNS01World&) = delete;
  DNS01World& operator=(const DNS01World&) = delete;

  // The delegation as configured: kDomain delegated to kDelegationTarget through the platform.
  config::Delegation Delegation() const;
  // A DNS lookup that uses the fake DNS as its recursive resolver and reaches it wherever the
  // zones announce their name server (kNameServerAddress).
  dns01::DNSLookup Lookup() const;
  // A platform client trusting only the fake platform's test CA, with no retry jitter.
  base::Result<cloud::Client> PlatformClient(std::string version) const;

  FakeDNS dns;
  FakePlatform platform;
  FakeDelegation delegation;
};

// The agent's private CA issuer in miniature: the CA offered under the certificate's configured
// id, and its issuance, both through `client` and the platform API at `api_base` with `api_key`.
class PlatformPrivateCAIssuer : public acmeengine::PrivateCAIssuer {
 public:
  PlatformPrivateCAIssuer(cloud::Client client, std::string api_base, std::string api_key)
      : client_(std::move(client)), base_(std::move(api_base)), key_(std::move(api_key)) {}

  base::Result<privateca::CA> CA(const base::Context& ctx,
                                 const config::Certificate& certificate) override;
  base::Result<privateca::Issued> Issue(const base::Context& ctx, std::string_view caID,
                                        const cloud::PrivateCAIssueRequest& request) override;

  // When set, CA() fails with this unavailability.
  std::optional<acmeengine::PrivateCAUnavailableError> unavailable;
  // When set, runs at the start of every Issue().
  std::function<void()> before_issue;

 private:
  cloud::Client client_;
  std::string base_;
  std::string key_;
};

}  // namespace corvane::testing
