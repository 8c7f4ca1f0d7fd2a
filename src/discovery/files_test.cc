#include "discovery/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "discovery/internal.h"
#include "discovery/test_util.h"
#include "platform/identity.h"
#include "platform/regular_file.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::discovery {
namespace {

using platform::testing::TempDir;
using testutil::Monitor;
using testutil::Password;

std::string AsString(const std::vector<uint8_t>& der) { return {der.begin(), der.end()}; }

class FileProbeTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view name, std::string_view content) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(platform::testing::WriteFile(path, content).has_value());
    return path;
  }
  Observation Probe(const std::string& path) {
    return CertificateFile(base::Context::Background(), base::SecretBuffer(), Monitor(path),
                           {.clock = &clock_});
  }
  // The row of `path` as the only match of a pattern for the files of its folder.
  Observation PatternRow(const std::string& path) {
    std::vector<Observation> rows =
        CertificateFiles(base::Context::Background(), base::SecretBuffer(),
                         Monitor(parentDirectory(path) + "/*"), {.clock = &clock_});
    EXPECT_EQ(rows.size(), 1u) << path;
    return rows.empty() ? Observation{} : rows[0];
  }

  TempDir dir_;
  base::SimulatedClock clock_{base::Time::Date(2026, 5, 6, 7, 8, 9)};
  corvane::testing::Chain chain_ = corvane::testing::MakeChain({.dns_names = {"www.example.test"}});
  std::vector<uint8_t> leaf_der_ = chain_.leaf.DER();
  std::string pem_ = corvane::testing::ChainPEM({chain_.leaf, chain_.intermediate});
};

TEST_F(FileProbeTest, ParsersFollowTheExtension) {
  const std::string der = AsString(leaf_der_);
  struct Case {
    const char* name;
    std::string content;
    size_t certificates;  // 0: an error is expected
    std::string error;
  } cases[] = {
      {"chain.pem", pem_, 2, ""},
      {"UPPER.PEM", pem_, 2, ""},
      {"mixed.Crt", "\n\n  \t\n" + pem_, 2, ""},
      {"leaf.cer", der, 1, ""},
      {"leaf.crt", der, 1, ""},
      {"leaf.der", der, 1, ""},
      {"Leaf.DER", der, 1, ""},
      {"pem-inside.der", pem_, 0, "invalid DER X.509 certificate"},
      {"broken.crt", der.substr(0, der.size() - 1), 0, "invalid DER X.509 certificate"},
      {"trailing.der", der + "x", 0, "invalid DER X.509 certificate"},
      {"with-key.pem", pem_ + chain_.leaf.key().PKCS8PEM(), 0,
       "expected public certificate PEM only"},
      {"empty.pem", "", 0, "no certificate"},
      {"noextension", pem_, 0, "unsupported certificate file extension"},
      {"dot.", pem_, 0, "unsupported certificate file extension"},
      {"cert.txt", pem_, 0, "unsupported certificate file extension"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.name, c.content);
    Observation row = Probe(path);
    EXPECT_EQ(row.location, path) << c.name;
    EXPECT_EQ(row.observed_at, clock_.Now()) << c.name;
    EXPECT_EQ(row.error, c.error) << c.name;
    EXPECT_EQ(row.chain_der.size(), c.certificates) << c.name;
    if (c.certificates == 0) {
      EXPECT_FALSE(row.certificate.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(row.certificate.has_value()) << c.name;
    EXPECT_EQ(row.chain_der[0], leaf_der_) << c.name;
    EXPECT_EQ(row.certificate->SANs, std::vector<std::string>{"www.example.test"});
    EXPECT_EQ(row.certificate->Source, "local_store");
    EXPECT_EQ(row.certificate->DiscoveryKind, "certificate_file");
    EXPECT_EQ(row.certificate->Location, path);
  }
}

TEST_F(FileProbeTest, ExtensionIsTakenFromTheLastElement) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/a/b.pem", ".pem"},        {"/a.d/b", ""},           {"C:\\certs.d\\leaf", ""},
      {"C:\\x\\Leaf.Pfx", ".pfx"}, {"/a/b.tar.P12", ".p12"}, {"/a/.pem", ".pem"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExtension(c.path), c.want) << c.path;
}

TEST_F(FileProbeTest, OnlyRegularFilesAreRead) {
  const std::string target = Write("target.pem", pem_);
  ASSERT_TRUE(platform::testing::MakeSymlink(target, dir_.Join("link.pem")).has_value());
  ASSERT_TRUE(platform::testing::MakeDirectory(dir_.Join("dir.pem")).has_value());
  for (const char* name : {"link.pem", "dir.pem", "missing.pem", "target.pem/below.pem"}) {
    Observation row = Probe(dir_.Join(name));
    EXPECT_EQ(row.error, "certificate file unavailable or not regular") << name;
    EXPECT_FALSE(row.certificate.has_value()) << name;
  }
}

TEST_F(FileProbeTest, SizeLimitIsFourMebibytes) {
  struct Case {
    const char* name;
    size_t size;
    std::string error;
  } cases[] = {
      {"exact.der", 4194304, "invalid DER X.509 certificate"},
      {"over.der", 4194305, "certificate input too large"},
      {"exact.p7b", 4194304, "invalid PKCS#7 certificate bundle"},
      {"over.p7b", 4194305, "certificate input too large"},
      {"over.pfx", 4194305, "certificate input too large"},
      {"over.jks", 4194305, "certificate input too large"},
      // The PEM reader has its own, smaller limit, with the same text.
      {"big.pem", 1048577, "certificate input too large"},
  };
  for (const auto& c : cases) {
    Observation row = Probe(Write(c.name, std::string(c.size, 'A')));
    EXPECT_EQ(row.error, c.error) << c.name;
  }
}

TEST_F(FileProbeTest, AFileSwappedAfterTheExaminationIsRefused) {
  const std::string path = Write("leaf.pem", pem_);
  const std::string other = Write("other.pem", pem_);
  platform::SetRegularFileOpenHookForTesting([&](std::string_view) {
    ASSERT_TRUE(platform::testing::WriteFile(other, pem_).has_value());
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  });
  Observation row = Probe(path);
  platform::SetRegularFileOpenHookForTesting({});
  EXPECT_EQ(row.error, "certificate file changed while being opened");
  EXPECT_FALSE(row.certificate.has_value());
}

// A file that was examined but could not be opened keeps the system's reason, as a plain path
// and as a pattern's match, whose row begins with its path.
TEST_F(FileProbeTest, AFileThatCannotBeOpenedSaysWhy) {
  ASSERT_TRUE(platform::testing::MakeDirectory(dir_.Join("m")).has_value());
  struct Case {
    const char* file;
    bool leased;  // else removed between its examination and its opening
    const char* cause;
  } cases[] = {
      {"m/leased.pem", true, "resource temporarily unavailable"},
      // The keystore's own open, before keytool is started.
      {"m/leased.jks", true, "resource temporarily unavailable"},
      {"m/gone.pem", false, "no such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.file, pem_);
    std::vector<Observation> rows;
    {
      std::unique_ptr<platform::testing::FileLease> lease;
      if (c.leased) {
        auto taken = platform::testing::FileLease::Take(path);
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        lease = std::move(*taken);
      } else {
        platform::SetRegularFileOpenHookForTesting(
            [&](std::string_view) { ::unlink(path.c_str()); });
      }
      rows.push_back(Probe(path));
      if (!c.leased) Write(c.file, pem_);
      rows.push_back(PatternRow(path));
      platform::SetRegularFileOpenHookForTesting({});
    }
    const std::string error =
        fmt::format("certificate file unreadable: open {}: {}", path, c.cause);
    EXPECT_EQ(rows[0].error, error) << c.file;
    EXPECT_EQ(rows[1].error, path + ": " + error) << c.file;
    for (const Observation& row : rows) {
      EXPECT_EQ(row.location, path) << c.file;
      EXPECT_FALSE(row.certificate.has_value()) << c.file;
    }
    ::unlink(path.c_str());
  }
  // Without its trouble such a file reads as any other.
  EXPECT_TRUE(Probe(Write("m/leased.pem", pem_)).certificate.has_value());
}

TEST_F(FileProbeTest, AKeystoreIsNeverParsedByTheService) {
  const std::string path = Write("store.JKS", "not a keystore");
  Observation row = Probe(path);  // no password stored
  EXPECT_EQ(row.error, "Java keystore password is not configured");
}

// The refusal of a file whose path `who` controls at the folder or link `where`.
std::string RefusedFile(std::string_view who, std::string_view where) {
  return fmt::format(
      "certificate file not read: {} controls {} on its path, and could not read the file itself",
      who, where);
}

// The row error of a folder a pattern did not enter because `who` controls `where`.
std::string RefusedFolder(std::string_view folder, std::string_view who, std::string_view where) {
  return fmt::format(
      "{}: folder not searched: {} controls {}, and could not list the folder itself", folder, who,
      where);
}

// Folders of ordinary accounts beside a root-only one:
//   private/      root, 0700: root.pem, store.jks, and inner/root.pem
//   certs/alice/  "nobody"'s: own.pem, rootonly.pem (root's, 0600) and the link evil -> private/
//   drop/         root, 01777 (as /tmp): the link alice -> private/, which "nobody" made
//   group/        root:4242, 0775, whose member is the account 4243 (which has no name): root.pem
//                 (root's, 0600) and inner/ (root's, 0700) with x.pem
class ControlledPathTest : public FileProbeTest {
 protected:
  void SetUp() override {
    namespace pt = platform::testing;
    ASSERT_TRUE(pt::MakeDirectory(dir_.Join("private")));
    Write("private/root.pem", pem_);
    Write("private/store.jks", "a keystore");
    ASSERT_TRUE(pt::MakeDirectory(dir_.Join("private/inner")));
    Write("private/inner/root.pem", pem_);
    ASSERT_TRUE(pt::ChangeMode(dir_.Join("private"), 0700));
    ASSERT_TRUE(pt::MakeDirectory(dir_.Join("certs")));
    ASSERT_TRUE(pt::MakeDirectory(dir_.Join("certs/alice")));
    ASSERT_TRUE(pt::ChangeOwner(dir_.Join("certs/alice"), pt::kNobodySID, pt::kNogroupSID));
    ASSERT_TRUE(pt::ChangeOwner(Write("certs/alice/own.pem", pem_), pt::kNobodySID));
    ASSERT_TRUE(pt::ChangeMode(Write("certs/alice/rootonly.pem", pem_), 0600));
    ASSERT_TRUE(pt::MakeSymlink(dir_.Join("private"), dir_.Join("certs/alice/evil")));
    ASSERT_TRUE(pt::ChangeOwner(dir_.Join("certs/alice/evil"), pt::kNobodySID));
    // A sticky folder any account may write, where the account left a link in place of its own
    // folder.
    ASSERT_TRUE(pt::MakeDirectory(dir_.Join("drop")));
    ASSERT_TRUE(pt::ChangeMode(dir_.Join("drop"), 01777));
    ASSERT_TRUE(pt::MakeSymlink(dir_.Join("private"), dir_.Join("drop/alice")));
    ASSERT_TRUE(pt::ChangeOwner(dir_.Join("drop/alice"), pt::kNobodySID));
    // A folder the members of a group may write.
    ASSERT_TRUE(pt::MakeDirectory(dir_.Join("group")));
    ASSERT_TRUE(pt::ChangeOwner(dir_.Join("group"), platform::kSystemSID, kGroup));
    ASSERT_TRUE(pt::ChangeMode(dir_.Join("group"), 0775));
    ASSERT_TRUE(pt::ChangeMode(Write("group/root.pem", pem_), 0600));
    ASSERT_TRUE(pt::MakeDirectory(dir_.Join("group/inner")));
    Write("group/inner/x.pem", pem_);
    ASSERT_TRUE(pt::ChangeMode(dir_.Join("group/inner"), 0700));
  }

  static constexpr std::string_view kGroup = "S-1-22-2-4242";
  platform::testing::GroupHolders members_{kGroup, {"S-1-22-1-4243"}};

  std::vector<Observation> ProbePattern(std::string_view pattern) {
    return CertificateFiles(base::Context::Background(), base::SecretBuffer(),
                            Monitor(dir_.Join(pattern)), {.clock = &clock_});
  }
};

TEST_F(ControlledPathTest, NothingIsReadThatTheAccountControllingThePathCouldNotRead) {
  const std::string alice = dir_.Join("certs/alice");
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"private/root.pem", ""},
      {"certs/alice/own.pem", ""},
      // The account's own folder, where it could replace root's file by any other.
      {"certs/alice/rootonly.pem", RefusedFile("account nobody", alice)},
      // Its link to the root-only folder: named by the folder the link is in.
      {"certs/alice/evil/root.pem", RefusedFile("account nobody", alice)},
      {"certs/alice/evil/store.jks", RefusedFile("account nobody", alice)},
      // A link in a sticky folder: named by the link, whose owner could not follow it itself.
      {"drop/alice/root.pem", RefusedFile("account nobody", dir_.Join("drop/alice"))},
      // A folder a group may write is judged as the group's member.
      {"group/root.pem", RefusedFile("account 4243", dir_.Join("group"))},
      {"group/inner/x.pem", RefusedFile("account 4243", dir_.Join("group"))},
  };
  for (const Case& c : cases) {
    Observation row = Probe(dir_.Join(c.path));
    EXPECT_EQ(row.location, dir_.Join(c.path));
    EXPECT_EQ(row.error, c.error) << c.path;
    EXPECT_EQ(row.certificate.has_value(), c.error.empty()) << c.path;
    EXPECT_EQ(row.chain_der.size(), c.error.empty() ? 2u : 0u) << c.path;
  }
}

// A pattern finds the account's files, reads nothing behind its link (not even the names there),
// and gives a row for each folder it did not enter, after the pattern's own rows.
TEST_F(ControlledPathTest, APatternSaysWhichFoldersItDidNotEnter) {
  const std::string alice = dir_.Join("certs/alice");
  struct Case {
    const char* pattern;
    // "location | error", or "location | certificate", of each row.
    std::vector<std::string> rows;
  } cases[] = {
      {"certs/*/*.pem",
       {alice + "/own.pem | certificate",
        fmt::format("{}/rootonly.pem | {}/rootonly.pem: {}", alice, alice,
                    RefusedFile("account nobody", alice))}},
      {"certs/alice/*/*.pem",
       {dir_.Join("certs/alice/*/*.pem") + " | no files match the pattern",
        alice + "/evil | " + RefusedFolder(alice + "/evil", "account nobody", alice)}},
      {"certs/*/*/*/*.pem",
       {dir_.Join("certs/*/*/*/*.pem") + " | no files match the pattern",
        alice + "/evil | " + RefusedFolder(alice + "/evil", "account nobody", alice)}},
      {"group/*/*.pem",
       {dir_.Join("group/*/*.pem") + " | no files match the pattern",
        dir_.Join("group/inner") + " | " +
            RefusedFolder(dir_.Join("group/inner"), "account 4243", dir_.Join("group"))}},
      // The folders refused come after the matches read elsewhere.
      {"*/*/root.pem",
       {dir_.Join("private/inner/root.pem") + " | certificate",
        dir_.Join("drop/alice") + " | " +
            RefusedFolder(dir_.Join("drop/alice"), "account nobody", dir_.Join("drop/alice")),
        dir_.Join("group/inner") + " | " +
            RefusedFolder(dir_.Join("group/inner"), "account 4243", dir_.Join("group"))}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rows;
    for (const Observation& row : ProbePattern(c.pattern)) {
      rows.push_back(row.location + " | " + (row.certificate ? "certificate" : row.error));
      EXPECT_EQ(row.observed_at, clock_.Now()) << c.pattern;
    }
    EXPECT_EQ(rows, c.rows) << c.pattern;
  }
}

class PatternTest : public FileProbeTest {
 protected:
  std::vector<Observation> ProbeAll(const std::string& pattern,
                                    const base::Context& ctx = base::Context::Background()) {
    return CertificateFiles(ctx, base::SecretBuffer(), Monitor(pattern), {.clock = &clock_});
  }
};

TEST_F(PatternTest, IsPatternLooksForStarAndQuestionMark) {
  EXPECT_TRUE(IsPattern("/a/*.pem"));
  EXPECT_TRUE(IsPattern("/a/?.pem"));
  EXPECT_FALSE(IsPattern("/a/[ab].pem"));
  EXPECT_FALSE(IsPattern("/a/b.pem"));
}

TEST_F(PatternTest, AThousandMatchesAreProbedAndOneMoreIsRefused) {
  const std::string der = AsString(leaf_der_);
  for (int i = 0; i < 1000; ++i) Write("c" + std::to_string(10000 + i) + ".der", der);
  const std::string pattern = dir_.path() + "/*.der";
  auto rows = ProbeAll(pattern);
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.front().location, dir_.Join("c10000.der"));
  EXPECT_EQ(rows.back().location, dir_.Join("c10999.der"));
  for (const auto& row : rows) ASSERT_EQ(row.error, "") << row.location;

  Write("c99999.der", der);
  rows = ProbeAll(pattern);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].location, pattern);
  EXPECT_EQ(rows[0].error, "pattern matches more than 1000 files; narrow it");
  EXPECT_EQ(rows[0].observed_at, clock_.Now());
}

TEST_F(PatternTest, AFailingMatchCarriesItsPathAndHidesNoOther) {
  ASSERT_TRUE(platform::testing::MakeDirectory(dir_.Join("b")).has_value());
  ASSERT_TRUE(platform::testing::MakeDirectory(dir_.Join("a")).has_value());
  Write("b/1.pem", pem_);
  Write("a/2.pem", "junk");
  Write("a/1.pem", pem_);
  auto rows = ProbeAll(dir_.path() + "/*/?.pem");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].location, dir_.Join("a/1.pem"));
  EXPECT_EQ(rows[1].location, dir_.Join("a/2.pem"));
  EXPECT_EQ(rows[1].error, dir_.Join("a/2.pem") + ": invalid PEM certificate");
  EXPECT_EQ(rows[2].location, dir_.Join("b/1.pem"));
  EXPECT_TRUE(rows[0].certificate.has_value());
  EXPECT_TRUE(rows[2].certificate.has_value());
}

TEST_F(PatternTest, PatternErrorsAreOneRow) {
  struct Case {
    std::string pattern, error;
  } cases[] = {
      {dir_.path() + "/[*.pem", "invalid certificate file pattern"},
      {dir_.path() + "/*.none", "no files match the pattern"},
      {dir_.path() + "/missing/*.pem", "no files match the pattern"},
  };
  for (const auto& c : cases) {
    auto rows = ProbeAll(c.pattern);
    ASSERT_EQ(rows.size(), 1u) << c.pattern;
    EXPECT_EQ(rows[0].location, c.pattern);
    EXPECT_EQ(rows[0].error, c.error) << c.pattern;
  }
}

// A pattern whose walk the context ends keeps the rows read so far and ends with a row of the
// pattern that says it was not read to its end, and how far it got.
TEST_F(PatternTest, APatternCutShortSaysSo) {
  for (const char* name : {"1.pem", "2.pem", "3.pem"}) Write(name, pem_);
  const std::string pattern = dir_.path() + "/*.pem";
  struct Case {
    const char* name;
    bool time_limit;  // else cancelled
    int cancel_at;    // cancelled while this file is read; 0: ended before the pattern is expanded
    std::vector<std::string> rows;  // "location | error", or "location | certificate"
  } cases[] = {
      {"time limit before the first match",
       true,
       0,
       {pattern + " | pattern not read to its end: the monitor's time limit ended the walk while "
                  "it searched for matching files, before any file was read"}},
      {"cancelled before the first match",
       false,
       0,
       {pattern + " | pattern not read to its end: the walk was cancelled while it searched for "
                  "matching files, before any file was read"}},
      // The file being read when the walk ends is read to its end.
      {"cancelled during the second file",
       false,
       2,
       {dir_.Join("1.pem") + " | certificate", dir_.Join("2.pem") + " | certificate",
        pattern + " | pattern not read to its end: the walk was cancelled after 2 of 3 matching "
                  "files"}},
      {"cancelled during the last file",
       false,
       3,
       {dir_.Join("1.pem") + " | certificate", dir_.Join("2.pem") + " | certificate",
        dir_.Join("3.pem") + " | certificate"}},
  };
  for (const Case& c : cases) {
    auto [live, cancel] = base::WithCancel(base::Context::Background());
    auto [ended, stop] = base::WithTimeout(base::Context::Background(), base::Duration());
    int opened = 0;
    platform::SetRegularFileOpenHookForTesting([&, c = cancel, at = c.cancel_at](std::string_view) {
      if (++opened == at) c();
    });
    if (c.cancel_at == 0) cancel();
    auto got = ProbeAll(pattern, c.time_limit ? ended : live);
    platform::SetRegularFileOpenHookForTesting({});
    cancel();
    stop();
    std::vector<std::string> rows;
    for (const Observation& row : got) {
      rows.push_back(row.location + " | " + (row.certificate ? "certificate" : row.error));
      EXPECT_EQ(row.observed_at, clock_.Now()) << c.name;
    }
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

// A match whose decoder or keytool the walk's end stopped was not read to its end: its row carries
// that end, it is not counted among the files read, and the pattern's row follows it even when it
// was the last match. The fake decoder never answers; the fake keytool prints a certificate.
TEST_F(PatternTest, AMatchWhoseReadTheEndStoppedIsNotCountedAsRead) {
  TempDir programs;
  ASSERT_TRUE(platform::testing::MakeDirectory(programs.Join("bin")).has_value());
  const std::string decoder = programs.Join("bin/decoder");
  const std::string keytool = programs.Join("bin/keytool");
  const std::string leaf = programs.Join("leaf.pem");
  ASSERT_TRUE(platform::testing::WriteFile(leaf, pem_).has_value());
  ASSERT_TRUE(platform::testing::WriteFile(decoder, "#!/bin/sh\nexec /bin/sleep 60\n"));
  ASSERT_TRUE(platform::testing::WriteFile(keytool, "#!/bin/sh\n/bin/cat " + leaf + "\n"));
  for (const std::string& program : {decoder, keytool}) {
    ASSERT_TRUE(platform::testing::ChangeMode(program, 0755).has_value());
  }
  const std::string pem = Write("1.pem", pem_);
  const std::string jks = Write("2.jks", "a keystore");
  const std::string p12 = Write("3.p12", "an archive");
  config::FileMonitor monitor = Monitor(dir_.path() + "/*");
  monitor.keytool = keytool;
  monitor.alias = "web";
  const std::string cut = monitor.path + " | pattern not read to its end: ";
  struct Case {
    const char* name;
    int cancel_at;  // the walk is cancelled when this match is opened; 0: the time limit ends it
    std::vector<std::string> rows;  // "location | error", or "location | certificate"
  } cases[] = {
      {"cancelled as the keystore is opened",
       2,
       {pem + " | certificate", jks + " | " + jks + ": Java keytool timed out",
        cut + "the walk was cancelled after 1 of 3 matching files"}},
      {"cancelled as the last match, an archive, is opened",
       3,
       {pem + " | certificate", jks + " | certificate", p12 + " | " + p12 + ": context canceled",
        cut + "the walk was cancelled after 2 of 3 matching files"}},
      // The decoder is running when the time is up.
      {"the time limit while the archive is decoded",
       0,
       {pem + " | certificate", jks + " | certificate",
        p12 + " | " + p12 + ": context deadline exceeded",
        cut + "the monitor's time limit ended the walk after 2 of 3 matching files"}},
  };
  for (const Case& c : cases) {
    auto [live, cancel] = base::WithCancel(base::Context::Background());
    auto [limited, stop] = base::WithTimeout(base::Context::Background(), base::kSecond * 2);
    int opened = 0;
    platform::SetRegularFileOpenHookForTesting([&, c = cancel, at = c.cancel_at](std::string_view) {
      if (++opened == at) c();
    });
    auto got = CertificateFiles(
        c.cancel_at == 0 ? limited : live, Password("pw"), monitor,
        {.decoder_executable = decoder, .kill_grace = base::kMillisecond * 200, .clock = &clock_});
    platform::SetRegularFileOpenHookForTesting({});
    cancel();
    stop();
    std::vector<std::string> rows;
    for (const Observation& row : got) {
      rows.push_back(row.location + " | " + (row.certificate ? "certificate" : row.error));
    }
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

TEST_F(PatternTest, APlainPathIsOneRow) {
  auto rows = ProbeAll(dir_.Join("missing.pem"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "certificate file unavailable or not regular");
}

}  // namespace
}  // namespace corvane::discovery
