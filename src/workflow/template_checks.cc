/*
 * Checks the text typed into template fields and reports the first problem as a message for the
 * user. The checks keep no state and do not alter or trim the value, so stray spaces count against
 * it. Credential references are taken apart in one place, PlatformCredentialID, on which the
 * reference check relies.
 */
#include "workflow/template_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "config/ip_literal.h"

namespace corvane::workflow {
namespace {

constexpr std::string_view kPlatformPrefix = "platform:";

// The empty test comes first because front() and back() need at least one character. Bytes of
// non-ASCII letters fall outside the ranges and are refused.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !base::IsDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Status CheckHostName(std::string_view value) {
  if (value.empty()) return base::Fail("a host name or IP address is required");
  // Must precede the label check, which would refuse the colons of an IPv6 address.
  if (config::ParseIPLiteral(value)) return base::Ok();
  if (value.size() > 253) return base::Fail("the host name is longer than 253 characters");
  // Two dots in a row give an empty label, so "a..b" fails in ValidLabel.
  for (std::string_view label : base::Split(value, '.')) {
    if (!ValidLabel(label)) {
      return base::Fail(fmt::format("{} is not a host name or IP address (no scheme, port or path)",
                                    base::Quote(value)));
    }
  }
  return base::Ok();
}

base::Status CheckChoice(std::string_view field, std::span<const std::string> choices,
                         std::string_view value) {
  for (const std::string& choice : choices) {
    if (choice == value) return base::Ok();
  }
  return base::Fail(fmt::format("field {} must be one of {}", field, fmt::join(choices, ", ")));
}

// The messages name the field but do not repeat the value, which may be a credential entered by
// mistake.
base::Status CheckCredentialReference(std::string_view field, std::string_view value,
                                      bool platform_allowed) {
  if (value == "local") return base::Ok();
  // A malformed id skips this block and gets the general message, even where platform credentials
  // are allowed.
  if (PlatformCredentialID(value).second) {
    if (platform_allowed) return base::Ok();
    return base::Fail(fmt::format(
        "field {0}: platform credentials are used only by workflows a Corvane dashboard "
        "assignment created; use local and set it with: corvane secret set remote "
        "WORKFLOW-ID:{0}",
        field));
  }
  return base::Fail(fmt::format(
      "field {} must be local or platform:<credential id>, never the credential itself", field));
}

// The text comes back even when the flag is false, so callers must test the flag before using it
// as an id: "platform:x" gives "x" and false.
std::pair<std::string, bool> PlatformCredentialID(std::string_view reference) {
  if (!reference.starts_with(kPlatformPrefix)) return {std::string(reference), false};
  const std::string_view id = reference.substr(kPlatformPrefix.size());
  return {std::string(id), config::ValidUUID(id)};
}

}  // namespace corvane::workflow
