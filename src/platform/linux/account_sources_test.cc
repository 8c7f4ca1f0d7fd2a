/*
 * Feeds literal texts to the readers of account_sources.h and compares what they return with
 * values written out by hand, so the host's own files and account databases take no part. The
 * longer tests walk a table of cases and name the failing text in the message. Many cases pin
 * readings that look like mistakes, such as a commented group line that still parses or an id of
 * -1. The parsed lines hold views, so each test keeps the source text alive while it compares
 * them.
 */
#include "platform/linux/account_sources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::host {
namespace {

using Words = std::vector<std::string>;

Words Owned(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

// A database without a line of its own shows the fallback: initgroups follows group, and group
// falls back to the local files. A sole line without a newline gives both possibilities, so
// "group: sss" yields sss and then files.
TEST(NameServiceConfTest, IsReadAsTheCLibraryReadsIt) {
  struct Case {
    const char* text;
    Words group;       // PossibleSources("group")
    Words initgroups;  // PossibleSources("initgroups")
    bool invalid = false;
  } cases[] = {
      {"", {"files"}, {"files"}},
      {"passwd: files systemd\ngroup: files systemd\n", {"files", "systemd"}, {"files", "systemd"}},
      // A database name ends at white space as well as at a colon.
      {"group files hesiod\n", {"files", "hesiod"}, {"files", "hesiod"}},
      // "#" is a comment only where it begins the database's name.
      {"group: files systemd # sss\n",
       {"files", "systemd", "#", "sss"},
       {"files", "systemd", "#", "sss"}},
      {"# group: ldap\n#group: ldap\n", {"files"}, {"files"}},
      {"\vgroup:\ffiles\rsss\n", {"files", "sss"}, {"files", "sss"}},
      {"group: files [NOTFOUND=return] sss\n", {"files", "sss"}, {"files", "sss"}},
      {"group: files\ninitgroups: files sss\n", {"files"}, {"files", "sss"}},
      // Every line for a database may be the one taken.
      {"group: ldap\ngroup: files\n", {"ldap", "files"}, {"ldap", "files"}},
      // A last line without a newline: this C library skips it, a newer one reads it.
      {"group: files\ngroup: sss", {"files", "sss"}, {"files", "sss"}},
      {"group: sss", {"sss", "files"}, {"sss", "files"}},
      // Actions the C library cannot read make it refuse the file, whichever database they are
      // for; those of a database it does not know do not.
      {"group: files [BOGUS=return]\n", {"files"}, {"files"}, true},
      {"hosts: files [NOTFOUND=maybe]\n", {"files"}, {"files"}, true},
      {"group: files [SUCCESS=return\n", {"files"}, {"files"}, true},
      {"sudoers: files [x]\n", {"files"}, {"files"}},
      {"group:\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const NameServiceConf conf = ParseNameServiceConf(c.text);
    EXPECT_EQ(conf.PossibleSources("group"), c.group);
    EXPECT_EQ(conf.PossibleSources("initgroups"), c.initgroups);
    EXPECT_EQ(!conf.invalid.empty(), c.invalid) << conf.invalid;
  }
}

TEST(NameServiceConfTest, TheTakenLineIsTheLastTerminatedOne) {
  // The passwd line has no newline at its end, so it is the uncertain one; both group lines are
  // terminated and the second wins.
  const NameServiceConf conf =
      ParseNameServiceConf("group: ldap\ngroup: files [NOTFOUND=return] systemd\npasswd: sss");
  ASSERT_TRUE(conf.TakenLine("group").has_value());
  EXPECT_EQ(conf.TakenLine("group")->sources, (Words{"files", "systemd"}));
  EXPECT_TRUE(conf.TakenLine("group")->actions);
  EXPECT_FALSE(conf.Ambiguous("group"));
  EXPECT_FALSE(conf.TakenLine("passwd").has_value());
  EXPECT_TRUE(conf.Ambiguous("passwd"));
  // Without a gshadow line the sources come from both group lines, in file order, although a login
  // takes only the last.
  EXPECT_EQ(conf.PossibleSources("gshadow"), (Words{"ldap", "files", "systemd"}));
}

// Ids are read leniently: white space and a sign are accepted, -1 wraps to 4294967295 and
// 99999999999 is capped at the same value, while 0x10 stops at the x and fails. A member loses its
// leading white space but keeps what trails it, and empty members are dropped, so " alice , bob,,"
// gives "alice " and "bob".
TEST(AccountFilesTest, GroupLinesParseAsTheCLibraryParsesThem) {
  struct Case {
    // A std::string rather than a plain pointer, since one case holds a NUL byte: its length of 20
    // counts that byte and the "bob" after it, and the members must stop before it.
    std::string line;
    std::optional<gid_t> gid;  // nothing: the line does not parse
    Words members;
  } cases[] = {
      {"wheel:x:10:alice,bob", 10, {"alice", "bob"}},
      {"#wheel:x:0:alice", 0, {"alice"}},
      {"wheel:x:10: alice , bob,,", 10, {"alice ", "bob"}},
      {"wheel:x: 7:alice", 7, {"alice"}},
      {"wheel:x:+8:alice", 8, {"alice"}},
      {"wheel:x:-1:alice", 4294967295u, {"alice"}},
      {"wheel:x:99999999999:", 4294967295u, {}},
      {"wheel:x:10", 10, {}},
      {"wheel:x:10:alice\n", 10, {"alice"}},
      {std::string("wheel:x:10:alice\0bob", 20), 10, {"alice"}},
      {"wheel:x::alice", std::nullopt, {}},
      {"wheel:x:0x10:alice", std::nullopt, {}},
      {"wheel", std::nullopt, {}},
      // Compat entries: an id left out reads as 0.
      {"+wheel:x::alice", 0, {"alice"}},
      {"+wheel", 0, {}},
      {"-wheel:", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<GroupLine> parsed = ParseGroupLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.gid.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->gid, *c.gid);
    EXPECT_EQ(Owned(parsed->members), c.members);
  }
}

TEST(AccountFilesTest, LookUpsSkipCommentsAndCompatEntries) {
  // The comment check comes after the white space is skipped, so an indented "#" still hides the
  // line from look-ups.
  EXPECT_FALSE(LookupLine("  # root:x:0:0::/:").has_value());
  EXPECT_FALSE(LookupLine(" \t\n").has_value());
  EXPECT_EQ(LookupLine(" \talice:x:1").value(), "alice:x:1");
  const std::optional<PasswdLine> alice = ParsePasswdLine("alice:x:1000:100:A:/home/a:/bin/sh");
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->uid, 1000u);
  EXPECT_EQ(alice->gid, 100u);
  // Four fields are enough: those after the gid may be missing altogether.
  EXPECT_EQ(ParsePasswdLine("bob:x:1001:0").value().gid, 0u);
  EXPECT_FALSE(ParsePasswdLine("+alice:x:0:0::/:").has_value());
  // Outside compat entries an empty id refuses the line; it must not read as 0, which is root.
  EXPECT_FALSE(ParsePasswdLine("bad:x::1").has_value());
  const std::optional<GroupShadowLine> shadow = ParseGroupShadowLine("root:*:adm1,adm2:m1, m2");
  ASSERT_TRUE(shadow.has_value());
  EXPECT_EQ(shadow->password, "*");
  EXPECT_EQ(Owned(shadow->administrators), (Words{"adm1", "adm2"}));
  EXPECT_EQ(Owned(shadow->members), (Words{"m1", "m2"}));
  // Missing fields read as empty, and LockedGroupPassword takes an empty password for a locked
  // one.
  EXPECT_EQ(ParseGroupShadowLine("root").value().password, "");
  for (const char* locked : {"", "!", "!$6$salt$hash", "*", "x"}) {
    EXPECT_TRUE(LockedGroupPassword(locked)) << locked;
  }
  EXPECT_FALSE(LockedGroupPassword("$6$salt$hash"));
}

// Skipped rules still use up a number, so the rule after "login;*;alice" is number 2. In
// "x;x;x;x;x;login;*;bob;Al;root" the first five fields are rule 1, and login opens rule 2.
TEST(GroupRulesTest, RulesAreAssembledAsPamGroupAssemblesThem) {
  struct Case {
    const char* text;
    std::vector<GroupRule> want;
  } cases[] = {
      {"login;*;alice;Al0000-2400;root\n", {{1, "alice", {"root"}}}},
      {"# comment\n\nxsh; tty* ;alice bob; Al0000-2400 ; root, wheel # floppy\n",
       {{1, "alice bob", {"root", "wheel"}}}},
      {"login;tty*;\\\nalice;Al;root\n", {{1, "alice", {"root"}}}},
      {"login;*;! alice;Al;root\n", {{1, "!alice", {"root"}}}},
      // A rule missing fields is skipped; so is one with too many, whose sixth field starts the
      // next rule.
      {"login;*;alice\nlogin;*;bob;Al;root\n", {{2, "bob", {"root"}}}},
      {"x;x;x;x;x;login;*;bob;Al;root\n", {{2, "bob", {"root"}}}},
      // A last line without a newline counts.
      {"login;*;alice;Al;root", {{1, "alice", {"root"}}}},
      // pam_group splits group names at characters other than letters, digits, "_", "*", "-".
      {"login;*;alice;Al;my.group\n", {{1, "alice", {"my", "group"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GroupRules rules = ParseGroupRules(c.text);
    EXPECT_TRUE(rules.unreadable.empty()) << rules.unreadable;
    ASSERT_EQ(rules.rules.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(rules.rules[i].number, c.want[i].number);
      EXPECT_EQ(rules.rules[i].users, c.want[i].users);
      EXPECT_EQ(rules.rules[i].groups, c.want[i].groups);
    }
  }
  EXPECT_FALSE(
      ParseGroupRules("login;*;" + std::string(2000, 'a') + ";Al;root\n").unreadable.empty());
  // The explicit length carries the NUL inside the user field into the string; a plain literal
  // would end there.
  EXPECT_FALSE(ParseGroupRules(std::string("login;*;a\0b;Al;root\n", 21)).unreadable.empty());
}

// A "*" alone or a negation widens the rule to every account and leaves the name lists empty, as
// "alice|*" and "!alice" show: a rule that excludes one name may match all others.
TEST(GroupRulesTest, TheUsersARuleNames) {
  using K = RuleUsers::Kind;
  struct Case {
    const char* field;
    K kind;
    Words names, patterns;
    const char* group = "";
  } cases[] = {
      {"alice", K::kNames, {"alice"}, {}},
      {"alice|bob & carol", K::kNames, {"alice", "bob", "carol"}, {}},
      {"a*|b", K::kNames, {"b"}, {"a*"}},
      {"*", K::kEveryAccount, {}, {}},
      {"alice|*", K::kEveryAccount, {}, {}},
      {"!alice", K::kEveryAccount, {}, {}},
      {"@admins", K::kNetgroup, {}, {}, "admins"},
      {"%wheel", K::kGroupMembers, {}, {}, "wheel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const RuleUsers users = ParseRuleUsers(c.field);
    EXPECT_EQ(users.kind, c.kind);
    EXPECT_EQ(users.names, c.names);
    EXPECT_EQ(users.patterns, c.patterns);
    EXPECT_EQ(users.group, c.group);
  }
  // Without a "*" the whole name must match, so neither "alic" nor "alice2" matches alice. The "*"
  // may stand for nothing, as in "a*" against "a".
  struct Match {
    const char* pattern;
    const char* name;
    bool want;
  } matches[] = {
      {"a*", "alice", true},    {"a*", "a", true},        {"a*", "bob", false},
      {"*ce", "alice", true},   {"al*e", "alice", true},  {"al*x", "alice", false},
      {"alice", "alice", true}, {"alic", "alice", false}, {"alice2", "alice", false},
  };
  for (const Match& m : matches) {
    EXPECT_EQ(RuleNameMatches(m.pattern, m.name), m.want) << m.pattern << " " << m.name;
  }
}

TEST(UserRecordsTest, EveryIdARecordMayGiveCounts) {
  const std::optional<UserRecord> plain =
      ParseUserRecord(R"({"userName":"eve","uid":1500,"memberOf":["wheel"]})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->uids, std::vector<uid_t>{1500});
  EXPECT_EQ(plain->gids, std::vector<gid_t>{1500});  // no gid: the group with its uid
  EXPECT_EQ(plain->member_of, Words{"wheel"});
  EXPECT_TRUE(plain->simple);

  const std::optional<UserRecord> machines = ParseUserRecord(
      R"({"userName":"eve","uid":1500,"gid":100,
          "perMachine":[{"matchHostname":"h","gid":0}],"binding":{"m":{"uid":1600}}})");
  ASSERT_TRUE(machines.has_value());
  EXPECT_EQ(machines->uids, (std::vector<uid_t>{1500, 1600}));
  // In ascending order: 0 from the per-machine section, 100 from the top level, and both uids as
  // well, though the record does give a gid.
  EXPECT_EQ(machines->gids, (std::vector<gid_t>{0, 100, 1500, 1600}));
  EXPECT_FALSE(machines->simple);

  for (const char* bad : {R"({"uid":1})", R"({"userName":"x"})", R"({"userName":"x","uid":-1})",
                          R"({"userName":"x","uid":1,"gid":"0"})", "not json", "[]"}) {
    EXPECT_FALSE(ParseUserRecord(bad).has_value()) << bad;
  }

  const std::optional<GroupRecord> group = ParseGroupRecord(
      R"({"groupName":"adm2","gid":0,"members":["alice"],"administrators":["bob"],
          "privileged":{"hashedPassword":["!locked"]}})");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->gids, std::vector<gid_t>{0});
  EXPECT_EQ(group->members, Words{"alice"});
  EXPECT_EQ(group->administrators, Words{"bob"});
  // The only hash starts with "!", so there is no password to type.
  EXPECT_FALSE(group->password);
  EXPECT_TRUE(RecordHasGroupPassword(R"({"privileged":{"hashedPassword":["$6$s$h"]}})"));
  // Text that is not whole JSON counts as holding a password. That is the cautious answer, since a
  // password leaves the holders unlisted instead of missing someone.
  EXPECT_TRUE(RecordHasGroupPassword("{cut"));
  EXPECT_FALSE(RecordHasGroupPassword(R"({"privileged":{"hashedPassword":[]}})"));
}

// A name of digits alone, with or without a sign, could be taken for an id. A refused name is not
// always one that nss-systemd refuses, since this check is the narrower of the two.
TEST(UserRecordsTest, NamesSystemdExtendsAreASubsetOfItsRule) {
  for (const char* good : {"alice", "a.b", "_x-1", "Eve2"}) EXPECT_TRUE(SystemdUserName(good));
  for (const char* bad : {"", ".", "..", "1234", "-12", "a b", "a:b", "a/b", "é"}) {
    EXPECT_FALSE(SystemdUserName(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::platform::host
