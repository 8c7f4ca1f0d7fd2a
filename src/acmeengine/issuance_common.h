// Small pieces shared by the ACME and the private CA issuance paths. Internal to the engine; pure
// functions (sendProgress calls the caller's function), safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "acmeengine/engine.h"
#include "acmeengine/state.h"
#include "base/time.h"

namespace corvane::acmeengine {

// Calls `progress`, when there is one, with one event.
void sendProgress(const ProgressFunc& progress, std::string_view type, std::string_view message);

// "2025-03-04 17:05 CET": the instant in the host's time zone (UTC when it cannot be told).
std::string localMinute(base::Time t);

// The issued generation of `s` as a superseded record of its own.
IssuedRecord issuedRecord(const State& s);

}  // namespace corvane::acmeengine
