// ACME directory URLs: the canonical form used to name an account's EAB key, and the built-in
// table of known ACME CAs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::config {

inline constexpr std::string_view kInvalidACMEDirectoryURL = "invalid ACME directory URL";
inline constexpr std::string_view kInvalidACMEDirectoryHost = "invalid ACME directory host";
inline constexpr std::string_view kInvalidACMEDirectoryPort = "invalid ACME directory port";

// One known ACME CA. Built into the program, never stored.
struct ACMEPreset {
  std::string_view ID;
  std::string_view Name;       // display text
  std::string_view Directory;  // the CA's published ACME directory URL
  bool EABRequired = false;
  std::string_view Source;  // the CA's page about its directory URLs; empty when none
};

// The presets in their fixed order.
std::span<const ACMEPreset> ACMEPresets();

// The first preset whose Directory equals `directory` byte for byte.
std::optional<ACMEPreset> ACMEPresetForDirectory(std::string_view directory);

// True when `directory` is, byte for byte, the Let's Encrypt production or staging directory.
bool LetsEncrypt(std::string_view directory);

// The canonical spelling of an ACME directory URL, so that equivalent spellings name the same
// account: https, lower-case IDNA host without trailing dot (an IP address in canonical form,
// IPv6 in brackets), no port 443, the path as escaped in the URL or "/". Errors: the HTTPS()
// error unchanged, kInvalidACMEDirectoryURL, kInvalidACMEDirectoryHost,
// kInvalidACMEDirectoryPort.
base::Result<std::string> normalizedACMEDirectory(std::string_view raw);

}  // namespace corvane::config
