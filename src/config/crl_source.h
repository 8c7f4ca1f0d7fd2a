// Sources of CRL distribution point monitors. Operators type them by hand, so one normaliser
// accepts URLs, file:// URLs and paths, turns them into one canonical form and says which kind
// it is; the CRL monitoring code uses the same normaliser and the same identity key when it adds
// or looks up a source. Paths follow the host's rules (platform/host_path.h); the messages name
// the Windows forms because they are what operators of the agent know.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace corvane::config {

inline constexpr std::string_view kCrlSourceURL = "url";
inline constexpr std::string_view kCrlSourceFile = "file";

// The message for a source that is neither a URL nor an absolute path.
inline constexpr std::string_view kErrCrlSourceShape =
    "Enter an http(s):// or ldap(s):// URL, or an absolute file path (C:\\..., "
    "\\\\server\\share\\..., or /...).";

struct CrlSource {
  std::string source;     // canonical form
  std::string_view kind;  // kCrlSourceURL or kCrlSourceFile
};

// The canonical form of a typed source: an http, https, ldap or ldaps URL with scheme and host
// lower-cased (path and query as written), or an absolute host path (file:// URLs become paths).
// URLs carrying credentials are refused.
base::Result<CrlSource> NormalizeCrlSource(std::string_view value);

// The identity of a source for duplicate checks and look-ups: trimmed and lower-cased, except that
// a path keeps the letter case where the host's file names do.
std::string CrlSourceKey(std::string_view source);

// Checks the crl_monitors section and rewrites each source in its canonical form (in place, as
// each monitor passes). The first rule broken gives the whole error.
base::Status validateCrlMonitors(Config& config);

}  // namespace corvane::config
