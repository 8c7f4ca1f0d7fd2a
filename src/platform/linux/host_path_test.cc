/*
 * Pins down the Linux path rules with tables of inputs and expected results: what counts as
 * absolute, how paths are cleaned, split and joined, and how file URLs and program names are
 * mapped. Windows spellings appear among the inputs to show that backslashes and drive letters
 * have no special meaning here. The program check is the one that touches the disk, in a scratch
 * directory it builds and removes itself.
 */
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(HostPathTest, AbsoluteAndRooted) {
  struct Case {
    std::string path;
    bool absolute;
  };
  // Two leading slashes still count as absolute, while "~/certs" does not, since nothing here
  // expands the tilde.
  const std::vector<Case> cases = {
      {"/", true},          {"/etc/nginx", true}, {"//server/share", true},
      {"", false},          {"etc", false},       {"./etc", false},
      {"C:\\certs", false}, {"C:/certs", false},  {"\\\\server\\share", false},
      {"~/certs", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(IsRootedPath(c.path), c.absolute) << c.path;
  }
}

TEST(HostPathTest, Clean) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Parent steps stop at the root, so "/../srv" gives "/srv", but a relative path keeps those it
  // cannot resolve: in "a/../.." the first cancels "a" and the second remains as "..".
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/srv//certs/", "/srv/certs"},
      {"/srv/./certs/.", "/srv/certs"},
      {"/srv/other/../certs", "/srv/certs"},
      {"/../srv", "/srv"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/./b/../c", "a/c"},
      {".", "."},
      {"./", "."},
      {"/Srv/Certs", "/Srv/Certs"},
      {"C:\\Certs\\..\\x", "C:\\Certs\\..\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.path), c.want) << c.path;
}

TEST(HostPathTest, BaseName) {
  EXPECT_EQ(PathBaseName("/srv/certs/site.PEM"), "site.PEM");
  EXPECT_EQ(PathBaseName("/keytool"), "keytool");
  EXPECT_EQ(PathBaseName("site.pem"), "site.pem");
  EXPECT_EQ(PathBaseName("/"), "");
  // A backslash is an ordinary character of a file name here.
  EXPECT_EQ(PathBaseName("/srv/C:\\certs\\a.pem"), "C:\\certs\\a.pem");
}

TEST(HostPathTest, DirNameAndJoin) {
  struct Case {
    std::string path;
    std::string dir;
  };
  // The root is its own parent, and a name without a slash lies in ".".
  const std::vector<Case> dirs = {
      {"/var/lib/CorvaneAgent/config.lock", "/var/lib/CorvaneAgent"},
      {"/config.lock", "/"},
      {"/", "/"},
      {"config.lock", "."},
      {"a//b/./c", "a/b"},
  };
  for (const Case& c : dirs) EXPECT_EQ(PathDirName(c.path), c.dir) << c.path;

  EXPECT_EQ(JoinPath("/var/lib/CorvaneAgent", "config.lock"), "/var/lib/CorvaneAgent/config.lock");
  EXPECT_EQ(JoinPath("/var/lib/CorvaneAgent/", "config.lock"), "/var/lib/CorvaneAgent/config.lock");
  EXPECT_EQ(JoinPath("/", "config.lock"), "/config.lock");
  EXPECT_EQ(JoinPath("", "config.lock"), "config.lock");
  EXPECT_EQ(JoinPath("/data/../srv", "./x"), "/srv/x");
}

TEST(HostPathTest, KeysKeepLetterCase) {
  EXPECT_EQ(PathKey("/Srv/Certs"), "/Srv/Certs");
  EXPECT_NE(PathKey("/srv/certs"), PathKey("/SRV/certs"));
}

TEST(HostPathTest, FileURLs) {
  struct Case {
    std::string host;
    std::string path;
    std::optional<std::string> want;
  };
  // An empty path comes back as an empty string, which differs from the nullopt for a foreign
  // host. "localhost.example" shows that the host must match in full, not by prefix.
  const std::vector<Case> cases = {
      {"", "/var/lib/crl/root.crl", "/var/lib/crl/root.crl"},
      {"localhost", "/var/lib/crl/root.crl", "/var/lib/crl/root.crl"},
      {"LOCALHOST", "/x", "/x"},
      {"", "", ""},
      {"", "/C:/crl/root.crl", "/C:/crl/root.crl"},
      {"pki-server", "/pki/root.crl", std::nullopt},
      {"localhost.example", "/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FileURLPath(c.host, c.path), c.want) << c.host << c.path;
}

TEST(HostPathTest, ExecutableFileNames) {
  EXPECT_EQ(ExecutableFileName("corvane.exe"), "corvane");
  EXPECT_EQ(ExecutableFileName("Corvane.Agent.DeploymentWorker.EXE"),
            "Corvane.Agent.DeploymentWorker");
  EXPECT_EQ(ExecutableFileName("corvane"), "corvane");
  EXPECT_EQ(ExecutableFileName(".exe"), ".exe");
}

TEST(HostPathTest, ProgramFiles) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("corvane-host-path-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Clears what an earlier run with the same seed left, since create_symlink throws when the link
  // already exists.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path program = dir / "hook";
  const fs::path other_exec = dir / "other";
  const fs::path plain = dir / "plain.exe";
  std::ofstream(program) << "#!/bin/sh\n";
  std::ofstream(other_exec) << "#!/bin/sh\n";
  std::ofstream(plain) << "text\n";
  fs::permissions(program, fs::perms::owner_all);
  // One execute bit of any class is enough, even when the owner has none.
  fs::permissions(other_exec, fs::perms::owner_read | fs::perms::others_exec);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(program, dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");

  struct Case {
    std::string path;
    bool want;
  };
  // The last two are refused before any stat call: one is relative, and the other holds a NUL,
  // written with an explicit length so that the string does not end there. The directory has
  // execute bits yet is not a regular file.
  const std::vector<Case> cases = {
      {program.string(), true},
      {other_exec.string(), true},
      {(dir / "link").string(), true},
      {plain.string(), false},
      {dir.string(), false},
      {(dir / "missing").string(), false},
      {(dir / "dangling").string(), false},
      {program.lexically_relative(fs::current_path()).string(), false},
      {program.string() + std::string("\0x", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsProgramFile(c.path), c.want) << c.path;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::platform
