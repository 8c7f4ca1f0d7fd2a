// The DNS servers configured on this machine's network adapters: the recursive resolvers the
// host itself uses. On Linux they are the "nameserver" lines of the resolver configuration file.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// The resolver configuration file the host uses.
inline constexpr std::string_view kResolverConfigPath = "/etc/resolv.conf";

// Largest resolver configuration read.
inline constexpr size_t kMaxResolverConfigBytes = 65536;

// The configured DNS server addresses in configured order, without port: IPv4 in dotted form,
// IPv6 in its standard text with "%" and a decimal zone (interface index) when the address
// carries one. Site-local IPv6 servers (fec0::/10), which are deprecated and never a public
// path, are left out; duplicates are kept (the caller decides). An empty list is a valid
// answer. `path` names the configuration to read (tests give their own file).
base::Result<std::vector<std::string>> AdapterDNSServers(
    std::string_view path = kResolverConfigPath);

}  // namespace corvane::platform
