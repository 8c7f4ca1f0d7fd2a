// Rules of replacing the live configuration that other commands share.
#pragma once

#include <string_view>

namespace corvane::agent {

// Whether a file monitor's path names a keystore that may have a password in the secret store:
// the extension (from the last dot after the last slash or backslash), in any letter case, is
// ".pfx", ".p12" or ".jks".
bool protectedFileMonitor(std::string_view path);

}  // namespace corvane::agent
