// The legacy list of monitored certificate files (`files`) and its conversion into file
// monitors, with the path identity that both use to tell two entries for one file apart.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace corvane::config {

// The identity of a monitored path: cleaned lexically and keyed as the host compares file names
// (platform/host_path.h), so spellings of one file compare equal.
std::string monitorPathKey(std::string_view path);

// Moves the legacy `files` list into `file_monitors` and empties it. Each path is cleaned and
// becomes an enabled monitor with the id "file-" + the first 16 bytes, in lower-case hex, of the
// SHA-256 of its monitorPathKey, so the same path gets the same id on every load; a path whose
// key an existing monitor (or an earlier entry) already has is dropped.
void migrateFiles(Config& config);

}  // namespace corvane::config
