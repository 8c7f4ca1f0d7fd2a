// Where each file of the agent data directory lives: six bucket sub-directories, or the root.
// Pure functions of the name; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace corvane::safeio {

// The buckets, in the order in which they are opened, organised and restored.
inline constexpr std::array<std::string_view, 6> stateBuckets = {"logs",  "secrets", "acme",
                                                                 "state", "updates", "backups"};

// The bucket a file name belongs to (one of stateBuckets), or empty text for a name that stays
// in the root ("config.json", "config.lock", "service.lock", anything unrecognised) and for an
// invalid name.
std::string_view stateBucket(std::string_view name);

}  // namespace corvane::safeio
