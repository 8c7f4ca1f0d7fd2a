// Accounts as the agent sees them: every user and group is named by a SID string, the text form
// of a Windows security identifier, so that owners, grantees and trust decisions read the same on
// every host. On Linux a uid or gid is written as a SID-like string: uid 0 is "S-1-5-18"
// (LocalSystem), gid 0 is "S-1-5-32-544" (Administrators), any other uid "S-1-22-1-<uid>" and any
// other gid "S-1-22-2-<gid>"; "S-1-1-0" (Everyone) stands for all other accounts.
//
// All functions are safe to call from any thread. Account look-ups go to the host's account
// database on every call, but for who holds a group (AdministratorsGroupTrusted), which shares a
// reading of the account sources that is taken again when they change.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

inline constexpr std::string_view kSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kEveryoneSID = "S-1-1-0";
// Every service account SID begins with this prefix (such as the owner of program folders).
inline constexpr std::string_view kServiceSIDPrefix = "S-1-5-80-";
// The agent's own service account is named by build::kAgentServiceAccount; on Linux, the local
// account of that name (when the host has one) is the service account the agent may run as
// besides LocalSystem.

// The SID string of the account this process acts as (on Linux, its effective uid).
base::Result<std::string> currentSID();

// The SID string of the agent's service account, or empty text when the host has none.
std::string agentServiceSID();

// The principal that stands for the machine's administrators in the access lists of the agent's
// own files and directories. A host rule: Administrators where the group is only ever the
// elevated administrators' full rights; on Linux LocalSystem (root) alone, since the group is gid
// 0, whose members the command channel serves as limited administrators, and nobody may change on
// disk what the channel would refuse them.
std::string_view FileAdministratorsSID();

// True for the owners and grantees the agent's private state may have: the running account,
// LocalSystem, FileAdministratorsSID, and the agent's service account when the agent runs as
// LocalSystem.
bool trustedPrincipal(std::string_view value, std::string_view current);

// trustedPrincipal, any service account, or Administrators while AdministratorsGroupTrusted:
// the wider test for owners and writers of directories that the agent does not create itself
// (existing output directories, program folders).
bool trustedOutputOwner(std::string_view value, std::string_view current);

// Whether the Administrators group stands for the machine's administrators alone, so that what it
// may write no other account may. A host rule: on Linux the group is gid 0, which gives its
// members none of root's rights; it stands for the administrators only while every account the
// host may give it is one trustedPrincipal accepts, and never while those accounts cannot be
// listed. They are every account that a login, newgrp or pam_group may give gid 0 (see
// platform/linux/accounts.h); a group password, a source that cannot be read whole or one that
// answers for accounts it need not list (a directory service) leaves them unlisted. A change to
// any file read counts at once, anything else within a second.
bool AdministratorsGroupTrusted(std::string_view current);

// Why AdministratorsGroupTrusted is false, for an administrator to act on.
struct AdministratorsGroupDoubt {
  enum class Kind { kNone, kOtherAccounts, kUnlisted };
  Kind kind = Kind::kNone;
  // kOtherAccounts: the accounts trustedPrincipal refuses, each with how the host gives it the
  // group ("alice (listed on line 12 of /etc/group)"); kUnlisted: why they cannot be listed.
  std::string text;
};
AdministratorsGroupDoubt DoubtAboutAdministratorsGroup(std::string_view current);

// Looks each account name up on the local system, in order, and returns their SID strings. A
// name is looked up as a user first and then as a group. Any name that the host does not know
// fails the whole call with "certificate reader account not found".
base::Result<std::vector<std::string>> resolveReaders(std::span<const std::string> principals);

// True for an account that stands for a service or for anonymous access rather than for a person:
// every SID under kServiceSIDPrefix, and on Linux also the system accounts (uids 1 to 999) and
// "nobody" (uid 65534), which is what anonymous access runs as. The local command channel refuses
// such callers.
bool ServiceAccountSID(std::string_view sid);

// The host's name for the account of `sid`, or empty text when it has none.
std::string AccountName(std::string_view sid);

// The account of `sid` as texts for an administrator name it: the host's name for it, or the SID
// string itself when the host has none.
std::string AccountDisplayName(std::string_view sid);

}  // namespace corvane::platform
