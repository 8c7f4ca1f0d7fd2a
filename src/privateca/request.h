// Whether a configured certificate may be requested from a private CA: the CA's state, the
// certificate's reference to it, validity, and the CA's name constraints.
//
// Pure functions without state; any thread may call them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "config/ip_literal.h"
#include "privateca/ca.h"

namespace corvane::privateca {

// Whether `constraint` covers `address`: a CIDR range ("10.0.0.0/8", "2001:db8::/32") that
// contains it, or the same single address. An IPv4 address and its IPv4-mapped IPv6 form are one
// address, and a range written in IPv4-mapped form covers the IPv4 addresses it maps; other IPv6
// ranges never cover IPv4 addresses. A constraint that is neither form covers nothing.
bool ipWithin(const config::IPAddress& address, std::string_view constraint);

// Each text as an IP address (dotted decimal IPv4 or IPv6 text; no zone, brackets or white
// space), in input order. Error: "%q is not an IP address" for the first that is not.
base::Result<std::vector<config::IPAddress>> ParseIPs(std::span<const std::string> values);

// Whether certificate `p` (issuer "private-ca") may be requested from `ca` (validated) at `now`.
// The first failing rule ends the check with its text, naming the CA by DisplayName. CA ids are
// compared without regard to letter case: both are UUIDs, and the platform may publish either
// case.
base::Status CheckRequest(const CA& ca, const config::Certificate& p, base::Time now);

}  // namespace corvane::privateca
