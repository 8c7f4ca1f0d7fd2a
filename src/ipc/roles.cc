/*
 * Decides who may run which local command. classify turns the facts of a caller's token into a
 * Role, and Authorize weighs that role against the least role listed for the requested command.
 * The table behind commandRoles is the one source of command names and roles: RequiredRole,
 * Authorize and both name lists read it. A change to a row therefore moves the access check and
 * the lists together.
 */
#include "ipc/roles.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/identity.h"

namespace corvane::ipc {
namespace {

constexpr std::string_view kAnonymousSID = "S-1-5-7";
constexpr std::string_view kLocalServiceSID = "S-1-5-19";
constexpr std::string_view kNetworkServiceSID = "S-1-5-20";

using RoleTable = std::map<std::string, Role, std::less<>>;

// The commands of every host, in their fixed order; platform commands are added after them.
constexpr std::pair<std::string_view, Role> kCommandRows[] = {
    {"session.info", RoleUser},
    {"status", RoleLimitedAdmin},
    {"logs.get", RoleLimitedAdmin},
    {"logs.page", RoleLimitedAdmin},
    {"activity.watch", RoleLimitedAdmin},
    {"config.get", RoleLimitedAdmin},
    {"config.validate", RoleLimitedAdmin},
    {"workflow.capabilities", RoleLimitedAdmin},
    {"workflow.templates", RoleLimitedAdmin},
    {"workflow.validate", RoleLimitedAdmin},
    {"certificate.inspect", RoleLimitedAdmin},
    {"job.get", RoleLimitedAdmin},
    {"private-ca.list", RoleLimitedAdmin},
    {"private-ca.get", RoleLimitedAdmin},
    {"assignments.list", RoleLimitedAdmin},
    {"assignments.get", RoleLimitedAdmin},
    {"iis.sites", RoleLimitedAdmin},
    {"diagnostics", RoleLimitedAdmin},
    {"crl.revoked", RoleLimitedAdmin},
    {"dns.test", RoleLimitedAdmin},
    {"branding.refresh", RoleLimitedAdmin},
    {"private-ca.refresh", RoleLimitedAdmin},
    {"assignments.refresh", RoleLimitedAdmin},
    {"update.check", RoleLimitedAdmin},
    {"acme.check-ari", RoleLimitedAdmin},
    {"dns.resolve", RoleAdmin},
    {"workflow.preflight", RoleAdmin},
    {"secret.set", RoleAdmin},
    {"register", RoleAdmin},
    {"enroll", RoleAdmin},
    {"unregister", RoleAdmin},
    {"workflow.delete", RoleAdmin},
    {"config.apply", RoleAdmin},
    {"scan", RoleAdmin},
    {"schedule.run", RoleAdmin},
    {"acme.issue", RoleAdmin},
    {"acme.renew", RoleAdmin},
    {"acme.force-renew", RoleAdmin},
    {"acme.revoke", RoleAdmin},
    {"acme.reset-order", RoleAdmin},
    {"deployment.retry", RoleAdmin},
    {"private-ca.trust", RoleAdmin},
    {"private-ca.untrust", RoleAdmin},
    {"private-ca.accept-rotation", RoleAdmin},
    {"assignments.approve", RoleAdmin},
    {"assignments.reject", RoleAdmin},
    {"assignments.dismiss", RoleAdmin},
    {"update.install", RoleAdmin},
    {"update.enable-auto-install", RoleAdmin},
    {"sealing-key.rotate", RoleAdmin},
};

// The web-server detection command, which the Windows build adds for its server inventory.
void AddPlatformCommands(RoleTable& table) { table.emplace("servers.detect", RoleLimitedAdmin); }

// The static local is initialised once even when several threads arrive first together, and is
// const afterwards, so readers need no lock. emplace keeps the first entry for a name: a later row
// repeating it would be dropped silently, its role ignored.
const RoleTable& commandRoles() {
  static const RoleTable table = [] {
    RoleTable t;
    for (const auto& [name, role] : kCommandRows) t.emplace(name, role);
    AddPlatformCommands(t);
    return t;
  }();
  return table;
}

// Sets only the two texts; ok stays false and data stays absent from Response's defaults, which is
// what marks the answer as a refusal.
Response Refusal(std::string code, std::string message) {
  Response refusal;
  refusal.code = std::move(code);
  refusal.message = std::move(message);
  return refusal;
}

}  // namespace

// Zero and values outside the constants fall to the default, so Role(5) gives "none" although it
// compares above RoleSystem.
std::string_view Role::String() const {
  switch (value_) {
    case 1:
      return "user";
    case 2:
      return "limited-admin";
    case 3:
      return "admin";
    case 4:
      return "system";
    default:
      return "none";
  }
}

base::Result<Role> classify(std::string_view user_sid, std::span<const TokenGroup> groups,
                            uint32_t integrity, bool app_container, bool restricted) {
  // Must come before the system rule, or a restricted LocalSystem token would be accepted as
  // RoleSystem.
  if (app_container || restricted) return base::Fail(errUntrustedCaller);
  // Decided before integrity is looked at: LocalSystem at 0x1000 is still RoleSystem.
  if (user_sid == platform::kSystemSID) return RoleSystem;
  if (user_sid.empty() || user_sid == kAnonymousSID || user_sid == kLocalServiceSID ||
      user_sid == kNetworkServiceSID || platform::ServiceAccountSID(user_sid) ||
      integrity < platform::kIntegrityMedium) {
    return base::Fail(errUntrustedCaller);
  }
  // Stops at the first Administrators entry; a later one with other attributes has no say.
  const auto admins = std::find_if(groups.begin(), groups.end(), [](const TokenGroup& g) {
    return g.sid == platform::kAdministratorsSID;
  });
  // Only a token without the group gives a plain user. A disabled or deny-only entry still shows
  // membership and leads to the limited role below.
  if (admins == groups.end()) return RoleUser;
  const bool enabled = (admins->attributes & platform::kGroupEnabled) != 0 &&
                       (admins->attributes & platform::kGroupUseForDenyOnly) == 0;
  // With attributes 0x7, high integrity gives RoleAdmin and medium gives RoleLimitedAdmin.
  return enabled && integrity >= platform::kIntegrityHigh ? RoleAdmin : RoleLimitedAdmin;
}

// RoleNone is the lowest role, so a bare "caller role >= RequiredRole(name)" would let everyone
// through for an unknown name; test for RoleNone first.
Role RequiredRole(std::string_view command) {
  const RoleTable& table = commandRoles();
  const auto it = table.find(command);
  return it == table.end() ? RoleNone : it->second;
}

std::optional<Response> Authorize(const Caller& caller, const Request& request) {
  const RoleTable& table = commandRoles();
  const auto it = table.find(request.command);
  if (it == table.end()) return Refusal("unsupported", "unsupported local command");
  // Roles compare by number: for "config.apply" (3) an admin (3) passes, while a limited
  // administrator (2) goes on to the refusals.
  if (caller.role >= it->second) return std::nullopt;
  if (caller.role > RoleUser) {
    return Refusal("forbidden",
                   "this change requires administrator approval; approve it in the Corvane Agent "
                   "app or use an elevated prompt");
  }
  return Refusal("forbidden-account",
                 "managing Corvane Agent requires a Windows administrator account");
}

std::vector<std::string> AdminCommands() {
  std::vector<std::string> names;
  // The table is ordered by byte value already.
  for (const auto& [name, role] : commandRoles()) {
    // The comparison, rather than equality, would also list a command raised to RoleSystem.
    if (role >= RoleAdmin) names.push_back(name);
  }
  return names;
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const auto& [name, role] : commandRoles()) names.push_back(name);
  return names;
}

}  // namespace corvane::ipc
