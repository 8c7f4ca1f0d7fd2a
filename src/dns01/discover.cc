#include "dns01/discover.h"

#include <string>
#include <string_view>

#include "base/build_settings.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "config/url.h"
#include "dns01/delegation_api.h"

namespace corvane::dns01 {

namespace {

// The one member of the delegation API's GET answer that discovery reads.
struct subdomainAnswer {
  std::string subdomain;

  static const base::json::Table<subdomainAnswer>& JsonTable() {
    static const base::json::Table<subdomainAnswer> table{
        base::json::Optional("subdomain", &subdomainAnswer::subdomain)};
    return table;
  }
};

// A single DNS label as the API should name it; the destination built from it is checked again
// as a DNS name.
bool validSubdomain(std::string_view subdomain) {
  return !subdomain.empty() && subdomain.find_first_of("./\\ ") == std::string_view::npos;
}

// The API base is served by the platform itself (its API host or its own domain), not by a
// custom installation of the delegation API.
bool platformHost(std::string_view apiBase) {
  base::Result<config::URL> url = config::ParseURL(apiBase);
  if (!url) return false;
  const std::string host = url->Hostname();
  return base::EqualFoldASCII(host, build::kPlatformAPIHost) ||
         base::EqualFoldASCII(host, build::kPlatformDomain);
}

}  // namespace

base::Result<config::Delegation> Discover(const base::Context& ctx, const cloud::Client& client,
                                          const config::Delegation& delegation,
                                          const base::SecretBuffer& key) {
  if (!config::ValidUUID(delegation.id) || !config::HTTPS(delegation.api_base)) {
    return base::Fail("enter the delegation username (UUID) and HTTPS API base");
  }
  config::Delegation out = delegation;
  base::Result<std::string> domain = config::Domain(delegation.domain, false);
  if (!domain) return base::Fail(std::move(domain.error()));
  out.domain = std::move(*domain);

  subdomainAnswer answer;
  base::Result<base::Time> got = callDelegation(ctx, client, "GET", delegation, key, cloud::Input(),
                                                cloud::Output::Into(answer));
  if (!got) return base::Fail(std::move(got.error()));
  if (!validSubdomain(answer.subdomain)) {
    return base::Fail("delegation API did not return a valid subdomain");
  }

  std::string destination = delegation.cname_target;
  if (platformHost(delegation.api_base)) {
    destination = answer.subdomain + "." + std::string(build::kPlatformDNS01Zone);
  } else if (destination.empty()) {
    return base::Fail("custom Corvane hosts require the CNAME destination in Advanced settings");
  }
  base::Result<std::string> target = config::Domain(destination, false);
  if (!target) return base::Fail(std::move(target.error()));
  if (!target->starts_with(base::ToLowerASCII(answer.subdomain) + ".")) {
    return base::Fail(
        "the credential belongs to a different CNAME destination; verify the username or clear "
        "the Advanced destination");
  }
  out.cname_target = std::move(*target);
  return out;
}

}  // namespace corvane::dns01
