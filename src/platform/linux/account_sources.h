// Internal to the Linux platform layer: the texts through which a host gives its accounts their
// groups, read exactly as the programs that act on them read them. The C library's name service
// configuration and its local files (as its lookups and as its login groups read them), the
// systemd user database's records, and pam_group's rules. Each reader works on text and keeps
// nothing; accounts.h puts them together. Nothing here is thread-aware.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::host {

// The account databases of the name service configuration (nsswitch.conf) as the C library reads
// the file: a line names a database as its first word, ended by white space or a colon, and then
// its sources, each optionally followed by bracketed actions; "#" is a comment only where it
// begins the database's name (a "#" after it is a source like any other word). A line whose
// actions cannot be read makes the C library refuse the whole file.
struct NameServiceConf {
  struct Line {
    std::vector<std::string> sources;
    bool actions = false;    // some source carries bracketed actions
    bool terminated = true;  // ends with a newline (the C library skips a last one that does not)
  };
  // Every line for passwd, group, gshadow and initgroups, in order.
  std::vector<Line> passwd, group, gshadow, initgroups;
  // Why the C library refuses the file; empty when it reads it.
  std::string invalid;

  // The sources a login's look-ups may reach for the database: those of every line that names
  // it, or where none does, the C library's fallback (the local files for passwd and group, the
  // group database's for gshadow and initgroups).
  std::vector<std::string> PossibleSources(std::string_view database) const;
  // The one line the C library takes for the database (the last it reads), or nothing when no
  // line names it or when which one it takes is not certain (a last line without a newline).
  std::optional<Line> TakenLine(std::string_view database) const;
  // True when the database has a line that a newer C library, which reads a last line without a
  // newline, could take instead of TakenLine's.
  bool Ambiguous(std::string_view database) const;
};

NameServiceConf ParseNameServiceConf(std::string_view text);

// The white space of the C library's isspace in the "C" locale.
bool CSpace(char c);

// A line of a local database file as the C library's look-ups and listings see it: leading white
// space skipped, an empty line or one that then starts with "#" skipped (nothing).
std::optional<std::string_view> LookupLine(std::string_view line);

// The parsed lines below refer to the text they were parsed from, which must outlive them.
struct PasswdLine {
  std::string_view name;
  uid_t uid = 0;
  gid_t gid = 0;
};
// One line of /etc/passwd (after LookupLine) as the C library parses it; nothing when it does not
// parse or names a compat entry ("+" or "-" first), which no look-up returns.
std::optional<PasswdLine> ParsePasswdLine(std::string_view line);

struct GroupLine {
  std::string_view name;
  std::string_view password;
  gid_t gid = 0;
  std::vector<std::string_view> members;
};
// One line of /etc/group as the C library parses it. Its login groups (initgroups of the local
// files) parse every line of the file this way, comment or not; its look-ups only LookupLine's.
std::optional<GroupLine> ParseGroupLine(std::string_view line);

struct GroupShadowLine {
  std::string_view name;
  std::string_view password;
  std::vector<std::string_view> administrators;
  std::vector<std::string_view> members;
};
// One line of /etc/gshadow (after LookupLine) as the C library parses it.
std::optional<GroupShadowLine> ParseGroupShadowLine(std::string_view line);

// Whether a group password cannot be typed: none, a disabled one ("!" or "*" first) or the marker
// that sends the reader to the shadow file. newgrp refuses a non-member of such a group.
bool LockedGroupPassword(std::string_view password);

// A rule of pam_group's /etc/security/group.conf that may give groups at a login: rules are
// assembled from the file's fields as pam_group assembles them (fields end at ";", rules at a
// line's end, "#" starts a comment, a backslash before a newline continues the line).
struct GroupRule {
  int number = 0;     // as pam_group counts rules
  std::string users;  // the third field, as pam_group leaves it (spaces collapsed and trimmed)
  std::vector<std::string> groups;  // the group names of the fifth field
};
struct GroupRules {
  std::vector<GroupRule> rules;
  // Why the rules cannot be read as pam_group reads them; empty when they can.
  std::string unreadable;
};
GroupRules ParseGroupRules(std::string_view text);

// The names that a rule's user field names, for the rules that list accounts by name.
struct RuleUsers {
  enum class Kind { kNames, kEveryAccount, kGroupMembers, kNetgroup };
  Kind kind = Kind::kNames;
  std::vector<std::string> names;     // kNames: plain names
  std::vector<std::string> patterns;  // kNames: names with a "*", matched by RuleNameMatches
  std::string group;                  // kGroupMembers: the group ("%group")
};
// What the user field of a rule may match: every name it mentions (with "&" read as "|"), every
// account once it negates one, the members of a group, or a netgroup, which only a directory
// service can list.
RuleUsers ParseRuleUsers(std::string_view field);
// Whether pam_group's wildcard `pattern` (one "*", matching any run of characters) matches
// `name`, as pam_group compares them.
bool RuleNameMatches(std::string_view pattern, std::string_view name);

// A systemd user database record (a drop-in's JSON). Every uid and gid the record may give,
// including those of its per-machine and binding sections, so that no machine's reading is
// missed.
struct UserRecord {
  std::string name;
  std::vector<uid_t> uids;
  std::vector<gid_t> gids;  // the primary groups; the uids themselves when the record has none
  std::vector<std::string> member_of;
  bool simple = true;  // no per-machine or binding section: the top level is what a login reads
};
struct GroupRecord {
  std::string name;
  std::vector<gid_t> gids;
  std::vector<std::string> members;
  std::vector<std::string> administrators;
  bool password = false;  // a hashed password that may be typed
};
// Nothing when the text is not such a record (a name and an id of the right kind).
std::optional<UserRecord> ParseUserRecord(std::string_view json);
std::optional<GroupRecord> ParseGroupRecord(std::string_view json);
// Whether the privileged part of a group record (the record itself or its ".group-privileged"
// companion) holds a hashed password that may be typed.
bool RecordHasGroupPassword(std::string_view json);

// Whether nss-systemd takes `name` as a user or group name (its relaxed rule), so that its login
// groups are extended by membership records. Narrower than its rule where unsure.
bool SystemdUserName(std::string_view name);

}  // namespace corvane::platform::host
