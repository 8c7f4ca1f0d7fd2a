// The TLS endpoint probe: one connection to host:port and the chain the server presents, trusted
// or not. Stateless; runs on the caller's thread and may run on many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "discovery/files.h"
#include "discovery/observation.h"

namespace corvane::discovery {

// Row errors of the probe.
inline constexpr std::string_view kTLSObservationFailed = "TLS observation failed";
inline constexpr std::string_view kNoPeerCertificate = "peer supplied no certificate";

// "host:port", with an IPv6 literal in square brackets.
std::string EndpointAddress(std::string_view host, uint16_t port);

// The row for the endpoint: the certificates the server sent, leaf first, and whether the leaf
// verifies for `host` against the trust anchors. A failure is the row's error, never the call's.
Observation TLS(const base::Context& ctx, std::string_view host, uint16_t port,
                const ProbeOptions& options = {});

}  // namespace corvane::discovery
