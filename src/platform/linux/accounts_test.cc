#include "platform/linux/accounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/identity.h"
#include "platform/test_support.h"

namespace corvane::platform::host {
namespace {

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// A host with root, two people and nobody, whose group 0 holds root alone.
AccountTables PlainHost() {
  AccountTables t;
  t.users = {{"root", 0, 0}, {"alice", kAlice, 1000}, {"bob", kBob, 1001}, {"nobody", 65534, 65534}};
  t.groups = {{"root", 0, "x", {}},
              {"alice", 1000, "x", {}},
              {"bob", 1001, "x", {}},
              {"staff", 50, "x", {"bob"}},
              {"nogroup", 65534, "x", {}}};
  t.shadows = {{"root", "*", {}, {}}, {"alice", "!", {}, {}}, {"staff", "!", {}, {}}};
  return t;
}

std::vector<uint32_t> Sorted(std::vector<uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(GroupHoldersTest, EveryWayAHostGrantsAGroupCounts) {
  using Edit = std::function<void(AccountTables&)>;
  using Holders = std::optional<std::vector<uid_t>>;
  const Holders kUnknown = std::nullopt;
  struct Case {
    const char* name;
    Edit edit;
    Holders want;  // of group 0
  } cases[] = {
      {"root alone", [](AccountTables&) {}, std::vector<uid_t>{0}},
      {"listed on root's line", [](AccountTables& t) { t.groups[0].members = {"alice"}; },
       std::vector<uid_t>{0, kAlice}},
      {"listed on a second line with gid 0",
       [](AccountTables& t) { t.groups.push_back({"wheel", 0, "x", {"alice"}}); },
       std::vector<uid_t>{0, kAlice}},
      {"a second root line after the first",
       [](AccountTables& t) { t.groups.push_back({"root", 0, "x", {"bob"}}); },
       std::vector<uid_t>{0, kBob}},
      {"a member of the group shadow entry",
       [](AccountTables& t) { t.shadows[0].members = {"alice"}; }, std::vector<uid_t>{0, kAlice}},
      {"an administrator of the group shadow entry, who may add itself",
       [](AccountTables& t) { t.shadows[0].administrators = {"bob"}; },
       std::vector<uid_t>{0, kBob}},
      {"the shadow entry of a second line's name",
       [](AccountTables& t) {
         t.groups.push_back({"wheel", 0, "x", {}});
         t.shadows.push_back({"wheel", "!", {}, {"alice"}});
       },
       std::vector<uid_t>{0, kAlice}},
      {"primary group", [](AccountTables& t) { t.users[1].gid = 0; },
       std::vector<uid_t>{0, kAlice}},
      {"a listed name without an account is no one",
       [](AccountTables& t) { t.groups[0].members = {"ghost"}; }, std::vector<uid_t>{0}},
      {"another group's shadow members do not count",
       [](AccountTables& t) { t.shadows[2].members = {"alice"}; }, std::vector<uid_t>{0}},
      {"a shadow password lets anyone who knows it in",
       [](AccountTables& t) { t.shadows[0].password = "$6$salt$hash"; }, kUnknown},
      {"a group password without a shadow entry",
       [](AccountTables& t) {
         t.shadows.erase(t.shadows.begin());
         t.groups[0].password = "$1$salt$hash";
       },
       kUnknown},
      {"a locked shadow password stands over the group line's",
       [](AccountTables& t) {
         t.groups[0].password = "$1$salt$hash";
         t.shadows[0].password = "!$6$salt$hash";
       },
       std::vector<uid_t>{0}},
      {"no password, the shadow marker and a disabled one admit no one",
       [](AccountTables& t) {
         t.shadows.erase(t.shadows.begin());
         t.groups[0].password = "";
         t.groups.push_back({"wheel", 0, "x", {}});
         t.groups.push_back({"adm0", 0, "*", {}});
       },
       std::vector<uid_t>{0}},
      {"a database not read to its end", [](AccountTables& t) { t.complete = false; }, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountTables t = PlainHost();
    c.edit(t);
    Holders got = HoldersOfGroup(t, 0);
    if (got) got = Sorted(*got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(GroupHoldersTest, AGroupNoEntryHasIsUnknown) {
  EXPECT_FALSE(HoldersOfGroup(PlainHost(), 4242).has_value());
  EXPECT_EQ(HoldersOfGroup(PlainHost(), 50), std::vector<uid_t>{kBob});
}

TEST(GroupHoldersTest, TheGroupsOfAnAccountFollowTheSameRule) {
  AccountTables t = PlainHost();
  t.groups.push_back({"wheel", 0, "x", {"alice"}});
  t.groups.push_back({"shared", 60, "$6$salt$hash", {}});
  t.shadows.push_back({"staff", "!", {}, {"alice"}});
  EXPECT_EQ(Sorted(GroupsOfUser(t, kAlice).value()), (std::vector<gid_t>{0, 50, 60, 1000}));
  EXPECT_EQ(Sorted(GroupsOfUser(t, kBob).value()), (std::vector<gid_t>{50, 60, 1001}));
  t.complete = false;
  EXPECT_FALSE(GroupsOfUser(t, kAlice).has_value());
}

TEST(GroupHoldersTest, OnlySourcesThatListTheirEntriesAreRead) {
  struct Case {
    const char* conf;
    bool want;
  } cases[] = {
      {"", true},
      {"passwd: files systemd\ngroup: files systemd\nshadow: files\ngshadow: files\n", true},
      {"passwd:\tfiles\ngroup:\tfiles [SUCCESS=merge] systemd\n", true},
      {"hosts: files dns ldap\nnetgroup: nis\n", true},
      {"# group: ldap\npasswd: files # ldap\n", true},
      {"passwd: files ldap\n", false},
      {"group: files [NOTFOUND=return] sss\n", false},
      {"group: compat\n", false},
      {"passwd: files\ngroup: files\ngshadow: files winbind\n", false},
      {"initgroups: files sss\n", false},
      // The shadow and login group databases follow the group line when they have none.
      {"group: files nis\ngshadow: files\ninitgroups: files\n", false},
      // Every line for a database counts, whichever the C library takes.
      {"group: ldap\ngroup: files\n", false},
      {"group: files\ngroup: files systemd\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SourcesListTheirEntries(c.conf), c.want) << c.conf;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` in a forked child that has a mount namespace of its own in which each file of
// `covers` (source, target) is bound over the host's, and returns what `body` returned (or why
// the child failed): the host's account files are never changed. Nothing when the host does not
// let the child make a mount namespace.
std::optional<std::string> WithCoveredFiles(
    const std::vector<std::pair<std::string, std::string>>& covers,
    const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(2);
    }
    for (const auto& [source, target] : covers) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
    }
    const std::string out = body();
    const bool written = ::write(fds[1], out.data(), out.size()) == ssize_t(out.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "the child could not be started";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + out;
  return out;
}

// Who holds group 0 as this process reads the host: "unknown", or the uids in order.
std::string RootGroupHolders() {
  const std::optional<std::vector<uid_t>> holders = HoldersOfGroup(0);
  if (!holders) return "unknown";
  std::string text;
  for (uid_t uid : Sorted(*holders)) text += std::to_string(uid) + " ";
  return text + (AdministratorsGroupTrusted(kSystemSID) ? "trusted" : "untrusted");
}

TEST(GroupHoldersTest, TheHostsFilesAreReadAsLoginsReadThem) {
  testing::TempDir tmp;
  const std::string group = FileText("/etc/group");
  const std::string gshadow = FileText("/etc/gshadow");
  ASSERT_FALSE(group.empty());
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp.Join(name)) << text;
    return tmp.Join(name);
  };
  const std::string second_line = write("group.second", group + "wheel:x:0:nobody\n");
  const std::string shadow_member = write("gshadow.member", gshadow + "root:*::nobody\n");
  const std::string shadow_password =
      write("gshadow.password", "root:$6$salt$hash::\n" + gshadow);
  const std::string directory =
      write("nsswitch.ldap", "passwd: files ldap\ngroup: files ldap\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> covers;
    std::string want;
  } cases[] = {
      {"the host as it is", {}, "0 trusted"},
      {"a second line with gid 0", {{second_line, "/etc/group"}}, "0 65534 untrusted"},
      {"a member in the group shadow file", {{shadow_member, "/etc/gshadow"}}, "0 65534 untrusted"},
      {"a group password", {{shadow_password, "/etc/gshadow"}}, "unknown"},
      {"a directory service", {{directory, "/etc/nsswitch.conf"}}, "unknown"},
  };
  if (RootGroupHolders() != "0 trusted") {
    GTEST_SKIP() << "the host's group 0 holds more than root: " << RootGroupHolders();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = WithCoveredFiles(c.covers, RootGroupHolders);
    if (!got) GTEST_SKIP() << "the host lets no test process make mounts of its own";
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(RootGroupHolders(), "0 trusted") << "the host's files are as they were";
}

}  // namespace
}  // namespace corvane::platform::host
