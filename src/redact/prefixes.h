// Fixed prefixes of the platform's credentials, shared by the platform client (which checks the
// texts it is given) and redaction (which recognises them in free text). Values of this build.
#pragma once

#include <string_view>

namespace corvane::redact {

// An API key: the prefix, then its identifier, a dot and its secret part.
inline constexpr std::string_view kAPIKeyPrefix = "crv_";
// An install token: the prefix, then 12 hex digits, a dot and its secret part.
inline constexpr std::string_view kInstallTokenPrefix = "crvi_";

}  // namespace corvane::redact
