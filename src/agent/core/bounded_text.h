// Bounds on the texts the service keeps in its persisted state. Pure functions on values; safe
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/core/records.h"
#include "base/time.h"
#include "base/utf8.h"

namespace corvane::agent {

// Event field bounds, in bytes.
inline constexpr size_t kEventTypeBytes = 128;
inline constexpr size_t kEventResourceBytes = 256;
inline constexpr size_t kEventJobIDBytes = 64;
inline constexpr size_t kEventMessageBytes = 1024;

// An event with each field bounded. The message is stored as given: redacting it is the
// caller's duty.
Event boundedEvent(base::Time at, std::string_view type, std::string_view resource,
                   std::string_view job_id, std::string_view message);

}  // namespace corvane::agent
