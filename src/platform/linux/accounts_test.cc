/*
 * Tests the answers about groups in two ways. The AccountReadingTest cases lay out small text
 * files under a temporary root and read them there, with functions of their own where the host
 * would be asked. GroupHoldersTest then puts the same kind of files in place of the host's, inside
 * private mounts, and compares HoldersOfGroup and GroupsOfAccount with what getgrouplist, sg and
 * pam_group really give. Both halves describe a host as a HostFiles map built by Stock or Appended
 * and written by PutFiles. The last tests cover a file that may not be opened and the verdict on
 * the administrators group.
 */
#include "platform/linux/accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <security/pam_appl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/identity.h"
#include "platform/linux/account_reading.h"
#include "platform/test_support.h"

namespace corvane::platform::host {
namespace {

// alice and bob are in the stock passwd file; eve and the dynamic account exist only where a case
// adds a record or a link for them.
constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;
constexpr uid_t kEve = 1500;
constexpr uid_t kDynamic = 61200;

// There is no initgroups line, so login groups follow the group line and include nss-systemd's
// records.
constexpr const char* kStockConf = "passwd: files systemd\ngroup: files systemd\ngshadow: files\n";
// Only root has 0 as its primary group, and root's line in the group file lists no one, so another
// holder of group 0 comes from what a case changes.
constexpr const char* kStockPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:1000::/home/alice:/bin/sh\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
// The stock group file but root's line.
constexpr const char* kStockGroupRest =
    "staff:x:50:bob\nalice:x:1000:\nbob:x:1001:\nnogroup:x:65534:\n";
const std::string kStockGroup = std::string("root:x:0:\n") + kStockGroupRest;
constexpr const char* kStockShadow = "root:*::\nstaff:!::bob\nalice:!::\nbob:!::\nnogroup:*::\n";

// The files of a host, each a path from "/" and its text (a text starting with "->" makes a
// link to the rest), over a stock host of root, alice, bob and nobody whose group 0 holds root
// alone.
using HostFiles = std::map<std::string, std::string>;

HostFiles Stock(HostFiles changes = {}) {
  HostFiles files = {{"/etc/nsswitch.conf", kStockConf},
                     {"/etc/passwd", kStockPasswd},
                     {"/etc/group", kStockGroup},
                     {"/etc/gshadow", kStockShadow}};
  // A change replaces the whole file. {"/etc/group", "root:x:0:alice\n"} therefore drops the
  // staff, alice, bob and nogroup lines too.
  for (auto& [path, text] : changes) files[path] = std::move(text);
  return files;
}

HostFiles Appended(const std::string& path, const std::string& line, HostFiles changes = {}) {
  HostFiles files = Stock(std::move(changes));
  // The line goes onto the text left by `changes`, or starts a new file where neither the stock
  // nor the changes have the path.
  files[path] += line;
  return files;
}

// Writes `files` below `root`, which stands for "/".
void PutFiles(const std::string& root, const HostFiles& files) {
  for (const auto& [path, text] : files) {
    const std::filesystem::path full = root + path;
    std::filesystem::create_directories(full.parent_path());
    // Whatever stands at the path goes first, so a link there is replaced and its target is not
    // written to.
    std::filesystem::remove(full);
    if (text.starts_with("->")) {
      std::filesystem::create_symlink(text.substr(2), full);
    } else if (text == "<folder>") {
      // A folder where a file is expected makes reading fail even for root, whom file modes would
      // not stop.
      std::filesystem::create_directories(full);
    } else {
      std::ofstream(full) << text;
    }
  }
}

std::string Uids(const GroupHolders& holders) {
  if (!holders.listed()) return "unlisted";
  std::string text;
  for (uid_t uid : holders.uids()) text += (text.empty() ? "" : " ") + std::to_string(uid);
  return text;
}

// A reading of `files` laid out under a test's folder; the host is asked nothing.
std::shared_ptr<const AccountReading> ReadFiles(const HostFiles& files,
                                                AccountReading::Options options = {}) {
  static int count = 0;
  // This object's life ends with the call, so the reading returned is good for its answers but not
  // for Unchanged, which AChangeToAnyFileReadCounts tests on a folder it keeps.
  testing::TempDir tmp;
  const std::string root = tmp.Join("root" + std::to_string(++count));
  PutFiles(root, files);
  options.root = root;
  return AccountReading::Read(options);
}

// An empty record is a mask, so this one has some text. Who is in which group comes from the
// file's name, the user before the colon and the group after it.
const char* const kMembership = "{}\n";

// The cases come in three runs: ways that add a holder, entries that add none, and states that
// leave the holders unlisted. In "the shadow entry of a second line's name", for example, wheel
// shares gid 0 in the group file and its gshadow entry lists alice, so alice holds group 0 though
// no group line lists her. The rule for everyone gives all four stock accounts, root included: 0,
// 1000, 1001 and 65534.
TEST(AccountReadingTest, EveryWayAHostGivesAGroupCounts) {
  struct Case {
    const char* name;
    HostFiles files;
    std::string want;  // the holders of group 0
  } cases[] = {
      {"root alone", Stock(), "0"},
      {"a member on root's line", Stock({{"/etc/group", "root:x:0:alice\n"}}), "0 1000"},
      {"a second line with gid 0", Appended("/etc/group", "wheel:x:0:alice\n"), "0 1000"},
      {"a second root line", Appended("/etc/group", "root:x:0:bob\n"), "0 1001"},
      {"a line the look-ups skip as a comment", Appended("/etc/group", "#wheel:x:0:alice\n"),
       "0 1000"},
      {"a line with leading white space", Appended("/etc/group", " \twheel:x:0:alice\n"), "0 1000"},
      {"a compat line whose id is left out", Appended("/etc/group", "+wheel:x::alice\n"), "0 1000"},
      {"a member of the group shadow entry", Stock({{"/etc/gshadow", "root:*::alice\n"}}),
       "0 1000"},
      {"an administrator of the group shadow entry", Stock({{"/etc/gshadow", "root:*:bob:\n"}}),
       "0 1001"},
      {"the shadow entry of a second line's name",
       Appended("/etc/group", "wheel:x:0:\n", {{"/etc/gshadow", "wheel:!::alice\n"}}), "0 1000"},
      {"a primary group", Stock({{"/etc/passwd", "root:x:0:0::/:\nalice:x:1000:0::/:\n"}}),
       "0 1000"},
      {"a membership record", Stock({{"/etc/userdb/alice:root.membership", kMembership}}),
       "0 1000"},
      {"a membership record in a later folder",
       Stock({{"/usr/lib/userdb/bob:root.membership", kMembership}}), "0 1001"},
      {"a membership record behind a link",
       Stock({{"/run/userdb/alice:root.membership", "->../../etc/membership"},
              {"/etc/membership", kMembership}}),
       "0 1000"},
      {"an empty membership record is a mask", Stock({{"/etc/userdb/alice:root.membership", ""}}),
       "0"},
      {"a user record stored under its name alone",
       Stock({{"/etc/userdb/eve.user", R"({"userName":"eve","uid":1500,"gid":0})"}}), "0 1500"},
      {"a group record stored under its name alone",
       Stock({{"/etc/userdb/adm2.group", R"({"groupName":"adm2","gid":0,"members":["alice"]})"}}),
       "0 1000"},
      {"a member only a record defines",
       Stock({{"/etc/group", "root:x:0:eve\n"},
              {"/run/userdb/eve.user", R"({"userName":"eve","uid":1500})"}}),
       "0 1500"},
      {"a group a user record names",
       Stock({{"/etc/userdb/eve.user", R"({"userName":"eve","uid":1500,"memberOf":["root"]})"}}),
       "0 1500"},
      {"a pam_group rule",
       Stock({{"/etc/security/group.conf", "login;*;alice;Al0000-2400;root\n"}}), "0 1000"},
      {"a pam_group rule by pattern", Stock({{"/etc/security/group.conf", "*;*;b*;Al;root\n"}}),
       "0 1001"},
      {"a pam_group rule for everyone", Stock({{"/etc/security/group.conf", "*;*;*;Al;root\n"}}),
       "0 1000 1001 65534"},
      {"a pam_group rule for a group's members",
       Stock({{"/etc/security/group.conf", "*;*;%staff;Al;root\n"}}), "0 1001"},
      {"a dynamic service account named on a line",
       Stock({{"/etc/group", "root:x:0:dyn\n"},
              {"/run/systemd/dynamic-uid/direct:61200", "->dyn"},
              {"/run/systemd/userdb/io.systemd.DynamicUser", ""}}),
       "0 61200"},
      // What no login gives.
      {"a listed name without an account", Stock({{"/etc/group", "root:x:0:ghost\n"}}), "0"},
      {"another group's shadow members", Stock({{"/etc/gshadow", "staff:!::alice\n"}}), "0"},
      {"a rule for a group that does not exist",
       Stock({{"/etc/security/group.conf", "*;*;alice;Al;nosuchgroup\n"}}), "0"},
      {"records where logins do not read them",
       Stock({{"/etc/nsswitch.conf", "passwd: files\ngroup: files\n"},
              {"/etc/userdb/alice:root.membership", kMembership}}),
       "0"},
      {"a locked password", Stock({{"/etc/gshadow", "root:!$6$salt$hash::\n"}}), "0"},
      // What leaves them unlisted.
      {"a group shadow password", Stock({{"/etc/gshadow", "root:$6$salt$hash::\n"}}), "unlisted"},
      {"a group line's password without a shadow entry",
       Stock({{"/etc/group", "root:$1$salt$hash:0:\n"}, {"/etc/gshadow", ""}}), "unlisted"},
      {"a record's group password",
       Stock({{"/etc/userdb/root.group-privileged",
               R"({"privileged":{"hashedPassword":["$6$salt$hash"]}})"}}),
       "unlisted"},
      {"a directory service", Stock({{"/etc/nsswitch.conf", "passwd: files\ngroup: files sss\n"}}),
       "unlisted"},
      {"a source after a database name without a colon",
       Stock({{"/etc/nsswitch.conf", "group files hesiod\n"}}), "unlisted"},
      {"a source after a \"#\"", Stock({{"/etc/nsswitch.conf", "group: files systemd # sss\n"}}),
       "unlisted"},
      {"a login groups line of its own",
       Stock({{"/etc/nsswitch.conf", "initgroups: files ldap\n"}}), "unlisted"},
      {"a file the C library refuses", Stock({{"/etc/nsswitch.conf", "group: files [X=y]\n"}}),
       "unlisted"},
      {"a record service of its own", Stock({{"/run/systemd/userdb/io.systemd.Home", ""}}),
       "unlisted"},
      {"a netgroup rule", Stock({{"/etc/security/group.conf", "*;*;@admins;Al;root\n"}}),
       "unlisted"},
      {"a local database that cannot be read", Stock({{"/etc/gshadow", "<folder>"}}), "unlisted"},
      {"a record that cannot be read", Stock({{"/etc/userdb/eve.user", "{\"userName\":"}}),
       "unlisted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Uids(ReadFiles(c.files)->HoldersOf(0)), c.want);
  }
}

TEST(AccountReadingTest, HoldersSayHowTheHostGivesThemTheGroup) {
  const auto reading =
      ReadFiles(Appended("/etc/group", "#wheel:x:0:alice\n",
                         {{"/etc/userdb/alice:root.membership", kMembership},
                          {"/etc/security/group.conf", "# rules\nlogin;*;bob;Al;root\n"},
                          {"/etc/gshadow", "root:*:bob:\n"}}));
  const GroupHolders holders = reading->HoldersOf(0);
  // The indexes below need three holders in ascending order of uid, so this is asserted first.
  ASSERT_EQ(Uids(holders), "0 1000 1001");
  EXPECT_EQ(holders.holders[0].ways,
            (std::vector<std::string>{"its primary group, on line 1 of /etc/passwd",
                                      "its primary group, built into nss-systemd"}));
  EXPECT_EQ(holders.holders[1].name, "alice");
  EXPECT_EQ(holders.holders[1].ways,
            (std::vector<std::string>{"listed on line 6 of /etc/group",
                                      "the membership record /etc/userdb/alice:root.membership"}));
  // The rule is number 1 although it stands on the file's second line: comments are not counted.
  EXPECT_EQ(
      holders.holders[2].ways,
      (std::vector<std::string>{"an administrator on line 1 of /etc/gshadow, who may add itself",
                                "rule 1 of /etc/security/group.conf, at a login through "
                                "pam_group"}));
  const std::string why =
      ReadFiles(Stock({{"/etc/nsswitch.conf", "group: files sss\n"}}))->HoldersOf(0).unlisted;
  EXPECT_EQ(why,
            "/etc/nsswitch.conf names the source sss for group, which answers for accounts "
            "it need not list");
}

TEST(AccountReadingTest, AGroupNoEntryHasOrTheManagerGivesIsUnlisted) {
  // With this path present the reading reckons with the service manager's dynamic accounts, which
  // need no entry in a file.
  const auto reading = ReadFiles(Stock({{"/run/systemd/userdb/io.systemd.DynamicUser", ""}}));
  EXPECT_EQ(Uids(reading->HoldersOf(50)), "1001");
  EXPECT_EQ(reading->Unlisted(4242), "no group entry has this gid");
  // 61300 lies in systemd's range for dynamic services, so the manager could give it; without the
  // manager, in the next check, it is just a gid no entry has.
  EXPECT_FALSE(reading->Unlisted(61300).empty());
  EXPECT_TRUE(ReadFiles(Stock())->Unlisted(61300) == "no group entry has this gid");
}

// A sure group must come with every login, so a doubt removes groups here where it would add
// holders in HoldersOf. A second staff entry with gid 51, for instance, leaves alice's staff
// membership giving neither 50 nor 51.
TEST(AccountReadingTest, WhatAnAccountSurelyHoldsIsWhatEveryLoginGivesIt) {
  // The host's answers for what the reading leaves to it: "carol" logs in with group 7.
  AccountReading::Options host;
  // This host knows only carol. For another name it gives no answer, so the case that has to ask
  // about dave ends with no sure group at all.
  host.look_up = [](const std::string& name) -> std::optional<std::pair<uid_t, gid_t>> {
    if (name == "carol") return std::make_pair(uid_t{1002}, gid_t{1002});
    return std::nullopt;
  };
  host.login_groups = [](const std::string& name,
                         gid_t primary) -> std::optional<std::vector<gid_t>> {
    // No file mentions group 7, so finding it in an answer shows that the host was asked.
    if (name == "carol") return std::vector<gid_t>{primary, 7};
    return std::nullopt;
  };
  const std::string carol = "carol:x:1002:1002::/:\n";
  // Of the two names of uid 1001, bob's login gives 50, 60 and 1001 and alias's gives 50 and 1001,
  // so 60 is not sure. Where an initgroups line names files and then systemd, alice's place in the
  // group file, gid 60, ends the search before her staff record is reached.
  struct Case {
    const char* name;
    HostFiles files;
    uid_t uid;
    std::vector<gid_t> want;
  } cases[] = {
      {"primary group and listed groups", Stock(), kBob, {50, 1001}},
      {"a commented line is a login group too",
       Appended("/etc/group", "#x:x:60:alice\n"),
       kAlice,
       {60, 1000}},
      {"a membership record",
       Stock({{"/etc/userdb/alice:staff.membership", kMembership}}),
       kAlice,
       {50, 1000}},
      {"a membership record masked in an earlier folder",
       Stock({{"/etc/userdb/alice:staff.membership", ""},
              {"/usr/lib/userdb/alice:staff.membership", kMembership}}),
       kAlice,
       {1000}},
      {"a membership of a group two entries name",
       Appended("/etc/group", "staff:x:51:\n",
                {{"/etc/userdb/alice:staff.membership", kMembership}}),
       kAlice,
       {1000}},
      // Where an initgroups line ends the search at the first source that finds any.
      {"the first source that finds any ends the search",
       Appended("/etc/group", "x:x:60:alice\n",
                {{"/etc/nsswitch.conf",
                  "passwd: files\ngroup: files systemd\ninitgroups: files "
                  "systemd\n"},
                 {"/etc/userdb/alice:staff.membership", kMembership}}),
       kAlice,
       {60, 1000}},
      {"what only newgrp, gpasswd or pam_group give is not sure",
       Stock({{"/etc/gshadow", "staff:!:alice:alice\n"},
              {"/etc/security/group.conf", "*;*;alice;Al;staff\n"}}),
       kAlice,
       {1000}},
      {"a source the reading cannot answer for adds nothing sure",
       Stock({{"/etc/nsswitch.conf", "group: files sss\n"}}),
       kBob,
       {50, 1001}},
      {"one that may end the search leaves only the primary group",
       Stock({{"/etc/nsswitch.conf", "initgroups: sss files\n"}}),
       kBob,
       {1001}},
      // Where only the host can say which entry a login takes, it is asked.
      {"actions in the configuration",
       Appended("/etc/passwd", carol, {{"/etc/nsswitch.conf", "group: files [NOTFOUND=return]\n"}}),
       1002,
       {7, 1002}},
      {"an account defined twice",
       Appended("/etc/passwd", carol + "carol:x:1002:1003::/:\n"),
       1002,
       {7, 1002}},
      {"an account of a record that no login finds",
       Stock({{"/etc/nsswitch.conf", "passwd: files\ngroup: files systemd\n"},
              {"/etc/userdb/eve.user", R"({"userName":"eve","uid":1500,"gid":0})"}}),
       kEve,
       {}},
      {"the host cannot answer",
       Appended("/etc/passwd", "dave:x:1003:1003::/:\ndave:x:1003:0::/:\n"),
       1003,
       {}},
      // Two names of one account: only what both logins give.
      {"two names of one account",
       Appended("/etc/passwd", "alias:x:1001:1001::/:\n",
                {{"/etc/group", "root:x:0:\nstaff:x:50:bob,alias\nx:x:60:bob\nbob:x:1001:\n"}}),
       kBob,
       {50, 1001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFiles(c.files, host)->SureGroupsOf(c.uid), c.want);
  }
  // Where the C library cannot load nss-systemd, a login takes nothing from its records, which
  // still count among the holders.
  AccountReading::Options no_systemd = host;
  no_systemd.loadable = [](std::string_view source) { return source != "systemd"; };
  const auto reading =
      ReadFiles(Stock({{"/etc/userdb/alice:staff.membership", kMembership}}), no_systemd);
  EXPECT_EQ(reading->SureGroupsOf(kAlice), std::vector<gid_t>{1000});
  // alice's record counts here though it gives her nothing sure: a possible holder must not be
  // left out. bob comes from the group line.
  EXPECT_EQ(Uids(reading->HoldersOf(50)), "1000 1001");
}

TEST(AccountReadingTest, AChangeToAnyFileReadCounts) {
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  PutFiles(root, Stock({{"/etc/userdb/eve.user", R"({"userName":"eve","uid":1500,"gid":1500})"}}));
  const auto reading =
      AccountReading::Read({.root = root, .login_groups = {}, .look_up = {}, .loadable = {}});
  // Without this check the loop would also pass for readings that are stale from the start.
  EXPECT_TRUE(reading->Unchanged());
  // Besides edited files, the changes add paths that did not exist: a record folder, the pam_group
  // rules and a service's socket path. What was absent has to be watched as well, since its
  // appearance can add holders.
  for (const HostFiles& change :
       {HostFiles{{"/etc/userdb/eve.user", R"({"userName":"eve","uid":1500,"gid":0})"}},
        HostFiles{{"/run/userdb/alice:root.membership", kMembership}},
        HostFiles{{"/etc/security/group.conf", "*;*;alice;Al;root\n"}},
        HostFiles{{"/run/systemd/userdb/io.systemd.Home", ""}},
        HostFiles{{"/etc/group", std::string(kStockGroup) + "#x:x:0:alice\n"}}}) {
    // Changes stay in place from one round to the next, so each round reads afresh and only its
    // own change can make the reading stale.
    const auto before =
        AccountReading::Read({.root = root, .login_groups = {}, .look_up = {}, .loadable = {}});
    PutFiles(root, change);
    EXPECT_FALSE(before->Unchanged()) << change.begin()->first;
  }
}

TEST(AccountReadingTest, AReadingIsLinearInTheAccountFiles) {
  // Many accounts in many groups, and a group most of them hold: what this costs shows in the
  // benchmark; here only that the answers are right at that size.
  std::string passwd = kStockPasswd, group = kStockGroup;
  std::string crowd;
  // Accounts u0 to u4999 get the uids 20000 to 24999, each with a primary group of the same
  // number.
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "u" + std::to_string(i), id = std::to_string(20000 + i);
    passwd += name + ":x:" + id + ":" + id + "::/:\n";
    group += name + ":x:" + id + ":\n";
    crowd += (crowd.empty() ? "" : ",") + name;
  }
  group += "crowd:x:900:" + crowd + "\n";
  const auto reading = ReadFiles(Stock({{"/etc/passwd", passwd}, {"/etc/group", group}}));
  EXPECT_EQ(reading->HoldersOf(900).holders.size(), 5000u);
  // 24999 is u4999, the last account and the last member on the crowd line, so a reading that
  // stopped short would miss it.
  EXPECT_EQ(reading->SureGroupsOf(24999), (std::vector<gid_t>{900, 24999}));
  EXPECT_EQ(Uids(reading->HoldersOf(0)), "0");
}

// --- The reading against the host's own answers -------------------------------------------------

std::set<gid_t> Gids(const std::string& text) {
  std::set<gid_t> gids;
  std::istringstream in(text);
  // Stops at the first word that is not a number; the set drops repeats and order, which mean
  // nothing here.
  for (unsigned long id; in >> id;) gids.insert(gid_t(id));
  return gids;
}

// The groups a login of `name` gets from the C library.
std::set<gid_t> LoginGroups(const std::string& name, gid_t primary) {
  std::vector<gid_t> groups(256);
  int count = int(groups.size());
  if (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return {};
  return {groups.begin(), groups.begin() + count};
}

// `primary` has to agree with the account's entry in the case's files, since it is passed to
// getgrouplist and becomes the gid that sg starts with.
struct Login {
  std::string name;
  uid_t uid;
  gid_t primary;
};

// The groups `sg GROUP` gives each of `logins` without a password, for each of `groups`, as `id
// -G` in it prints them (none where it refuses). sg waits a second before it refuses a password,
// so all run at once.
std::vector<std::set<gid_t>> SgGroups(const std::vector<Login>& logins,
                                      const std::vector<std::string>& groups) {
  struct Run {
    size_t login;
    pid_t pid;
    int out;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < logins.size(); ++i) {
    for (const std::string& group : groups) {
      int fds[2];
      // Close-on-exec keeps the pipe's ends out of the programs other children run; the copy made
      // as descriptor 1 below stays open.
      if (::pipe2(fds, O_CLOEXEC) != 0) continue;
      const pid_t pid = ::fork();
      if (pid == 0) {
        const Login& login = logins[i];
        // No terminal to ask a password on, nothing to type: sg refuses where it would ask.
        const int null = ::open("/dev/null", O_RDWR);
        // The order matters: groups and gid are set while the child still has the privilege to do
        // so, because after setresuid it could no longer change them. sg then starts with no
        // supplementary groups and must find from the databases whether the account belongs.
        if (::setsid() < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 2) < 0 ||
            ::setgroups(0, nullptr) != 0 ||
            ::setresgid(login.primary, login.primary, login.primary) != 0 ||
            ::setresuid(login.uid, login.uid, login.uid) != 0) {
          ::_exit(1);
        }
        ::execl("/usr/bin/sg", "sg", group.c_str(), "-c", "id -G", static_cast<char*>(nullptr));
        ::_exit(1);
      }
      ::close(fds[1]);
      if (pid < 0) {
        ::close(fds[0]);
        continue;
      }
      runs.push_back({i, pid, fds[0]});
    }
  }
  std::vector<std::set<gid_t>> given(logins.size());
  for (const Run& run : runs) {
    std::string out;
    char buffer[4096];
    // The read returns 0 once the child is gone, because the parent has closed its own write end.
    // Reading to the end before waitpid means a child cannot block on a full pipe while it is
    // waited for.
    for (ssize_t n; (n = ::read(run.out, buffer, sizeof buffer)) > 0;)
      out.append(buffer, size_t(n));
    ::close(run.out);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    // An sg that refuses exits with an error and adds nothing; the groups of the runs that succeed
    // are joined for the account.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) given[run.login].merge(Gids(out));
  }
  return given;
}

// Every prompt fails, so a PAM module that asks for something gets an error and cannot wait for
// input.
int NoConversation(int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }

// The groups pam_group adds at a console login of `name` (through the PAM service "login").
std::set<gid_t> PamGroups(const std::string& name) {
  // pam_group changes the groups of the calling process, so this runs in a child and only the list
  // comes back, as text.
  const auto out = testing::RunInChild([&] {
    pam_conv conv{NoConversation, nullptr};
    pam_handle_t* pam = nullptr;
    // The groups are cleared first, so that those read back afterwards are the ones PAM added.
    if (::setgroups(0, nullptr) != 0 ||
        ::pam_start("login", name.c_str(), &conv, &pam) != PAM_SUCCESS ||
        ::pam_set_item(pam, PAM_TTY, "tty1") != PAM_SUCCESS) {
      ::_exit(1);
    }
    ::pam_setcred(pam, PAM_ESTABLISH_CRED);
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(groups[i]) + " ";
    ::pam_end(pam, PAM_SUCCESS);
    return text;
  });
  return out && out->exit_code == 0 ? Gids(out->output) : std::set<gid_t>{};
}

// In a private host laid out by `files`: the holders of group 0, then a line for each group one
// of `logins` gets through the C library's login groups, sg (of each of `sg_groups`) or
// pam_group while HoldersOfGroup leaves the account out of a listed answer, and for each group
// GroupsOfAccount says it surely holds while its login lacks it.
std::string Disagreements(const HostFiles& files, const std::vector<Login>& logins,
                          const std::vector<std::string>& sg_groups) {
  // An empty root means the real paths from "/", so this may run only where InPrivateHostFiles has
  // set up mounts for it.
  PutFiles("", files);
  std::string out = Uids(HoldersOfGroup(0)) + "\n";
  const std::vector<std::set<gid_t>> by_sg = SgGroups(logins, sg_groups);
  for (size_t i = 0; i < logins.size(); ++i) {
    const Login& login = logins[i];
    const std::set<gid_t> by_login = LoginGroups(login.name, login.primary);
    std::map<gid_t, std::string> given;
    // The C library's groups go in first and try_emplace keeps them, so a group given in several
    // ways is reported under the first.
    for (gid_t gid : by_login) given[gid] = "its login";
    for (gid_t gid : by_sg[i]) given.try_emplace(gid, "sg");
    for (gid_t gid : PamGroups(login.name)) given.try_emplace(gid, "pam_group");
    const AccountGroups groups = GroupsOfAccount(login.uid);
    for (const auto& [gid, how] : given) {
      const GroupHolders holders = HoldersOfGroup(gid);
      const std::vector<uid_t> uids = holders.uids();
      // An unlisted answer claims nothing about who is missing, so it cannot be wrong about this
      // account.
      if (holders.listed() && std::find(uids.begin(), uids.end(), login.uid) == uids.end()) {
        out += login.name + " gets " + std::to_string(gid) + " by " + how + " unlisted\n";
      }
      // Maybe gets no such allowance: it has to be true for a group that was really given, listed
      // or not.
      if (!groups.Maybe(gid)) {
        out += login.name + " gets " + std::to_string(gid) + " by " + how + " not Maybe\n";
      }
    }
    for (gid_t gid : {0u, 50u, 60u, 1000u, 1001u, 1500u, 61200u, 65534u}) {
      // Only the C library's login groups count here, since what sg or pam_group gives does not
      // come with every login. A sure answer for group 0 that getgrouplist lacks, for example,
      // adds a line.
      if (groups.Surely(gid) && by_login.count(gid) == 0) {
        out += login.name + " surely holds " + std::to_string(gid) + " without it\n";
      }
    }
  }
  return out;
}

// Runs the host's own programs against the reading, so a holder the reading misses shows even
// where the expected list has the same gap.
TEST(GroupHoldersTest, TheHostGivesNoOneAGroupTheReadingMisses) {
  const std::string pam_login = "auth optional pam_group.so\n";
  const std::vector<Login> stock = {
      {"root", 0, 0}, {"alice", kAlice, 1000}, {"bob", kBob, 1001}, {"nobody", 65534, 65534}};
  const std::string eve = R"({"userName":"eve","uid":1500,"gid":1500})";
  struct Case {
    const char* name;
    HostFiles files;
    std::string want;  // holders of group 0
    std::vector<Login> extra = {};
    std::vector<std::string> sg = {};  // the groups each account asks sg for
  } cases[] = {
      {"the stock host", Stock(), "0", {}, {"root"}},
      {"a second line", Appended("/etc/group", "wheel:x:0:alice\n"), "0 1000"},
      {"a commented line", Appended("/etc/group", "#wheel:x:0:alice\n"), "0 1000"},
      {"a compat line", Appended("/etc/group", "+wheel:x::bob\n"), "0 1001"},
      {"a shadow member", Stock({{"/etc/gshadow", "root:*::alice\n"}}), "0 1000", {}, {"root"}},
      {"a membership record", Stock({{"/etc/userdb/alice:root.membership", kMembership}}),
       "0 1000"},
      {"a membership record in /run", Stock({{"/run/userdb/bob:root.membership", kMembership}}),
       "0 1001"},
      {"an empty membership record", Stock({{"/etc/userdb/bob:root.membership", ""}}), "0"},
      {"a user record by name alone",
       Stock({{"/etc/userdb/eve.user", R"({"userName":"eve","uid":1500,"gid":0})"}}),
       "0 1500",
       {{"eve", kEve, 0}}},
      {"a group record by name alone",
       Stock({{"/etc/userdb/adm2.group", R"({"groupName":"adm2","gid":0,"members":["alice"]})"}}),
       "0 1000",
       {},
       {"adm2"}},
      {"a member only a record defines",
       Stock({{"/etc/group", std::string("root:x:0:eve\n") + kStockGroupRest},
              {"/etc/userdb/eve.user", eve}}),
       "0 1500",
       {{"eve", kEve, 1500}}},
      {"a pam_group rule",
       Stock({{"/etc/security/group.conf", "login;*;alice;Al0000-2400;root\n"},
              {"/etc/pam.d/login", pam_login}}),
       "0 1000"},
      {"a pam_group rule for everyone",
       Stock({{"/etc/security/group.conf", "*;*;*;Al0000-2400;root\n"},
              {"/etc/pam.d/login", pam_login}}),
       "0 1000 1001 65534"},
      {"a dynamic service account",
       Stock({{"/etc/group", std::string("root:x:0:dyn\n") + kStockGroupRest},
              {"/run/systemd/dynamic-uid/direct:61200", "->dyn"},
              {"/run/systemd/userdb/io.systemd.DynamicUser", ""}}),
       "0 61200",
       {{"dyn", kDynamic, kDynamic}}},
      {"records logins do not read",
       Stock({{"/etc/nsswitch.conf", "passwd: files\ngroup: files\n"},
              {"/etc/userdb/alice:root.membership", kMembership}}),
       "0"},
      {"a group password", Stock({{"/etc/gshadow", "root:$6$salt$hash::\n"}}), "unlisted"},
      {"a directory service", Stock({{"/etc/nsswitch.conf", "group: files sss\n"}}), "unlisted"},
      {"a database name without a colon", Stock({{"/etc/nsswitch.conf", "group files hesiod\n"}}),
       "unlisted"},
      {"a netgroup rule",
       Stock({{"/etc/security/group.conf", "*;*;@admins;Al0000-2400;root\n"},
              {"/etc/pam.d/login", pam_login}}),
       "unlisted"},
  };
  testing::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Login> logins = stock;
    logins.insert(logins.end(), c.extra.begin(), c.extra.end());
    const std::string scratch = tmp.Join("scratch" + std::to_string(++n));
    std::filesystem::create_directory(scratch);
    HostFiles files = c.files;
    // try_emplace leaves a case's own text alone. Where a case says nothing, an empty rule file
    // and a login service without pam_group replace the host's, whose contents would otherwise
    // affect the result.
    files.try_emplace("/etc/security/group.conf", "");
    files.try_emplace("/etc/pam.d/login", "auth optional pam_permit.so\n");
    const auto got =
        testing::InPrivateHostFiles(scratch, [&] { return Disagreements(files, logins, c.sg); });
    // The result has two layers: an empty outer one means that the mounts are not allowed, which
    // skips the rest of the test, while an inner error is a failure.
    if (!got) GTEST_SKIP() << "the host lets no test process make mounts of its own";
    ASSERT_TRUE(got->has_value()) << got->error().message();
    // The whole text must match, so a single line of disagreement fails the case and says which
    // account, group and way it concerns.
    EXPECT_EQ(**got, c.want + "\n");
  }
}

TEST(GroupHoldersTest, AReadErrorIsNeverAnEmptyDatabase) {
  // A file the reader may not open: the C library's look-ups would take the database for empty
  // (as they do a file they cannot open for want of descriptors); the reading cannot list the
  // holders, and says why.
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  PutFiles(root, Stock());
  // The account nobody must be able to walk down to the file, so the folders are opened and only
  // gshadow is closed; otherwise an earlier path would fail and the reason would name another
  // file.
  ASSERT_TRUE(testing::ChangeMode(tmp.path(), 0755));
  for (const char* folder : {"", "/etc"}) {
    ASSERT_TRUE(testing::ChangeMode(root + folder, 0755));
  }
  ASSERT_TRUE(testing::ChangeMode(root + "/etc/gshadow", 0600));
  // The reading is taken as nobody because root may open a file whatever its mode. The result
  // comes back as a number, 0 for the expected reason and 1 for another.
  const auto code = testing::RunAs(testing::kNobodySID, testing::kNogroupSID, [&] {
    const GroupHolders holders =
        AccountReading::Read({.root = root, .login_groups = {}, .look_up = {}, .loadable = {}})
            ->HoldersOf(0);
    return holders.unlisted == "/etc/gshadow cannot be read: Permission denied" ? 0 : 1;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

// Each block sets one answer for the administrators group, and its object's scope ends before the
// next is set, so the answers cannot mix.
TEST(GroupHoldersTest, AdministratorsGroupTrustedNeverTrustsAnUnlistedGroup) {
  {
    // S-1-5-18 is the system account, the one the questions are asked for, and here the only
    // holder, so there is no doubt.
    testing::GroupHolders root_alone("S-1-5-32-544", {"S-1-5-18"});
    EXPECT_TRUE(AdministratorsGroupTrusted(kSystemSID));
    EXPECT_EQ(DoubtAboutAdministratorsGroup(kSystemSID).kind,
              AdministratorsGroupDoubt::Kind::kNone);
  }
  {
    testing::GroupHolders unlisted("S-1-5-32-544", testing::GroupHolders::kUnlisted);
    EXPECT_FALSE(AdministratorsGroupTrusted(kSystemSID));
    const AdministratorsGroupDoubt doubt = DoubtAboutAdministratorsGroup(kSystemSID);
    EXPECT_EQ(doubt.kind, AdministratorsGroupDoubt::Kind::kUnlisted);
    EXPECT_EQ(doubt.text, "a test says its holders cannot be listed");
  }
  {
    // The second SID stands for uid 65534, and the text of the doubt names only that account: the
    // system account is expected to be there.
    testing::GroupHolders another("S-1-5-32-544", {"S-1-5-18", "S-1-22-1-65534"});
    EXPECT_FALSE(AdministratorsGroupTrusted(kSystemSID));
    const AdministratorsGroupDoubt doubt = DoubtAboutAdministratorsGroup(kSystemSID);
    EXPECT_EQ(doubt.kind, AdministratorsGroupDoubt::Kind::kOtherAccounts);
    EXPECT_EQ(doubt.text, "nobody (as a test says)");
  }
}

}  // namespace
}  // namespace corvane::platform::host
