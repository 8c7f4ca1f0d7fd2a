// The system's name resolution: every address of a host name, as the host's resolver returns
// them (hosts file, DNS, ...), for callers that must see all addresses of a host before connecting
// to any (to refuse a host that resolves to a loopback or link-local address).
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::platform {

// The IPv4 and IPv6 addresses of `host` as literal texts ("192.0.2.1", "2001:db8::1"), in the
// resolver's order without repeats. An IP literal (IPv6 with or without brackets) gives itself. An
// error when the name does not resolve or resolves to nothing. The system resolver cannot be
// interrupted: a context that ends during the look-up is noticed when it returns.
base::Result<std::vector<std::string>> ResolveHost(const base::Context& ctx, std::string_view host);

}  // namespace corvane::platform
