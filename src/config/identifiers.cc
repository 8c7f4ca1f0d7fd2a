/*
 * Decides whether names, ids and URLs follow their rules, normalises DNS names and builds the
 * errors for refused file and keystore names. Id, file, keystore and service names go to
 * base::NameShaped with a length limit and one character class each for the first, inner and last
 * position; action names alone go through an RE2 pattern. Domain turns host input into the
 * lower-case ASCII form that Covers needs, because Covers compares bytes exactly. The compiled
 * action pattern is the only state kept between calls, so the functions can be called in any
 * order.
 */
#include "config/identifiers.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/idna.h"
#include "config/ip_literal.h"
#include "config/name_errors.h"
#include "config/url.h"

namespace corvane::config {
namespace {

// Compiles a pattern once; a pattern that fails to compile matches nothing.
const RE2& Pattern(const char* text) {
  RE2::Options options;
  options.set_log_errors(false);
  // Leaked on purpose: patterns live for the whole program and may be used during exit.
  return *new RE2(text, options);
}

// Names and identifiers are checked by their shape (base::NameShaped) rather than by bounded
// patterns, whose programs cost each process more to compile than all its checks.
constexpr bool IDChar(char c) {
  return base::IsDigit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}
constexpr bool IDFirst(char c) { return base::IsDigit(c) || (c >= 'a' && c <= 'z'); }
constexpr bool FileNameChar(char c) {
  return base::IsASCIIAlnum(c) || c == '.' || c == '_' || c == '-';
}
// FileNameChar without the dot; as the last-character class it refuses "a." and, for keystore
// names, also a trailing space.
constexpr bool NameLast(char c) { return base::IsASCIIAlnum(c) || c == '_' || c == '-'; }
constexpr bool SpacedNameChar(char c) { return FileNameChar(c) || c == ' '; }

const RE2& ActionNamePattern() {
  // Pattern allocates a new RE2 on every call, so the result must be held in a static; C++
  // initialises that once even when threads race here.
  static const RE2& re = Pattern("^[a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)+$");
  return re;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool ValidDNSLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool ValidID(std::string_view text) { return base::NameShaped(text, 64, IDFirst, IDChar, IDChar); }

bool ValidUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+1+4=13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !base::IsHexDigit(text[i])) return false;
  }
  return text != "00000000-0000-0000-0000-000000000000";
}

bool ValidSHA256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), base::IsLowerHexDigit);
}

bool ValidActionName(std::string_view text) { return Matches(ActionNamePattern(), text); }

base::Status HTTPS(std::string_view text) {
  auto url = ParseURL(text);
  if (!url || url->scheme != "https" || !url->opaque.empty() || url->user.has_value() ||
      url->Hostname().empty() || !url->raw_query.empty() || url->force_query ||
      !url->fragment.empty() || url->force_fragment) {
    return base::Fail(std::string(kHTTPSRequired));
  }
  return base::Ok();
}

base::Result<std::string> Domain(std::string_view text, bool wildcard) {
  std::string name = base::ToLowerUnicode(base::TrimSpace(text));
  // Drops one dot only: "example.org.." keeps an empty last label, which the label loop refuses.
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string_view rest = name;
  std::string_view prefix;
  if (wildcard && rest.starts_with("*.")) {
    // prefix and rest are views into name, so name must not change from here until the result is
    // built.
    prefix = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  // Far too long to be a DNS name whatever its characters map to.
  if (rest.size() > kMaxIDNAInputBytes) return base::Fail(std::string(kFQDNRequired));
  // ToASCIILookup leaves empty and overlong labels to its caller, so "a..example.org" passes here
  // and fails in the label loop.
  std::optional<std::string> ascii = ToASCIILookup(rest);
  if (!ascii) return base::Fail(std::string(kInvalidDNSName));
  if (ascii->size() >= 254 || ParseIPLiteral(*ascii) || ascii->find('.') == std::string::npos) {
    return base::Fail(std::string(kFQDNRequired));
  }
  for (std::string_view labels = *ascii;;) {
    const size_t dot = labels.find('.');
    if (!ValidDNSLabel(labels.substr(0, dot))) return base::Fail(std::string(kInvalidDNSLabel));
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  return std::string(prefix) + *ascii;
}

bool ValidFileName(std::string_view name) {
  if (!base::NameShaped(name, 64, base::IsASCIIAlnum, FileNameChar, NameLast) ||
      ReservedDeviceName(name)) {
    return false;
  }
  // Lower-casing first makes "site.PEM" fail like "site.pem"; only the end counts, so
  // "site.pem.old" passes.
  const std::string lower = base::ToLowerASCII(name);
  for (std::string_view ext : OutputExtensions) {
    if (std::string_view(lower).ends_with(ext)) return false;
  }
  return true;
}

bool ReservedDeviceName(std::string_view name) {
  const std::string_view base = name.substr(0, name.find('.'));
  static constexpr std::string_view kReserved[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (std::string_view reserved : kReserved) {
    if (base::EqualFoldASCII(base, reserved)) return true;
  }
  return false;
}

base::Error FileNameError(std::string_view name) {
  return base::Errorf("file name {} is not allowed: {}", base::Quote(name), kFileNameRule)
      .WithIdentity(kErrFileName);
}

bool ValidJKSName(std::string_view name) {
  return base::NameShaped(name, 128, base::IsASCIIAlnum, SpacedNameChar, NameLast);
}

base::Error KeystoreNameError(std::string_view name) {
  return base::Errorf("keystore name {} is not allowed: {}", base::Quote(name), kKeystoreNameRule)
      .WithIdentity(kErrKeystoreName);
}

bool ValidServiceName(std::string_view name) {
  return base::NameShaped(name, 128, base::IsASCIIAlnum, SpacedNameChar, SpacedNameChar);
}

bool ValidWindowsDeploymentStore(std::string_view name) {
  return base::EqualFoldASCII(name, "My") || base::EqualFoldASCII(name, "WebHosting");
}

bool ValidIISSiteName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed.size() > 256) return false;
  for (char c : trimmed) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and so refuse
    // them as control characters.
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  }
  return true;
}

std::string IISSiteLabel(const Installation& installation) {
  if (installation.site_id > 0) return std::to_string(installation.site_id);
  return std::string(base::TrimSpace(installation.site));
}

bool Covers(const std::vector<std::string>& names, std::string_view host) {
  const size_t dot = host.find('.');
  for (const std::string& name : names) {
    if (host == name) return true;
    if (dot != std::string_view::npos && std::string_view(name).starts_with("*.") &&
        host.substr(dot + 1) == std::string_view(name).substr(2)) {
      return true;
    }
  }
  return false;
}

}  // namespace corvane::config
