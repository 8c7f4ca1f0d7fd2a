// The file name patterns of the agent data directory. Each is compiled once, on first use, and is
// safe for concurrent matching from any thread. All are anchored and case-sensitive.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace corvane::safeio {

// A secret file: "secret-" + 64 lower-case hex digits + ".bin".
const RE2& secretFilePattern();
// A daily journal file; the two groups are the stream ("normal" or "debug") and the date.
const RE2& logFile();
// A downloaded installer package "agent-update-X.Y.Z.msi" (version parts without leading zeros).
const RE2& installerFilePattern();
// A configuration backup made before a store clean-up or the v2 migration.
const RE2& configBackupPattern();
// Runtime state of the issuance engine and of the logs: order, renewal-information, account and
// certificate files, journal files and the rotated service logs "agent.0.jsonl" to "agent.3.jsonl".
const RE2& runtimeStatePattern();

// True when the whole of `text` matches `re`.
bool FullMatch(const RE2& re, std::string_view text);

// A valid store file name: 1 to 160 characters, an ASCII letter or digit first, then letters,
// digits, "_", "." and "-"; so no separator, drive letter or parent reference can reach outside
// the store's directory.
bool ValidName(std::string_view name);

// A file name in a shared output directory: a valid store file name, or "_." followed by one, the
// form a web server's central certificate store looks for when a certificate covers a wildcard
// name ("*.example.org" is kept as "_.example.org.pfx").
bool ValidOutputName(std::string_view name);

}  // namespace corvane::safeio
