/*
 * Sets up the DNS records and the delegation for a DNS-01 test and hands out the objects that
 * reach them. The constructor announces both zones under one name server address, and Lookup()
 * turns queries for that address back to the fake DNS. HurriedClock keeps an offset under its lock
 * that grows with each completed wait. PlatformPrivateCAIssuer finds a CA by id in the platform's
 * list and forwards issuance to the same API.
 */
#include "testing/dns01_world.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/strings.h"
#include "cloud/private_ca.h"
#include "platform/http_client.h"

namespace corvane::testing {

// System time plus the waits completed so far: after a 30-second Sleep, the result is about 30
// seconds ahead.
base::Time HurriedClock::Now() const {
  std::lock_guard lock(mu_);
  return base::Time::FromChrono(std::chrono::system_clock::now()).Add(ahead_);
}

base::Status HurriedClock::Sleep(const base::Context& ctx, base::Duration d) {
  if (base::Status s = ctx.Err(); !s) return s;
  if (d <= base::Duration()) return base::Ok();
  // Waits without holding the lock, so other threads can still read the clock.
  ctx.WaitFor(std::min(d, base::Duration(5'000'000)));
  // A wait cut short by the context returns here, before the clock is advanced, and does not count
  // in Waited().
  if (base::Status s = ctx.Err(); !s) return s;
  std::lock_guard lock(mu_);
  ahead_ += d;
  waited_ += d;
  return base::Ok();
}

base::Duration HurriedClock::Waited() const {
  std::lock_guard lock(mu_);
  return waited_;
}

// The delegation takes the platform and the address of dns, so both must be declared before it in
// the class.
DNS01World::DNS01World(std::string delegation_prefix)
    : delegation(platform, {.id = kDelegationID,
                            .credential = kDelegationCredential,
                            .cname_target = kDelegationTarget,
                            .prefix = std::move(delegation_prefix),
                            .dns = &dns}) {
  dns.AddNS(kDomain, "ns.example.net");
  dns.AddNS("dns01.example.net", "ns.example.net");
  dns.AddA("ns.example.net", kNameServerAddress);
  dns.AddCNAME(std::string("_acme-challenge.") + kDomain, kDelegationTarget);
}

config::Delegation DNS01World::Delegation() const {
  return {kDelegationID, kDomain, delegation.APIBase(), kDelegationTarget};
}

dns01::DNSLookup DNS01World::Lookup() const {
  dns01::DNSLookup lookup;
  const std::string address = dns.Address();
  lookup.Servers = {address};
  lookup.Exchange = [address](const base::Context& ctx, const dns01::Message& query,
                              std::string_view server) {
    return dns01::NetworkExchange(
        ctx, query, server == std::string(kNameServerAddress) + ":53" ? address : server);
  };
  return lookup;
}

base::Result<cloud::Client> DNS01World::PlatformClient(std::string version) const {
  auto http =
      platform::NewHttpClient({.extra_roots_pem = platform.RootPEM(), .only_extra_roots = true});
  if (!http) return base::Fail(std::move(http.error()));
  return cloud::Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                       .Version = std::move(version),
                       .jitter = [](int64_t) { return int64_t{0}; }};
}

base::Result<privateca::CA> PlatformPrivateCAIssuer::CA(const base::Context& ctx,
                                                        const config::Certificate& certificate) {
  // Checked first, so a set unavailability fails the call without a request to the platform.
  if (unavailable) return base::Fail(acmeengine::MakePrivateCAUnavailableError(*unavailable));
  auto cas = cloud::PrivateCAs(client_, ctx, base_, base::SecretBuffer(key_));
  if (!cas) return base::Fail(std::move(cas.error()));
  for (privateca::CA& ca : *cas) {
    // Ids match without regard to ASCII case. The certificate must have private_ca set.
    if (base::EqualFoldASCII(ca.ID, certificate.private_ca->ca_id)) return std::move(ca);
  }
  return base::Fail(acmeengine::MakePrivateCAUnavailableError(
      {.Message = "the Corvane Private CA " + certificate.private_ca->ca_id +
                  " is no longer offered to this agent"}));
}

base::Result<privateca::Issued> PlatformPrivateCAIssuer::Issue(
    const base::Context& ctx, std::string_view caID, const cloud::PrivateCAIssueRequest& request) {
  // Runs before the request is sent, so a test can change the platform's state between CA() and
  // the issuance.
  if (before_issue) before_issue();
  return cloud::IssuePrivateCA(client_, ctx, base_, base::SecretBuffer(key_), caID, request);
}

}  // namespace corvane::testing
