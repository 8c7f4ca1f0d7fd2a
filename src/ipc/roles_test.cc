/*
 * Checks the role rules and the command table through the public functions of ipc/roles.h, without
 * a live connection or a real token. Each table-driven test walks literal cases and labels its
 * failures with the case, so a broken rule can be found by name. The expected texts, codes and
 * command lists are written out again here instead of being taken from the code under test. A
 * change to the table or to a refusal message therefore has to be made on both sides.
 */
#include "ipc/roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::ipc {
namespace {

using platform::kGroupEnabled;
using platform::kGroupUseForDenyOnly;
using platform::kIntegrityHigh;
using platform::kIntegrityMedium;

// Spelled out rather than taken from platform::kAdministratorsSID; the administrator cases hold
// only while the two are equal.
constexpr std::string_view kAdmins = "S-1-5-32-544";
constexpr std::string_view kPerson = "S-1-22-1-1000";
// 0x7 has to include the enabled bit and leave out deny-only, since the elevated case expects
// RoleAdmin from it.
const TokenGroup kEnabledAdmins{std::string(kAdmins), 0x7};
const TokenGroup kDenyOnlyAdmins{std::string(kAdmins), kGroupUseForDenyOnly};
// A group other than Administrators, placed ahead of it in some cases to show that the search goes
// past entries that do not match.
const TokenGroup kUsers{"S-1-22-2-1000", 0x7};

// Covers the rules and, above all, their order, by giving tokens that match two rules at once.
// "system at low integrity" must be accepted, so the system rule precedes the integrity one;
// "system restricted" must be refused, so the restriction precedes both.
TEST(ClassifyTest, Rules) {
  struct Case {
    std::string name;
    std::string user;
    std::vector<TokenGroup> groups;
    uint32_t integrity;
    bool app_container;
    bool restricted;
    Role want;  // RoleNone: refused
  };
  // In the two "host" cases the user is neither empty nor one of the SIDs that classify names, and
  // the integrity is medium, so only platform::ServiceAccountSID can refuse them. The 0x1fff case
  // holds an enabled Administrators group, which shows that low integrity is refused before groups
  // are read. "first admins entry decides" would give RoleAdmin if the search took the second
  // entry.
  const Case cases[] = {
      {"system", "S-1-5-18", {}, 0x4000, false, false, RoleSystem},
      {"system at low integrity", "S-1-5-18", {}, 0x1000, false, false, RoleSystem},
      {"system in app container", "S-1-5-18", {}, 0x4000, true, false, RoleNone},
      {"system restricted", "S-1-5-18", {}, 0x4000, false, true, RoleNone},
      {"empty user", "", {kEnabledAdmins}, kIntegrityHigh, false, false, RoleNone},
      {"anonymous", "S-1-5-7", {}, kIntegrityMedium, false, false, RoleNone},
      {"local service", "S-1-5-19", {}, kIntegrityHigh, false, false, RoleNone},
      {"network service", "S-1-5-20", {}, kIntegrityHigh, false, false, RoleNone},
      {"service account", "S-1-5-80-1-2-3-4-5", {}, kIntegrityHigh, false, false, RoleNone},
      {"host system account", "S-1-22-1-100", {}, kIntegrityMedium, false, false, RoleNone},
      {"host nobody", "S-1-22-1-65534", {}, kIntegrityMedium, false, false, RoleNone},
      {"low integrity", std::string(kPerson), {}, 0x1000, false, false, RoleNone},
      {"low integrity admin",
       std::string(kPerson),
       {kEnabledAdmins},
       0x1fff,
       false,
       false,
       RoleNone},
      {"user", std::string(kPerson), {kUsers}, kIntegrityMedium, false, false, RoleUser},
      {"user in app container", std::string(kPerson), {}, kIntegrityMedium, true, false, RoleNone},
      {"user restricted", std::string(kPerson), {}, kIntegrityMedium, false, true, RoleNone},
      {"admin not elevated",
       std::string(kPerson),
       {kUsers, kDenyOnlyAdmins},
       kIntegrityMedium,
       false,
       false,
       RoleLimitedAdmin},
      {"admin elevated",
       std::string(kPerson),
       {kUsers, kEnabledAdmins},
       kIntegrityHigh,
       false,
       false,
       RoleAdmin},
      {"enabled admins at medium",
       std::string(kPerson),
       {kEnabledAdmins},
       kIntegrityMedium,
       false,
       false,
       RoleLimitedAdmin},
      {"deny-only admins at high",
       std::string(kPerson),
       {kDenyOnlyAdmins},
       kIntegrityHigh,
       false,
       false,
       RoleLimitedAdmin},
      {"enabled and deny-only",
       std::string(kPerson),
       {{std::string(kAdmins), kGroupEnabled | kGroupUseForDenyOnly}},
       kIntegrityHigh,
       false,
       false,
       RoleLimitedAdmin},
      {"admins present but not enabled",
       std::string(kPerson),
       {{std::string(kAdmins), 0}},
       kIntegrityHigh,
       false,
       false,
       RoleLimitedAdmin},
      {"first admins entry decides",
       std::string(kPerson),
       {kDenyOnlyAdmins, kEnabledAdmins},
       kIntegrityHigh,
       false,
       false,
       RoleLimitedAdmin},
      {"elevated admin in app container",
       std::string(kPerson),
       {kEnabledAdmins},
       kIntegrityHigh,
       true,
       false,
       RoleNone},
  };
  for (const Case& c : cases) {
    auto got = classify(c.user, c.groups, c.integrity, c.app_container, c.restricted);
    // RoleNone can stand for a refusal here because classify has no path that returns it as a
    // successful value.
    if (c.want == RoleNone) {
      // ASSERT leaves the whole test at the first wrong outcome, so the lines after it never read
      // an error or a value that the result does not hold; the cases after it are then not run.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(errUntrustedCaller)) << c.name;
      EXPECT_EQ(got.error().message(), "local caller is not permitted to manage the agent");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Takes values on both sides of the valid range 1 to 4, including a negative one, since Role can
// be built from any int32_t.
TEST(RoleTest, String) {
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, "none"},   {1, "user"}, {2, "limited-admin"}, {3, "admin"},
      {4, "system"}, {5, "none"}, {7, "none"},          {-1, "none"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(Role(value).String(), want) << value;
}

// Samples each level of the table rather than all of it. "servers.detect" comes from
// AddPlatformCommands and not from the fixed rows, so it also shows that the platform step ran. A
// capital letter, a trailing space and an empty name must all miss.
TEST(RequiredRoleTest, Table) {
  const std::pair<std::string, Role> cases[] = {
      {"session.info", RoleUser},
      {"status", RoleLimitedAdmin},
      {"acme.check-ari", RoleLimitedAdmin},
      {"servers.detect", RoleLimitedAdmin},
      {"dns.resolve", RoleAdmin},
      {"sealing-key.rotate", RoleAdmin},
      {"config.apply", RoleAdmin},
      {"Status", RoleNone},  // names are compared exactly
      {"status ", RoleNone},
      {"", RoleNone},
      {"shell.exec", RoleNone},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(RequiredRole(command), want) << command;
}

// Pins the codes and full messages that a refused client receives, together with the order of the
// checks: an unknown command is "unsupported" even for RoleUser, so the role is not consulted
// first.
TEST(AuthorizeTest, Decisions) {
  const std::string kApproval =
      "this change requires administrator approval; approve it in the Corvane Agent app or use "
      "an elevated prompt";
  const std::string kAccount = "managing Corvane Agent requires a Windows administrator account";
  struct Case {
    Role role;
    std::string command;
    std::string code;  // empty: allowed
    std::string message;
  };
  // RoleNone asking for "session.info" is the lowest edge: 0 is below the required 1 and not above
  // RoleUser, so it gets the account refusal. RoleAdmin on "config.apply" is the equal case, 3
  // against 3, and must pass.
  const Case cases[] = {
      {RoleUser, "session.info", "", ""},
      {RoleUser, "status", "forbidden-account", kAccount},
      {RoleUser, "config.apply", "forbidden-account", kAccount},
      {RoleNone, "session.info", "forbidden-account", kAccount},
      {RoleLimitedAdmin, "status", "", ""},
      {RoleLimitedAdmin, "logs.get", "", ""},
      {RoleLimitedAdmin, "config.apply", "forbidden", kApproval},
      {RoleAdmin, "config.apply", "", ""},
      {RoleAdmin, "session.info", "", ""},
      {RoleSystem, "sealing-key.rotate", "", ""},
      {RoleSystem, "no.such.command", "unsupported", "unsupported local command"},
      {RoleAdmin, "no.such.command", "unsupported", "unsupported local command"},
      {RoleUser, "no.such.command", "unsupported", "unsupported local command"},
  };
  for (const Case& c : cases) {
    Caller caller;
    caller.role = c.role;
    Request request;
    // Authorize reads only the command; the version is set to make a plausible request and does
    // not affect the outcome.
    request.version = 1;
    request.command = c.command;
    const std::optional<Response> got = Authorize(caller, request);
    const std::string label = std::string(c.role.String()) + " " + c.command;
    // An allowed request yields no Response at all, so there is nothing further to compare.
    if (c.code.empty()) {
      EXPECT_FALSE(got.has_value()) << label;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << label;
    EXPECT_FALSE(got->ok) << label;
    EXPECT_EQ(got->code, c.code) << label;
    EXPECT_EQ(got->message, c.message) << label;
    // A refusal must carry no data, whatever the command would have returned.
    EXPECT_FALSE(got->data.has_value()) << label;
  }
}

// Compares the whole list, so a command that gains or loses admin level fails here even if no
// other test names it. The order matters too: "acme.renew" stands before "acme.reset-order"
// because 'n' is less than 's'.
TEST(AdminCommandsTest, SortedAdminCommands) {
  const std::vector<std::string> got = AdminCommands();
  const std::vector<std::string> want = {
      "acme.force-renew",
      "acme.issue",
      "acme.renew",
      "acme.reset-order",
      "acme.revoke",
      "assignments.approve",
      "assignments.dismiss",
      "assignments.reject",
      "config.apply",
      "deployment.retry",
      "dns.resolve",
      "enroll",
      "private-ca.accept-rotation",
      "private-ca.trust",
      "private-ca.untrust",
      "register",
      "scan",
      "schedule.run",
      "sealing-key.rotate",
      "secret.set",
      "unregister",
      "update.enable-auto-install",
      "update.install",
      "workflow.delete",
      "workflow.preflight",
  };
  EXPECT_EQ(got, want);
}

TEST(CommandNamesTest, EveryCommandOnceSortedWithItsRole) {
  const std::vector<std::string> names = CommandNames();
  // 50 fixed rows and "servers.detect" make 51. A row added under an existing name would leave the
  // count unchanged, because the map keeps one entry for each name.
  EXPECT_EQ(names.size(), 51u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // is_sorted accepts equal neighbours, so duplicates need this check of their own; in a sorted
  // list they would stand side by side.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // Each listed name must also be found by lookup with a real role, so a row entered with
  // RoleNone, which any caller would satisfy, fails here.
  for (const std::string& name : names) EXPECT_NE(RequiredRole(name), RoleNone) << name;
}

}  // namespace
}  // namespace corvane::ipc
