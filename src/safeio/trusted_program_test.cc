/*
 * Exercises TrustedProgram against real files, owners, modes and links, then underDirectory as a
 * plain text comparison. The table tests build a fresh temporary tree for each case, let the case
 * alter it, and compare verdicts as strings, so an unexpected error shows its message instead of
 * passing for a refusal. Fixtures change owners and act under another account, so the tests need
 * the rights to do that. Membership of root's group is set through scoped objects that must stay
 * alive while the check runs. On success the returned path is also compared with the one the host
 * reaches by itself.
 */
#include "safeio/trusted_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/random.h"
#include "platform/test_support.h"

namespace corvane::safeio {
namespace {

namespace pt = platform::testing;

// There is no value for other failures: a table case that ends in a lookup or set-up error yields
// "error: ..." and so matches neither verdict.
enum class Want { kTrusted, kUntrusted };

// ErrUntrustedProgram is recognised by identity, not by its text. Every other error keeps its
// message, which lets PathForm check exact wording and makes a failed expectation explain itself.
std::string Outcome(const base::Result<std::string>& s) {
  if (s) return "trusted";
  if (s.error().Is(ErrUntrustedProgram)) return "untrusted";
  return "error: " + s.error().message();
}

// Gives the expected side of a comparison the same string form as the actual side, so a mismatch
// prints as, for example, "untrusted" against "error: ...".
std::string Outcome(Want w) { return w == Want::kTrusted ? "trusted" : "untrusted"; }

// Adds an allow entry for `sid` with `mask` to the list of `name` in `dir` ("" for `dir`).
void Grant(const std::string& dir, const std::string& name, std::string_view sid, uint32_t mask) {
  // An access list is addressed as an entry of a pinned parent. For `dir` "<root>/a/bin" and an
  // empty `name`, this pins "<root>/a" and the entry becomes "bin"; with `name` "prog" it pins
  // "<root>/a/bin" itself.
  auto pinned = platform::pinDirectories(name.empty() ? platform::PathDirName(dir) : dir);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  const std::string entry = name.empty() ? std::string(platform::PathBaseName(dir)) : name;
  auto list = platform::ReadAccessList(*pinned, entry);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The entry is appended to the list just read and the whole list is written back, so the
  // existing entries stay and the grant is the only difference from the fixture.
  list->entries.push_back(platform::AccessEntry{
      .principal = std::string(sid), .type = platform::AceType::kAllow, .mask = mask});
  auto set = platform::SetAccessList(*pinned, entry, *list);
  ASSERT_TRUE(set.has_value()) << set.error().message();
}

constexpr uint32_t kWrite = platform::kFileGenericRead | platform::kFileGenericWrite;

// ASSERT_TRUE returns from this helper only, not from the test that called it: the failure is
// recorded and the calling test carries on. The reported line is this one, so the SCOPED_TRACE in
// the loops is what tells which case failed.
void Ok(const base::Status& s) { ASSERT_TRUE(s.has_value()) << s.error().message(); }

// The path the host itself reaches through `path`.
std::string Canonical(const std::string& path) {
  // With an error_code the call does not throw. A path that cannot be resolved gives an empty
  // string, which fails the comparison with a returned program path.
  std::error_code ec;
  return std::filesystem::canonical(path, ec).string();
}

TEST(TrustedProgramTest, SystemPrograms) {
  EXPECT_EQ(Outcome(TrustedProgram("/usr/bin/env")), "trusted");
  // On merged-/usr hosts /bin is a link owned by root in the root directory.
  EXPECT_EQ(Outcome(TrustedProgram("/bin/env")), "trusted");
  // The ".." here follows /usr/bin, so the result is the same program whether or not /usr/bin is
  // reached through a link to a sibling of itself.
  EXPECT_EQ(Outcome(TrustedProgram("/usr/bin/../bin/./env")), "trusted");
  auto run = TrustedProgram("/bin/./env");
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // The expected value is resolved too, rather than written as "/usr/bin/env", because env may
  // itself be a link on some hosts. The comparison relies on /bin/env and /usr/bin/env leading to
  // the same file.
  EXPECT_EQ(*run, Canonical("/usr/bin/env"));
}

TEST(TrustedProgramTest, PathForm) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The relative and empty paths stop at the first test in TrustedProgram, before any file is
  // looked up. /usr/bin and /dev/null exist, but one is a directory and the other a device, and
  // the kind is tested before any owner, so they give this message and not ErrUntrustedProgram.
  const std::vector<Case> cases = {
      {"env", "error: program path must be absolute"},
      {"usr/bin/env", "error: program path must be absolute"},
      {"./env", "error: program path must be absolute"},
      {"", "error: program path must be absolute"},
      {"/usr/bin", "error: program path is not a regular file"},
      {"/dev/null", "error: program path is not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(TrustedProgram(c.path)), c.want) << c.path;

  // The not-exist error must come through unchanged: UnavailableProgram tests for kErrNotExist
  // before it suggests a package to install.
  auto missing = TrustedProgram("/usr/bin/no-such-program-corvane");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::kErrNotExist)) << missing.error().message();
  EXPECT_FALSE(missing.error().Is(ErrUntrustedProgram));
}

TEST(TrustedProgramTest, OwnersAndRights) {
  struct Case {
    std::string name;
    // Adjusts the fixture: <root>/a/bin/prog (root, 0755) in directories a and bin (root, 0755).
    std::function<void(const std::string& root)> setup;
    // The expected verdict once `setup` has run and the group holders are in place.
    Want want;
    // Root's group also holds an ordinary account.
    bool root_group_member = false;
  };
  // Cases come in near pairs that differ in one fact, so a wrong verdict points at the rule
  // concerned: write against read access, the program against its folder or a higher directory,
  // and root's group with and without an ordinary member.
  const std::vector<Case> cases = {
      {"trusted", [](const std::string&) {}, Want::kTrusted},
      {"program owned by an ordinary account",
       [](const std::string& r) { Ok(pt::ChangeOwner(r + "/a/bin/prog", pt::kNobodySID)); },
       Want::kUntrusted},
      {"program writable by an ordinary group",
       [](const std::string& r) {
         Ok(pt::ChangeOwner(r + "/a/bin/prog", "S-1-5-18", pt::kNogroupSID));
         // The middle digit decides: 7 in 0775 includes the write bit (2) for the group, while 5
         // in 0755 is read and execute only. The owner stays root in both cases, so this one shows
         // that the owner test alone is not enough.
         Ok(pt::ChangeMode(r + "/a/bin/prog", 0775));
       },
       Want::kUntrusted},
      {"program readable by an ordinary group",
       [](const std::string& r) {
         Ok(pt::ChangeOwner(r + "/a/bin/prog", "S-1-5-18", pt::kNogroupSID));
         Ok(pt::ChangeMode(r + "/a/bin/prog", 0755));
       },
       Want::kTrusted},
      {"program writable by root's group of root alone",
       [](const std::string& r) {
         Ok(pt::ChangeOwner(r + "/a/bin/prog", "S-1-5-18", "S-1-5-32-544"));
         Ok(pt::ChangeMode(r + "/a/bin/prog", 0775));
       },
       Want::kTrusted},
      {"program writable by root's group with an ordinary member",
       [](const std::string& r) {
         // Same owner, group and mode as the case before. Only `root_group_member` differs, and it
         // turns the verdict from trusted to untrusted.
         Ok(pt::ChangeOwner(r + "/a/bin/prog", "S-1-5-18", "S-1-5-32-544"));
         Ok(pt::ChangeMode(r + "/a/bin/prog", 0775));
       },
       Want::kUntrusted, true},
      {"higher directory writable by root's group with an ordinary member",
       [](const std::string& r) {
         // The program and its folder are left as built. The refusal has to come from pinning the
         // directories above, which TrustedDirectoryChain turns into ErrUntrustedProgram.
         Ok(pt::ChangeOwner(r + "/a", "S-1-5-18", "S-1-5-32-544"));
         Ok(pt::ChangeMode(r + "/a", 0775));
       },
       Want::kUntrusted, true},
      {"program readable by root's group with an ordinary member",
       [](const std::string& r) {
         // The mode stays 0755 from the fixture, so the ordinary member gains read and execute but
         // no write access, and the program remains trusted.
         Ok(pt::ChangeOwner(r + "/a/bin/prog", "S-1-5-18", "S-1-5-32-544"));
       },
       Want::kTrusted, true},
      {"program writable by everyone",
       [](const std::string& r) { Ok(pt::ChangeMode(r + "/a/bin/prog", 0757)); }, Want::kUntrusted},
      {"program with a write grant to an ordinary account",
       [](const std::string& r) { Grant(r + "/a/bin", "prog", pt::kNobodySID, kWrite); },
       Want::kUntrusted},
      {"program with a read grant to an ordinary account",
       [](const std::string& r) {
         Grant(r + "/a/bin", "prog", pt::kNobodySID, platform::kFileReadAndExecute);
       },
       Want::kTrusted},
      {"directory owned by an ordinary account",
       [](const std::string& r) { Ok(pt::ChangeOwner(r + "/a/bin", pt::kNobodySID)); },
       Want::kUntrusted},
      {"higher directory owned by an ordinary account",
       [](const std::string& r) { Ok(pt::ChangeOwner(r + "/a", pt::kNobodySID)); },
       Want::kUntrusted},
      {"directory writable by everyone",
       [](const std::string& r) { Ok(pt::ChangeMode(r + "/a/bin", 0777)); }, Want::kUntrusted},
      {"higher directory writable by everyone",
       [](const std::string& r) { Ok(pt::ChangeMode(r + "/a", 0777)); }, Want::kUntrusted},
      {"directory writable by an ordinary group",
       [](const std::string& r) {
         Ok(pt::ChangeOwner(r + "/a/bin", "S-1-5-18", pt::kNogroupSID));
         Ok(pt::ChangeMode(r + "/a/bin", 0775));
       },
       Want::kUntrusted},
      {"directory with a write grant to an ordinary account",
       [](const std::string& r) { Grant(r + "/a/bin", "", pt::kNobodySID, kWrite); },
       Want::kUntrusted},
      // Others cannot rename what they do not own in a sticky directory, but any of them may
      // have hard-linked a program there under the name the configuration gives.
      {"program in a sticky directory writable by everyone",
       [](const std::string& r) { Ok(pt::ChangeMode(r + "/a/bin", 01777)); }, Want::kUntrusted},
      {"program in a root-owned folder of a sticky directory",
       [](const std::string& r) { Ok(pt::ChangeMode(r + "/a", 01777)); }, Want::kTrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::TempDir tmp;
    const std::string root = tmp.path();
    Ok(pt::MakeDirectory(root + "/a"));
    Ok(pt::MakeDirectory(root + "/a/bin"));
    Ok(pt::WriteFile(root + "/a/bin/prog", "#!/bin/sh\n"));
    Ok(pt::ChangeMode(root + "/a/bin/prog", 0755));
    // Runs after the fixture has its modes, so that what the case changes is what the check sees.
    c.setup(root);
    // Root is always listed as a holder of the group; the ordinary account joins only where the
    // case asks for it. The GroupHolders object below lasts until the end of the iteration, which
    // covers the call to TrustedProgram and keeps one case from affecting the next.
    std::vector<std::string> holders = {"S-1-5-18"};
    if (c.root_group_member) holders.emplace_back(pt::kNobodySID);
    pt::GroupHolders root_group("S-1-5-32-544", holders);
    EXPECT_EQ(Outcome(TrustedProgram(root + "/a/bin/prog")), Outcome(c.want));
  }
}

TEST(TrustedProgramTest, Links) {
  struct Case {
    std::string name;
    // Builds <root>/link (or a deeper path it returns) from: <root>/trusted/prog (root, 0755) and
    // <root>/user/prog in a directory owned by an ordinary account.
    std::function<std::string(const std::string& root)> setup;
    Want want;
  };
  // When a link was followed, TrustedProgram first checks the resolved program, then each
  // directory a name was looked up in, then the holder and owner of each link. The cases spread
  // over these stages, so a refusal may come from the way there even though the final program is
  // acceptable.
  const std::vector<Case> cases = {
      {"trusted link to a trusted program",
       [](const std::string& r) {
         Ok(pt::MakeSymlink(r + "/trusted/prog", r + "/trusted/link"));
         return r + "/trusted/link";
       },
       Want::kTrusted},
      {"relative link through a linked directory",
       [](const std::string& r) {
         // Two links are followed, both held in <root>/other: "link" leads to "dir/prog", and
         // "dir" leads to "../trusted", so the program is <root>/trusted/prog. Each relative
         // target counts from the directory that holds its link.
         Ok(pt::MakeDirectory(r + "/other"));
         Ok(pt::MakeSymlink("../trusted", r + "/other/dir"));
         Ok(pt::MakeSymlink("dir/prog", r + "/other/link"));
         return r + "/other/link";
       },
       Want::kTrusted},
      {"trusted link to a program in an ordinary account's directory",
       [](const std::string& r) {
         // The link is acceptable; the refusal comes from the resolved program, whose directory
         // belongs to the ordinary account.
         Ok(pt::MakeSymlink(r + "/user/prog", r + "/trusted/link"));
         return r + "/trusted/link";
       },
       Want::kUntrusted},
      {"link in an ordinary account's directory to a trusted program",
       [](const std::string& r) {
         // The reverse of the case before: the resolved program passes its own checks, and only
         // the look at directories and links afterwards can refuse it.
         Ok(pt::MakeSymlink(r + "/trusted/prog", r + "/user/link"));
         return r + "/user/link";
       },
       Want::kUntrusted},
      {"linked directory inside an ordinary account's directory",
       [](const std::string& r) {
         Ok(pt::MakeSymlink(r + "/trusted", r + "/user/dir"));
         return r + "/user/dir/prog";
       },
       Want::kUntrusted},
      {"link in a directory writable by everyone",
       [](const std::string& r) {
         Ok(pt::MakeDirectory(r + "/open"));
         Ok(pt::ChangeMode(r + "/open", 0777));
         Ok(pt::MakeSymlink(r + "/trusted/prog", r + "/open/link"));
         return r + "/open/link";
       },
       Want::kUntrusted},
      // In a sticky directory the owner of a link may still remove and replace it.
      {"ordinary account's link in a sticky directory",
       [](const std::string& r) {
         // Pinning accepts a root-owned sticky directory, so the refusal comes from NoOtherWriters
         // on the directory that holds the link, before the link's owner is looked at.
         Ok(pt::MakeDirectory(r + "/sticky"));
         Ok(pt::ChangeMode(r + "/sticky", 01777));
         Ok(pt::MakeSymlink(r + "/trusted/prog", r + "/sticky/link"));
         Ok(pt::ChangeOwner(r + "/sticky/link", pt::kNobodySID));
         return r + "/sticky/link";
       },
       Want::kUntrusted},
      // Whoever owns it now, another account may have put it there.
      {"administrator's link in a sticky directory",
       [](const std::string& r) {
         Ok(pt::MakeDirectory(r + "/sticky"));
         Ok(pt::ChangeMode(r + "/sticky", 01777));
         Ok(pt::MakeSymlink(r + "/trusted/prog", r + "/sticky/link"));
         return r + "/sticky/link";
       },
       Want::kUntrusted},
      {"trusted program hard-linked into a sticky directory",
       [](const std::string& r) {
         // A hard link is no link to follow: it is another name for the same file, with the same
         // root owner and mode 0755. Nothing about the file gives it away, so the refusal rests on
         // who may write the folder.
         Ok(pt::MakeDirectory(r + "/sticky"));
         Ok(pt::ChangeMode(r + "/sticky", 01777));
         Ok(pt::MakeHardLink(r + "/trusted/prog", r + "/sticky/prog"));
         return r + "/sticky/prog";
       },
       Want::kUntrusted},
      {"link in a root-owned folder of a sticky directory",
       [](const std::string& r) {
         // The link's holder is "sub", which only root may write. The sticky directory is merely
         // above it, where pinning tolerates other writers because they cannot rename or remove
         // "sub".
         Ok(pt::MakeDirectory(r + "/sticky"));
         Ok(pt::ChangeMode(r + "/sticky", 01777));
         Ok(pt::MakeDirectory(r + "/sticky/sub"));
         Ok(pt::MakeSymlink(r + "/trusted/prog", r + "/sticky/sub/link"));
         return r + "/sticky/sub/link";
       },
       Want::kTrusted},
      {"link to a system program",
       [](const std::string& r) {
         Ok(pt::MakeSymlink("/usr/bin/env", r + "/trusted/env"));
         return r + "/trusted/env";
       },
       Want::kTrusted},
      // ".." after a link leaves the link's target: this names <root>/user/prog, not
      // <root>/trusted/prog as the text alone suggests.
      {"\"..\" after a link into an ordinary account's directory",
       [](const std::string& r) {
         Ok(pt::MakeDirectory(r + "/user/sub"));
         Ok(pt::MakeSymlink(r + "/user/sub", r + "/trusted/link"));
         return r + "/trusted/link/../prog";
       },
       Want::kUntrusted},
      {"\"..\" after a relative link into an ordinary account's directory",
       [](const std::string& r) {
         // The target counts from <root>/trusted, giving <root>/user/sub; "." changes nothing,
         // ".." leads to <root>/user, and the program is <root>/user/prog.
         Ok(pt::MakeDirectory(r + "/user/sub"));
         Ok(pt::MakeSymlink("../user/sub", r + "/trusted/link"));
         return r + "/trusted/link/./../prog";
       },
       Want::kUntrusted},
      {"\"..\" after a link that ends in a trusted directory",
       [](const std::string& r) {
         // The link leads to <root>/trusted/sub and ".." to <root>/trusted, so the program is
         // <root>/trusted/prog. Cleaning the path as text would give <root>/other/prog, which does
         // not exist.
         Ok(pt::MakeDirectory(r + "/trusted/sub"));
         Ok(pt::MakeDirectory(r + "/other"));
         Ok(pt::MakeSymlink("../trusted/sub", r + "/other/link"));
         return r + "/other/link/../prog";
       },
       Want::kTrusted},
      {"\"..\" after a trusted link that passes through an ordinary account's directory",
       [](const std::string& r) {
         // The path goes to <root>/user/sub, up twice to <root>, then down to <root>/trusted/prog.
         // Both the program and the holder of the link are acceptable; what refuses it is that
         // "sub" was looked up in <root>/user, whose owner could put something else under that
         // name.
         Ok(pt::MakeDirectory(r + "/user/sub"));
         Ok(pt::MakeSymlink(r + "/user/sub", r + "/trusted/link"));
         return r + "/trusted/link/../../trusted/prog";
       },
       Want::kUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::TempDir tmp;
    const std::string root = tmp.path();
    for (const char* d : {"/trusted", "/user"}) Ok(pt::MakeDirectory(root + d));
    for (const char* f : {"/trusted/prog", "/user/prog"}) {
      Ok(pt::WriteFile(root + f, "#!/bin/sh\n"));
      Ok(pt::ChangeMode(root + f, 0755));
    }
    const std::string path = c.setup(root);
    // Only the directory is handed over, and only after `setup`. The program in it is still root's
    // with mode 0755, so a refusal rests on the owner of the directory.
    Ok(pt::ChangeOwner(root + "/user", pt::kNobodySID));
    auto got = TrustedProgram(path);
    EXPECT_EQ(Outcome(got), Outcome(c.want)) << path;
    // What the caller runs is the file the host reaches, never the path as written.
    if (got) {
      EXPECT_EQ(*got, Canonical(path));
    }
  }

  // These paths cannot be resolved to a regular file at all. They must give errors distinct from
  // ErrUntrustedProgram, since callers word the two kinds of refusal differently.
  pt::TempDir tmp;
  Ok(pt::MakeSymlink("loop", tmp.Join("loop")));
  auto loop = TrustedProgram(tmp.Join("loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_FALSE(loop.error().Is(ErrUntrustedProgram)) << loop.error().message();
  Ok(pt::MakeSymlink(tmp.Join("gone"), tmp.Join("dangling")));
  auto dangling = TrustedProgram(tmp.Join("dangling"));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().Is(platform::kErrNotExist)) << dangling.error().message();
  // The kind is taken from the target, not the link: a link to a directory is refused just like
  // the directory itself.
  Ok(pt::MakeSymlink("/usr/bin", tmp.Join("dir")));
  EXPECT_EQ(Outcome(TrustedProgram(tmp.Join("dir"))), "error: program path is not a regular file");
}

// On this host root's group gives its members none of root's rights: what the group may write,
// any member may change. The check trusts the group only while no ordinary account is in it.
TEST(TrustedProgramTest, RootsGroupWithAnOrdinaryMember) {
  struct Case {
    std::string name;
    unsigned folder_mode;
    unsigned program_mode;
    // What the member does to <folder>/prog, as the kernel lets it: 0 when it succeeded.
    std::function<int(const std::string& folder)> act;
  };
  // The two cases separate the two ways to change a program. In the first the file is
  // group-writable (0775) and the folder is not; in the second it is the other way round.
  const std::vector<Case> cases = {
      {"the program rewritten in place", 0755, 0775,
       [](const std::string& folder) {
         // There is no O_CREAT, so this succeeds only by opening the existing program for writing,
         // which its group bits allow.
         const int fd = ::open((folder + "/prog").c_str(), O_WRONLY | O_TRUNC);
         if (fd < 0) return 1;
         // 13 is the full length: 10 bytes for the first line with its newline and 3 for "id" with
         // its newline. A short write counts as failure.
         const bool wrote = ::write(fd, "#!/bin/sh\nid\n", 13) == 13;
         return (::close(fd) == 0 && wrote) ? 0 : 1;
       }},
      {"another root file renamed over the program", 0775, 0755,
       [](const std::string& folder) {
         // Renaming over an existing name needs write access to the folder, not to the file
         // replaced. That is why a program with mode 0755 can still be exchanged here.
         return ::rename((folder + "/other").c_str(), (folder + "/prog").c_str()) == 0 ? 0 : 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::TempDir tmp;
    const std::string folder = tmp.Join("bin");
    // The member acts under its own account and must be able to pass through the temporary
    // directory to reach the folder. Without search permission for others, the change would fail
    // for a reason that has nothing to do with the group.
    Ok(pt::ChangeMode(tmp.path(), 0755));
    Ok(pt::MakeDirectory(folder));
    // "other" serves the rename case as the file to move over the program; it has the same owner,
    // group and mode.
    for (const char* name : {"/prog", "/other"}) {
      Ok(pt::WriteFile(folder + name, "#!/bin/sh\n"));
      Ok(pt::ChangeOwner(folder + name, "S-1-5-18", "S-1-5-32-544"));
      Ok(pt::ChangeMode(folder + name, c.program_mode));
    }
    Ok(pt::ChangeOwner(folder, "S-1-5-18", "S-1-5-32-544"));
    Ok(pt::ChangeMode(folder, c.folder_mode));

    {
      // The files are identical for both checks; only the group's holders differ. Each block ends
      // the life of its GroupHolders before the next one begins, so the two memberships never
      // overlap.
      pt::GroupHolders root_alone("S-1-5-32-544", {"S-1-5-18"});
      EXPECT_EQ(Outcome(TrustedProgram(folder + "/prog")), "trusted");
    }
    {
      pt::GroupHolders member("S-1-5-32-544", {"S-1-5-18", std::string(pt::kNobodySID)});
      EXPECT_EQ(Outcome(TrustedProgram(folder + "/prog")), "untrusted");
    }
    // The refusal is no guess: a member of the group really changes the program.
    auto changed =
        pt::RunAs(pt::kNobodySID, pt::kNogroupSID, {.groups = {"S-1-5-32-544"}, .before = {}},
                  [&] { return c.act(folder); });
    // The outer result tells whether the action could be run as the other account at all; the
    // value inside is the return code of `act`, checked separately below.
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(*changed, 0);
  }
}

// A directory under the user-profiles root, removed with its contents at destruction.
class ProfileDir {
 public:
  // EXPECT is used because the ASSERT macros return from the function they stand in and are not
  // meant for constructors. A failure to create the directory is only remembered in `created_`, so
  // the test can skip on a host without the profiles folder.
  ProfileDir() {
    std::array<uint8_t, 8> random{};
    EXPECT_TRUE(platform::RandomBytes(random).has_value());
    path_ = userProfilesRoot() + "/corvane-test-" + base::Hex(random);
    created_ = pt::MakeDirectory(path_).has_value();
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  ~ProfileDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  bool created() const { return created_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool created_ = false;
};

TEST(TrustedProgramTest, UserProfiles) {
  ProfileDir profile;
  if (!profile.created()) GTEST_SKIP() << "no user-profiles folder on this host";
  // Everything here is owned by root and writable by nobody else; the location alone refuses.
  Ok(pt::WriteFile(profile.path() + "/prog", "#!/bin/sh\n"));
  Ok(pt::ChangeMode(profile.path() + "/prog", 0755));
  EXPECT_EQ(Outcome(TrustedProgram(profile.path() + "/prog")), "untrusted");

  // The program itself lies outside the profiles, in /usr/bin. The refusal comes from the
  // directory in which the link was looked up.
  Ok(pt::MakeSymlink("/usr/bin/env", profile.path() + "/env"));
  EXPECT_EQ(Outcome(TrustedProgram(profile.path() + "/env")), "untrusted");

  // Now the link lies outside the profiles and its target inside. The location test runs on the
  // resolved path, so the link's own place does not help.
  pt::TempDir tmp;
  Ok(pt::MakeSymlink(profile.path() + "/prog", tmp.Join("link")));
  EXPECT_EQ(Outcome(TrustedProgram(tmp.Join("link"))), "untrusted");
}

TEST(TrustedProgramTest, UnderDirectory) {
  struct Case {
    std::string path;
    std::string root;
    bool want;
  };
  // Both sides are cleaned first, so "/home/../usr/bin/env" becomes "/usr/bin/env". In
  // "/homeless/keytool" the character after the 5 of "/home" is "l", not "/", so the prefix does
  // not count. "/home/..keytool" leaves "..keytool", an ordinary name that merely begins with
  // dots. For root "..", the path "../x" leaves "x" and is inside, while "../../x" leaves "../x"
  // and is not.
  const std::vector<Case> cases = {
      {"/home", "/home", true},
      {"/home/", "/home", true},
      {"/home/alice/bin/keytool", "/home", true},
      {"/home/../usr/bin/env", "/home", false},
      {"/homeless/keytool", "/home", false},
      {"/home/..keytool", "/home", true},
      {"/usr/bin/env", "/home", false},
      {"/", "/home", false},
      {"/anything", "/", true},
      // Paths compare as the host names files: letter case counts on Linux.
      {"/HOME/alice/keytool", "/home", false},
      {"home/alice", "/home", false},
      {"a/b", "a", true},
      {"a", ".", true},
      {"../a", ".", false},
      {"../x", "..", true},
      {"../../x", "..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(underDirectory(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
  // Holds when the platform names /home and also when it names no folder, since userProfilesRoot
  // then falls back to "/home".
  EXPECT_EQ(userProfilesRoot(), "/home");
}

}  // namespace
}  // namespace corvane::safeio
