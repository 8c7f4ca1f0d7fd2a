// The names an installed certificate answers to and whether a monitored endpoint's host is one of
// them: what the check right after an installation uses to pick the endpoints that serve the new
// certificate.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acmeengine/state.h"
#include "config/config.h"

namespace corvane::agent {

// At most this many certificate names are kept.
inline constexpr size_t kMaxRecheckNames = 200;

// The certificate's configured domains, then the installed certificate's DNS names: each trimmed,
// lower-cased and stripped of one trailing dot; empty ones and repeats dropped; the first 200
// kept; then sorted in byte order.
std::vector<std::string> certificateNames(const config::Certificate& certificate,
                                          const acmeengine::State& state);

// Whether `host`, normalised as the names are, is one of `names` or one label below a "*."
// name of them.
bool coversHost(const std::vector<std::string>& names, std::string_view host);

}  // namespace corvane::agent
