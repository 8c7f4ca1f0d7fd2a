/*
 * Judges SIDs as owners or grantees, the wider test building on the strict one, and gives accounts
 * a printable name.
 */
#include "platform/identity.h"

namespace corvane::platform {

bool trustedPrincipal(std::string_view value, std::string_view current) {
  // Refused first, or an empty `current` would match it.
  if (value.empty()) return false;
  if (value == current || value == kSystemSID || value == FileAdministratorsSID()) return true;
  if (current != kSystemSID) return false;
  const std::string service = agentServiceSID();
  return !service.empty() && value == service;
}

bool trustedOutputOwner(std::string_view value, std::string_view current) {
  if (trustedPrincipal(value, current) || value.starts_with(kServiceSIDPrefix)) return true;
  // Tested last, so the group's membership is examined only for the Administrators SID.
  return value == kAdministratorsSID && AdministratorsGroupTrusted(current);
}

std::string AccountDisplayName(std::string_view sid) {
  std::string name = AccountName(sid);
  return name.empty() ? std::string(sid) : name;
}

}  // namespace corvane::platform
