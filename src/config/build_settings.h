// Settings fixed when the agent is built: names that belong to the platform operator and are
// compiled in rather than configured, so a configuration document cannot move them.
//
// The values below are this build's placeholders for the Corvane platform's DNS names. A release
// build for the real platform replaces them here, and only here.
#pragma once

#include <string_view>

namespace corvane::config {

// The DNS zone under which the platform publishes delegated DNS-01 challenge records; delegation
// discovery derives CNAME targets inside it.
inline constexpr std::string_view kPlatformDNS01Zone = "dns01.corvane.io";

// The suffix of delegation CNAME targets today: a dot followed by kPlatformDNS01Zone.
inline constexpr std::string_view delegationZoneSuffix = ".dns01.corvane.io";

// The suffix the platform used for delegation CNAME targets before the current zone; targets
// saved under it are rewritten to delegationZoneSuffix when a configuration is validated.
inline constexpr std::string_view legacyDelegationZoneSuffix = ".acme-dns.corvane.net";

static_assert(delegationZoneSuffix.starts_with('.') &&
                  delegationZoneSuffix.substr(1) == kPlatformDNS01Zone,
              "delegationZoneSuffix must be a dot followed by the platform's DNS-01 zone");
static_assert(legacyDelegationZoneSuffix.starts_with('.'),
              "legacyDelegationZoneSuffix must begin with a dot");

}  // namespace corvane::config
