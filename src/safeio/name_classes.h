// Classes of file names that decide how the agent protects a file: settings files must carry a
// protected list with full control for LocalSystem and Administrators, recoverable state files
// (the names the agent itself writes into its data directory) are repaired automatically when
// their list was changed, and key-bearing output files get a stricter list.
//
// Pure functions of the name; safe from any thread.
#pragma once

#include <string_view>

namespace corvane::safeio {

// "config.json" or a secret file "secret-<64 lower-case hex>.bin".
bool protectedSettingsFile(std::string_view name);

// A protected settings file or any other file the agent writes into its data directory.
bool recoverableStateFile(std::string_view name);

// The last path element, lower-cased, ends with ".key", ".pfx", ".p12", ".jks" or "-key.pem", or
// begins with ".corvane-pfx-" (the deployment's temporary PKCS#12 files).
bool KeyBearing(std::string_view name);

}  // namespace corvane::safeio
