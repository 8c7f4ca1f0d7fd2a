// Every file the local deployment writes that holds a private key is owner-only plus the output's
// reader accounts whatever the service's file creation mask: each producer runs under the usual
// mask 022 and the files it leaves are checked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "certificates/parse.h"
#include "deploy/jks.h"
#include "deploy/legacy.h"
#include "deploy/output_files.h"
#include "deploy/test_util.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;

// The same password goes to the export, to writeOutput, to the keystore import and to the
// generation writer, so what one step encrypts the next is asked to handle with a matching
// password.
constexpr std::string_view kKeyFilesPassword = "key files password";

// The file creation mask belongs to the whole process, so the fixture sets it before each test and
// puts the old value back afterwards.
class KeyFilesTest : public ::testing::Test {
 protected:
  // Under 022 a file created with mode 0666 ends up 0644, readable by every account, so a producer
  // has to restrict its key files itself to pass.
  void SetUp() override { previous_mask_ = platform::testing::SetFileCreationMask(022); }
  // Runs even when an ASSERT ends the test body early, so the changed mask does not leak into
  // later tests of the process.
  void TearDown() override {
    platform::testing::SetFileCreationMask(previous_mask_);
    SetStagingDirectory("");
  }

  config::Output Output(std::string kind, const std::string& dir,
                        const std::vector<std::string>& readers) const {
    config::Output o;
    o.id = "web";
    o.kind = std::move(kind);
    o.name = "web";
    o.directory = dir;
    // These are account names such as "nobody"; the checks on the finished files compare SIDs
    // instead.
    o.read_principals = readers;
    o.keytool = "/usr/bin/keytool";
    o.alias = "web";
    return o;
  }
  // Returns a value, so it cannot use the ASSERT macros; a failed export is recorded by EXPECT and
  // yields an empty FileSet. The leaf goes first in the chain, and the key is taken from that same
  // leaf so that the two match.
  FileSet Export(const config::Output& output, const pki::Cert& leaf) const {
    const std::string chain = pki::ChainPEM({leaf, ca_.intermediate});
    auto certs = certificates::Parse(chain);
    EXPECT_TRUE(certs);
    PrivateKey key = testing::KeyOf(leaf.key());
    auto files = ExportFiles(output, *certs, key.get(), chain, domains_, Bytes(kKeyFilesPassword));
    EXPECT_TRUE(files) << files.error().message();
    return files ? std::move(*files) : FileSet{};
  }
  // Writes the output's files twice, for two keys, backing the first up into `backups`.
  base::Status WriteTwice(const std::string& kind, const std::string& dir,
                          const std::string& backups, const std::vector<std::string>& readers) {
    // The second certificate has the same domains and issuer but another key, so the second round
    // puts new content under the same file names. The first failing write ends the loop and is
    // returned.
    for (const pki::Cert& leaf :
         {ca_.leaf, pki::MakeCert({.dns_names = domains_}, &ca_.intermediate)}) {
      FileSet files = Export(Output(kind, dir, readers), leaf);
      if (auto ok = writeOutput(dir, backups, files, readers, Bytes(kKeyFilesPassword), false);
          !ok) {
        return ok;
      }
    }
    return base::Ok();
  }

  unsigned previous_mask_ = 0;
  // Must stay declared before ca_, whose initializer reads it; members are initialized in
  // declaration order.
  std::vector<std::string> domains_ = {"www.example.test"};
  pki::Chain ca_ = pki::MakeChain({.dns_names = domains_});
};

// Runs each producer in a fresh scratch folder, without a reader and, where supported, with one,
// then looks up the expected key files by pattern and checks their access.
TEST_F(KeyFilesTest, OwnerOnlyPlusReadersUnderTheUsualMask) {
  struct Case {
    std::string what;
    // Runs the producer into the output folder `dir`, with `backups` beside it.
    std::function<base::Status(const std::string& dir, const std::string& backups,
                               const std::vector<std::string>& readers)>
        produce;
    // Files holding a key, below the scratch folder; readers apply to those of the output.
    std::vector<std::string> key_files;
    // False for a producer that takes no reader accounts; its second run is then skipped.
    bool with_readers = true;
  };
  std::vector<Case> cases;
  // File outputs, each written twice so that the first key lands in the backups.
  for (const auto& [kind, key_file, backup] :
       std::vector<std::array<std::string, 3>>{{"pem", "web-key.pem", "web-key-*.pem"},
                                               {"crtkey", "web.key", "web-*.key"},
                                               {"pfx", "web.pfx", "web-*.pfx"},
                                               {"p12", "web.p12", "web-*.p12"}}) {
    // The callback runs after this loop has ended, so kind is copied; a reference would point into
    // the loop's destroyed vector. WriteTwice is reached through the captured fixture.
    cases.push_back({kind,
                     [&, kind](auto& dir, auto& backups, auto& readers) {
                       return WriteTwice(kind, dir, backups, readers);
                     },
                     {"out/" + key_file, "backups/" + backup}});
  }
  const std::vector<Case> others = {
      {"jks",
       [&](auto& dir, auto&, auto& readers) {
         // This PKCS#12 set is not written out by the case: its first entry is passed to the
         // import as bytes, under the password it was exported with.
         FileSet p12 = Export(Output("p12", dir, {}), ca_.leaf);
         auto path =
             ImportPFXJKS(base::Context::Background(), Output("jks", dir, readers),
                          base::SecretBuffer(kKeyFilesPassword), p12.begin()->second.span());
         return path ? base::Ok() : base::Fail(path.error());
       },
       {"out/web.jks"}},
      {"legacy generation",
       [&](auto& dir, auto&, auto&) -> base::Status {
         // A generation folder an administrator made, whose new files every account could read.
         const std::string folder = dir + "/generation-g1";
         // The folder name ends in the generation id "g1" passed to Filesystem below, so the
         // folder already exists, with its default access list, when the key is written.
         if (auto ok = platform::testing::MakeDirectory(folder); !ok) return ok;
         if (testing::RunTool("/usr/bin/setfacl", {"-d", "-m", "u::rw,g::r,o::r", folder}, {})
                 .code != 0) {
           return base::Fail("setfacl");
         }
         config::Deployment plan{
             .id = "legacy", .directory = dir, .outputs = {}, .installations = {}};
         return Filesystem(plan, "g1", pki::ChainPEM({ca_.leaf, ca_.intermediate}),
                           ca_.leaf.key().PKCS8PEM(), domains_, Bytes(kKeyFilesPassword))
             .second;
       },
       {"out/generation-g1/privkey.pem"},
       /*with_readers=*/false},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const Case& c : cases) {
    for (bool readers : {false, true}) {
      if (readers && !c.with_readers) continue;
      SCOPED_TRACE(c.what + (readers ? " with a reader" : ""));
      // A new folder for every run keeps files of an earlier case or reader setting from
      // satisfying a pattern.
      TempDir tmp;
      const std::string out = tmp.Join("out"), backups = tmp.Join("backups");
      ASSERT_TRUE(platform::testing::MakeDirectory(out));
      ASSERT_TRUE(platform::testing::MakeDirectory(backups));
      // A folder whose new files would let every account read them.
      for (const std::string& dir : {out, backups}) {
        // The -d flag sets the default access list that new files inherit, and Linux then ignores
        // the creation mask. A file created with 0666 becomes 0644 here, while one created with
        // 0600 stays closed to group and others.
        ASSERT_EQ(
            testing::RunTool("/usr/bin/setfacl", {"-d", "-m", "u::rw,g::r,o::r", dir}, {}).code, 0);
      }
      const std::vector<std::string> names =
          readers ? std::vector<std::string>{"nobody"} : std::vector<std::string>{};
      // The same account as in names, in the form that access list entries carry.
      const std::vector<std::string> sids =
          readers ? std::vector<std::string>{std::string(platform::testing::kNobodySID)}
                  : std::vector<std::string>{};
      auto ok = c.produce(out, backups, names);
      ASSERT_TRUE(ok) << ok.error().message();
      for (const std::string& pattern : c.key_files) {
        // Splits at the last slash, so "out/generation-g1/privkey.pem" gives the folder
        // "out/generation-g1" and the file "privkey.pem".
        const std::string folder = tmp.Join(pattern.substr(0, pattern.rfind('/')));
        const std::string file = pattern.substr(pattern.rfind('/') + 1);
        auto dir = platform::pinDirectories(folder);
        ASSERT_TRUE(dir);
        auto entries = platform::ListDirectory(*dir, 100);
        ASSERT_TRUE(entries);
        bool found = false;
        for (const platform::DirEntry& e : *entries) {
          const size_t star = file.find('*');
          // A pattern without a star must equal the name. Otherwise the parts around the star must
          // be its start and end: "web-*.key" has 9 characters, so a match needs at least 10,
          // which leaves two or more for the star.
          const bool match = star == std::string::npos
                                 ? e.name == file
                                 : e.name.starts_with(file.substr(0, star)) &&
                                       e.name.ends_with(file.substr(star + 1)) &&
                                       e.name.size() > file.size();
          if (!match) continue;
          found = true;
          EXPECT_TRUE(platform::privateFile(*dir, e.name, sids)) << e.name;
          auto list = platform::ReadAccessList(*dir, e.name);
          ASSERT_TRUE(list);
          // The check above is given the accounts that may read; this one demands that each of
          // them really holds an entry with reader rights. Without readers the loop does nothing.
          for (const std::string& sid : sids) {
            EXPECT_TRUE(std::any_of(list->entries.begin(), list->entries.end(), [&](auto& entry) {
              return entry.principal == sid && platform::ReaderRights(entry.mask);
            })) << e.name;
          }
        }
        // Without this, a producer that left no matching file would pass, since the checks above
        // run only on matches.
        EXPECT_TRUE(found) << pattern;
      }
    }
  }
}

// A key file an earlier write left readable by every account (a keystore kept keytool's mode) is
// owner-only plus the readers once the agent writes it again.
TEST_F(KeyFilesTest, AKeyFileReadableByEveryAccountIsOwnerOnlyOnceWrittenAgain) {
  for (const auto& [kind, key_file] :
       std::vector<std::array<std::string, 2>>{{"pem", "web-key.pem"}, {"pfx", "web.pfx"}}) {
    SCOPED_TRACE(kind);
    TempDir tmp;
    const std::string out = tmp.Join("out"), backups = tmp.Join("backups");
    ASSERT_TRUE(platform::testing::MakeDirectory(out));
    ASSERT_TRUE(platform::testing::MakeDirectory(backups));
    FileSet first = Export(Output(kind, out, {}), ca_.leaf);
    ASSERT_TRUE(writeOutput(out, backups, first, {}, Bytes(kKeyFilesPassword), false));
    // Opens the file to group and others by hand, so the second write meets a key file with too
    // wide a mode already in place.
    ASSERT_TRUE(platform::testing::ChangeMode(out + "/" + key_file, 0644));
    const pki::Cert next = pki::MakeCert({.dns_names = domains_}, &ca_.intermediate);
    const std::vector<std::string> readers = {"nobody"};
    // The second export uses another key and adds a reader, so both the content and the expected
    // access differ from the file on disk.
    FileSet second = Export(Output(kind, out, readers), next);
    ASSERT_TRUE(writeOutput(out, backups, second, readers, Bytes(kKeyFilesPassword), false));
    auto dir = platform::pinDirectories(out);
    ASSERT_TRUE(dir);
    // The result is kept rather than asserted at once, so that the failure message can include the
    // access list read next.
    auto ok = platform::privateFile(
        *dir, key_file, std::vector<std::string>{std::string(platform::testing::kNobodySID)});
    auto list = platform::ReadAccessList(*dir, key_file);
    ASSERT_TRUE(list);
    std::string entries;
    for (const platform::AccessEntry& e : list->entries) {
      // Each entry is printed as principal, type number and hexadecimal mask, so a mask of 20
      // shows as 14.
      entries += fmt::format(" {}:{}:{:x}", e.principal, static_cast<int>(e.type), e.mask);
    }
    EXPECT_TRUE(ok) << ok.error().message() << ";" << entries;
  }
}

}  // namespace
}  // namespace corvane::deploy
