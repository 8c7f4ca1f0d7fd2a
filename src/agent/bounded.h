// Bounds on the texts and lists the service keeps in its persisted state. Pure functions on
// values; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "base/time.h"

namespace corvane::agent {

// Event field bounds, in bytes.
inline constexpr size_t kEventTypeBytes = 128;
inline constexpr size_t kEventResourceBytes = 256;
inline constexpr size_t kEventJobIDBytes = 64;
inline constexpr size_t kEventMessageBytes = 1024;
// Events kept: at most this many, newest first, while their encoding stays within the bytes.
inline constexpr size_t kMaxEvents = 500;
inline constexpr size_t kMaxEventsBytes = 131'072;

// The text as valid UTF-8 (invalid sequences removed) cut to at most `limit` bytes without
// splitting a character.
std::string boundedDiscoveryText(std::string_view text, size_t limit);

// An event with each field bounded. The message is stored as given: redacting it is the
// caller's duty.
Event boundedEvent(base::Time at, std::string_view type, std::string_view resource,
                   std::string_view job_id, std::string_view message);

// The newest events that fit the list's count and byte budget, each bounded, oldest first.
// Events that cannot be encoded are left out.
std::vector<Event> boundedEvents(const std::vector<Event>& events);

}  // namespace corvane::agent
