/*
 * Tests how a peer's identity is worked out from its socket credentials and its proc entry.
 * ProcRoot builds a small imitation of /proc in a temporary directory, and its descriptor is
 * passed to IdentityFromProc in place of the real one, so any mix of ids, namespaces and sandbox
 * flags can be tried without such a process. The status parser is also tested directly on text.
 */
#include "platform/peer_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/procfs.h"
#include "platform/test_support.h"

namespace corvane::platform::host {
namespace {

using testing::MakeDirectory;
using testing::MakeSymlink;
using testing::TempDir;
using testing::WriteFile;

// Namespace links and ID maps are compared as plain text, so a peer counts as living in the same
// namespace when its text equals this one. The link's target need not exist, since the link is
// read and not followed.
constexpr char kOwnNamespace[] = "user:[4026531837]";
constexpr char kOwnMap[] = "         0          0 4294967295\n";
// Passed to IdentityFromProc as the administrators group, so membership in 27 counts like
// membership in group 0.
constexpr gid_t kSudo = 27;
constexpr uint32_t kEnabled = kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled;

// All four id fields get the same value, so these texts cannot show which field is read;
// ParseProcStatusTest does that. The Seccomp_filters line must be passed over, as its key only
// begins like Seccomp.
std::string Status(uid_t uid, gid_t gid, int no_new_privs = 0, int seccomp = 0) {
  return fmt::format(
      "Name:\tclient\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t4242\n"
      "Uid:\t{0}\t{0}\t{0}\t{0}\nGid:\t{1}\t{1}\t{1}\t{1}\nGroups:\t\n"
      "NoNewPrivs:\t{2}\nSeccomp:\t{3}\nSeccomp_filters:\t{4}\n",
      uid, gid, no_new_privs, seccomp, seccomp == 2 ? 1 : 0);
}

// A proc root with this process as "self" and one peer, 4242, whose files a case shapes.
struct PeerFiles {
  std::string status;
  // The default is the audit system's value for "not set". With nullopt the file is not created at
  // all, as on a kernel without auditing.
  std::optional<std::string> loginuid = "4294967295\n";
  // The tests expect this 7 as the logon session, so the line end has to be trimmed before
  // parsing.
  std::string sessionid = "7\n";
  std::string ns = kOwnNamespace;  // empty: the link cannot be read (no such entry)
  std::string uid_map = kOwnMap;
  std::string exe = "/usr/bin/client";
};

class ProcRoot {
 public:
  // The tree must be complete before a test uses fd(), as lookups go through it by relative name.
  // A failed step is reported but does not stop the constructor.
  explicit ProcRoot(const PeerFiles& peer) {
    EXPECT_TRUE(MakeDirectory(tmp_.Join("self")));
    EXPECT_TRUE(MakeDirectory(tmp_.Join("self/ns")));
    EXPECT_TRUE(MakeSymlink(kOwnNamespace, tmp_.Join("self/ns/user")));
    EXPECT_TRUE(WriteFile(tmp_.Join("self/uid_map"), kOwnMap));
    EXPECT_TRUE(MakeDirectory(tmp_.Join("4242")));
    EXPECT_TRUE(MakeDirectory(tmp_.Join("4242/ns")));
    EXPECT_TRUE(WriteFile(tmp_.Join("4242/status"), peer.status));
    if (peer.loginuid) {
      EXPECT_TRUE(WriteFile(tmp_.Join("4242/loginuid"), *peer.loginuid));
    }
    EXPECT_TRUE(WriteFile(tmp_.Join("4242/sessionid"), peer.sessionid));
    // Without the link the namespace comparison falls back to the two uid_map files.
    if (!peer.ns.empty()) {
      EXPECT_TRUE(MakeSymlink(peer.ns, tmp_.Join("4242/ns/user")));
    }
    EXPECT_TRUE(WriteFile(tmp_.Join("4242/uid_map"), peer.uid_map));
    EXPECT_TRUE(MakeSymlink(peer.exe, tmp_.Join("4242/exe")));
    // An O_PATH descriptor is enough here: it only serves as the starting point for openat.
    fd_ = UniqueFd(::open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  int fd() const { return fd_.get(); }

 private:
  TempDir tmp_;
  UniqueFd fd_;
};

// The default pid matches the directory 4242 that ProcRoot makes. 4243 finds no entry, and 0
// stands for a peer whose process ID the kernel does not report.
PeerCredentials Cred(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}, pid_t pid = 4242) {
  return PeerCredentials{.pid = pid, .uid = uid, .gid = gid, .groups = std::move(groups)};
}

// A login id changes the user only for root, and only if it is an ordinary account: 1000 gives
// S-1-22-1-1000, while 0, 999, 65534, a missing file and the unparsable "x1000" all leave
// S-1-5-18. Integrity stays high in each of these. A member of group 0 or 27 who is not root gets
// Administrators for deny only. Restricted needs both no_new_privs 1 and seccomp 2, so either one
// alone leaves it false.
TEST(IdentityFromProcTest, TokenView) {
  struct Case {
    std::string name;
    PeerCredentials cred;
    PeerFiles files;
    std::string user;  // empty: identification fails
    std::optional<uint32_t> admins =
        std::nullopt;  // attributes of the Administrators group, when present
    // The defaults from here on describe an ordinary person, so a case spells out only what
    // differs.
    uint32_t integrity = kIntegrityMedium;
    bool app_container = false;
    bool restricted = false;
  };
  const Case cases[] = {
      {"root daemon", Cred(0, 0), {.status = Status(0, 0)}, "S-1-5-18", kEnabled, kIntegrityHigh},
      {"root with loginuid 0",
       Cred(0, 0),
       {.status = Status(0, 0), .loginuid = "0"},
       "S-1-5-18",
       kEnabled,
       kIntegrityHigh},
      {"root through sudo",
       Cred(0, 0),
       {.status = Status(0, 0), .loginuid = "1000"},
       "S-1-22-1-1000",
       kEnabled,
       kIntegrityHigh},
      {"root with loginuid of a system account",
       Cred(0, 0),
       {.status = Status(0, 0), .loginuid = "999"},
       "S-1-5-18",
       kEnabled,
       kIntegrityHigh},
      {"root with loginuid nobody",
       Cred(0, 0),
       {.status = Status(0, 0), .loginuid = "65534"},
       "S-1-5-18",
       kEnabled,
       kIntegrityHigh},
      {"root without audit",
       Cred(0, 0),
       {.status = Status(0, 0), .loginuid = std::nullopt},
       "S-1-5-18",
       kEnabled,
       kIntegrityHigh},
      {"root with garbled loginuid",
       Cred(0, 0),
       {.status = Status(0, 0), .loginuid = "x1000"},
       "S-1-5-18",
       kEnabled,
       kIntegrityHigh},
      {"person",
       Cred(1000, 1000),
       {.status = Status(1000, 1000), .loginuid = "1000"},
       "S-1-22-1-1000",
       std::nullopt},
      {"person's loginuid is ignored",
       Cred(1001, 1001),
       {.status = Status(1001, 1001), .loginuid = "1000"},
       "S-1-22-1-1001",
       std::nullopt},
      {"sudo member",
       Cred(1000, 1000, {kSudo}),
       {.status = Status(1000, 1000)},
       "S-1-22-1-1000",
       kGroupUseForDenyOnly},
      {"primary group 0",
       Cred(1000, 0),
       {.status = Status(1000, 0)},
       "S-1-22-1-1000",
       kGroupUseForDenyOnly},
      {"supplementary group 0",
       Cred(1000, 1000, {0}),
       {.status = Status(1000, 1000)},
       "S-1-22-1-1000",
       kGroupUseForDenyOnly},
      {"sandboxed",
       Cred(1000, 1000),
       {.status = Status(1000, 1000, 1, 2)},
       "S-1-22-1-1000",
       std::nullopt,
       kIntegrityMedium,
       false,
       true},
      {"no new privileges alone",
       Cred(1000, 1000),
       {.status = Status(1000, 1000, 1, 0)},
       "S-1-22-1-1000",
       std::nullopt},
      {"strict seccomp without no-new-privs",
       Cred(1000, 1000),
       {.status = Status(1000, 1000, 0, 2)},
       "S-1-22-1-1000",
       std::nullopt},
      {"other user namespace",
       Cred(1000, 1000),
       {.status = Status(1000, 1000), .ns = "user:[4026532999]"},
       "S-1-22-1-1000",
       std::nullopt,
       kIntegrityMedium,
       true},
      {"namespace unreadable, same map",
       Cred(1000, 1000),
       {.status = Status(1000, 1000), .ns = ""},
       "S-1-22-1-1000",
       std::nullopt},
      {"namespace unreadable, other map",
       Cred(1000, 1000),
       {.status = Status(1000, 1000), .ns = "", .uid_map = "0 1000 1\n"},
       "S-1-22-1-1000",
       std::nullopt,
       kIntegrityMedium,
       true},
      {"uid changed since connect", Cred(1000, 1000), {.status = Status(1001, 1000)}, ""},
      {"gid changed since connect", Cred(1000, 1000), {.status = Status(1000, 1001)}, ""},
      {"garbled status", Cred(1000, 1000), {.status = "Uid:\tx\n"}, ""},
      {"no such process", Cred(1000, 1000, {}, 4243), {.status = Status(1000, 1000)}, ""},
  };
  for (const Case& c : cases) {
    ProcRoot root(c.files);
    auto got = IdentityFromProc(c.cred, root.fd(), kSudo);
    // A changed uid or gid, an unreadable status and a missing process all give the same message,
    // so a caller cannot tell them apart.
    if (c.user.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), "pipe caller identity unavailable") << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    const CallerToken& token = got->token;
    EXPECT_EQ(got->pid, 4242u) << c.name;
    EXPECT_EQ(got->image, "/usr/bin/client") << c.name;
    EXPECT_EQ(token.user_sid, c.user) << c.name;
    EXPECT_EQ(token.integrity, c.integrity) << c.name;
    EXPECT_EQ(token.elevated, c.cred.uid == 0) << c.name;
    EXPECT_EQ(token.app_container, c.app_container) << c.name;
    EXPECT_EQ(token.restricted, c.restricted) << c.name;
    EXPECT_EQ(token.logon_session, 7u) << c.name;
    // Stays unset if the group is absent, so one comparison covers both presence and attributes.
    // The check for a second entry matters for root with gid 0, which qualifies twice: by its uid
    // and by its group.
    std::optional<uint32_t> admins;
    for (const TokenGroup& g : token.groups) {
      if (g.sid == "S-1-5-32-544") {
        EXPECT_FALSE(admins.has_value()) << c.name << ": Administrators listed twice";
        admins = g.attributes;
      }
    }
    EXPECT_EQ(admins, c.admins) << c.name;
  }
}

TEST(IdentityFromProcTest, GroupsOfAPerson) {
  ProcRoot root({.status = Status(1000, 1000)});
  // The primary group stays first and the others are sorted, giving 1000, 24, 24, 27, 1000;
  // dropping repeats leaves 1000, 24, 27. Administrators comes before them for deny only, and
  // group 27, which caused it, is still listed as an enabled group of its own.
  auto got = IdentityFromProc(Cred(1000, 1000, {1000, 24, kSudo, 24}), root.fd(), kSudo);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<TokenGroup> want = {{"S-1-5-32-544", kGroupUseForDenyOnly},
                                        {"S-1-22-2-1000", kEnabled},
                                        {"S-1-22-2-24", kEnabled},
                                        {"S-1-22-2-27", kEnabled}};
  EXPECT_EQ(got->token.groups, want);
}

// A peer in a process namespace this process cannot see has no process ID here.
TEST(IdentityFromProcTest, InvisibleProcessIsAnAppContainer) {
  // The entry for 4242 exists but is not consulted: with pid 0 the identity is built from the
  // credentials alone, which is why the image stays empty.
  ProcRoot root({.status = Status(0, 0)});
  auto got = IdentityFromProc(Cred(0, 0, {}, 0), root.fd(), kSudo);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->pid, 0u);
  EXPECT_TRUE(got->token.app_container);
  EXPECT_EQ(got->image, "");
}

// When the host has no such group, 27 is a group like any other and gives no Administrators entry.
TEST(IdentityFromProcTest, WithoutAdministratorsGroupOnHost) {
  ProcRoot root({.status = Status(1000, 1000)});
  auto got = IdentityFromProc(Cred(1000, 1000, {kSudo}), root.fd(), std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  for (const TokenGroup& g : got->token.groups) EXPECT_NE(g.sid, "S-1-5-32-544");
}

TEST(ParseProcStatusTest, Lines) {
  struct Case {
    std::string text;
    std::optional<std::pair<uid_t, gid_t>> want;
  };
  // Both ids are required and each comes from the second field: 1, 5, 1, 1 gives 5. A line with
  // one field, a missing Uid line, a minus sign and 99999999999, which does not fit in 32 bits,
  // each void the whole result and not just that id.
  const Case cases[] = {
      {Status(5, 6), std::make_pair(5u, 6u)},
      {"Uid:\t1\t5\t1\t1\nGid:\t2\t6\t2\t2\n", std::make_pair(5u, 6u)},  // effective ids
      {"Uid:\t1\nGid:\t2\t6\t2\t2\n", std::nullopt},
      {"Gid:\t2\t6\t2\t2\n", std::nullopt},
      {"Uid:\t1\t-5\t1\t1\nGid:\t2\t6\t2\t2\n", std::nullopt},
      {"Uid:\t1\t99999999999\t1\t1\nGid:\t2\t6\t2\t2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseProcStatus(c.text);
    // Fatal, so that got and c.want are known to agree before either is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->euid, c.want->first) << c.text;
      EXPECT_EQ(got->egid, c.want->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane::platform::host
