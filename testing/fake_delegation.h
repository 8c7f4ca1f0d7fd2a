// The platform's DNS-01 delegation API for tests, served by a FakePlatform: the routes
// "<prefix>/dns-delegations/<id>/txt" (GET, PUT, DELETE) of one delegation, checked against its
// credential (X-Api-Key; 401 otherwise). The TXT values it holds are mirrored into a FakeDNS at
// the delegation's CNAME target when one is given, as the platform's DNS zone would publish them.
//
// Typical use:
//   testing::FakePlatform platform;
//   testing::FakeDNS dns;
//   testing::FakeDelegation delegation(platform, {.id = kID, .credential = "key",
//                                                 .cname_target = "abc.dns01.example", .dns =
//                                                 &dns});
//   ... configure the delegation with delegation.APIBase() and delegation.options().cname_target
//
// Thread safety: every method may be called from any thread while the platform runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/fake_dns.h"
#include "testing/fake_platform.h"

namespace corvane::testing {

struct FakeDelegationOptions {
  std::string id{};
  std::string credential{};
  // The CNAME target the delegation publishes at; its first label is the GET answer's
  // "subdomain" unless `subdomain` is set.
  std::string cname_target{};
  std::string subdomain{};
  // Path between the platform's origin and "/dns-delegations" (empty: the origin is the base).
  std::string prefix{};
  // Receives the values at cname_target; not owned; may be null.
  FakeDNS* dns = nullptr;
};

class FakeDelegation {
 public:
  // Installs the three routes on `platform`, which must outlive this object's use.
  FakeDelegation(FakePlatform& platform, FakeDelegationOptions options);
  ~FakeDelegation();
  FakeDelegation(const FakeDelegation&) = delete;
  FakeDelegation& operator=(const FakeDelegation&) = delete;

  // The API base to configure: the platform's origin followed by the prefix.
  std::string APIBase() const;
  // The route's path on the platform.
  std::string Path() const;
  const FakeDelegationOptions& options() const;

  // The values the delegation holds now, and a replacement of them (foreign challenges).
  std::vector<std::string> Values() const;
  void SetValues(std::vector<std::string> values);
  // GET answers this body instead of the values (hostile or malformed answers); empty restores.
  void SetGETBody(std::string body);
  // The next request of `method` is answered with `status` and changes nothing.
  void FailNext(std::string method, int status);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::testing
