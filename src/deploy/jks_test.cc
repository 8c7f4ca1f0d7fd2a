// Java keystore outputs with the real keytool (openjdk-17), behind a wrapper that records each
// command line; certificates are issued at test time for the requests keytool writes.
#include "deploy/jks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "certificates/parse.h"
#include "deploy/test_util.h"
#include "platform/test_support.h"
#include "safeio/store_test_util.h"
#include "safeio/trusted_program.h"
#include "testing/built_program.h"
#include "testing/pki.h"

namespace corvane::deploy {
namespace {

using testing::ReadAll;
namespace pki = corvane::testing;
using platform::testing::TempDir;
using testing::RunTool;

constexpr std::string_view kPassword = "keystore password";

// The keytool command lines recorded since the last call, first argument of each.
std::vector<std::string> Commands(const std::string& log) {
  std::vector<std::string> out;
  std::stringstream in(ReadAll(log));
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line == "--") {
      first = true;
    } else if (first) {
      out.push_back(line);
      first = false;
    }
  }
  std::ofstream(log, std::ios::trunc);
  return out;
}

bool NoTemporaryFiles(const std::string& dir) {
  for (const auto& name : safeio::testing::Entries(dir)) {
    if (name.starts_with(".corvane-")) return false;
  }
  return true;
}

class JKSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(out_);
    std::filesystem::copy_file(corvane::testing::BuiltProgram(CORVANE_RECORD_AND_RUN), keytool_);
    std::ofstream(keytool_ + ".target") << "/usr/bin/keytool\n";
  }
  void TearDown() override { SetStagingDirectory(""); }

  config::Output Output(std::string alias = "web") const {
    config::Output o;
    o.id = "ks";
    o.kind = "jks";
    o.directory = out_;
    o.name = "store";
    o.keytool = keytool_;
    o.alias = std::move(alias);
    return o;
  }
  std::string List(const config::Output& o) {
    return RunTool("/usr/bin/keytool",
                   {"-list", "-v", "-alias", o.alias, "-keystore", keystorePath(o), "-storepass:env",
                    "P"},
                   {"P=" + std::string(kPassword)})
        .out;
  }

  // The agent's key and leaf as a PKCS#12 under "tomcat", protected with the keystore password,
  // as the pipeline hands it to ImportPFXJKS.
  std::string LeafPFX() {
    const std::string p12 = tmp_.Join("in.p12");
    const std::string key = tmp_.Join("key.pem");
    const std::string cert = tmp_.Join("cert.pem");
    EXPECT_TRUE(platform::testing::WriteFile(key, ca_.leaf.key().PKCS8PEM()));
    EXPECT_TRUE(platform::testing::WriteFile(cert, ca_.leaf.PEM()));
    auto made = RunTool("/usr/bin/openssl", {"pkcs12", "-export", "-name", "tomcat", "-inkey", key,
                                             "-in", cert, "-out", p12, "-passout", "env:P"},
                        {"P=" + std::string(kPassword)});
    EXPECT_EQ(made.code, 0) << made.err;
    return ReadAll(p12);
  }
  // A keystore that keytool makes in the scratch folder, holding the test root as the trusted
  // entry "planted"; its bytes. `form` is a store type of keytool, or "PKCS12 without MAC" for
  // the store without an integrity check that loads under any password.
  std::string MakeStore(const std::string& form, std::string_view password) {
    const std::string ca = tmp_.Join("planted-ca.pem");
    const std::string store = tmp_.Join("made.store");
    std::filesystem::remove(store);
    EXPECT_TRUE(platform::testing::WriteFile(ca, ca_.root.PEM()));
    std::vector<std::string> args;
    std::string type = form;
    if (form == "PKCS12 without MAC") {
      args = {"-J-Dkeystore.pkcs12.macAlgorithm=NONE",
              "-J-Dkeystore.pkcs12.certProtectionAlgorithm=NONE"};
      type = "PKCS12";
    }
    args.insert(args.end(), {"-importcert", "-noprompt", "-alias", "planted", "-file", ca,
                             "-keystore", store, "-storetype", type, "-storepass:env", "P"});
    auto made = RunTool("/usr/bin/keytool", args, {"P=" + std::string(password)});
    EXPECT_EQ(made.code, 0) << made.out << made.err;
    return ReadAll(store);
  }
  // The entries keytool lists in `path` under the keystore password.
  std::string Entries(const std::string& path) {
    return RunTool("/usr/bin/keytool", {"-list", "-keystore", path, "-storepass:env", "P"},
                   {"P=" + std::string(kPassword)})
        .out;
  }
  // Everything about the file at `path` that a refusal must leave as it was: its permission
  // bits, owner, group, inode, access list and content.
  static std::string Described(const std::string& path) {
    return RunTool("/usr/bin/stat", {"-c", "%a %U %G %i", path}).out +
           RunTool("/usr/bin/getfacl", {"-cpn", path}).out + ReadAll(path);
  }

  TempDir tmp_;
  std::string bin_ = tmp_.Join("bin");
  std::string out_ = tmp_.Join("out");
  std::string keytool_ = bin_ + "/keytool";
  std::string log_ = keytool_ + ".log";
  base::SecretBuffer password_{kPassword};
  pki::Chain ca_ = pki::MakeChain({.dns_names = {"www.example.test"}});
};

TEST_F(JKSTest, SigningRequestReplyAndRepeatedReply) {
  const std::vector<std::string> domains = {"www.example.test", "api.example.test"};
  const config::Output o = Output();
  auto csr = PrepareJKSCSR(base::Context::Background(), o, password_, domains, "ec384",
                           "www.example.test");
  ASSERT_TRUE(csr) << csr.error().message();
  EXPECT_EQ(Commands(log_), (std::vector<std::string>{"-list", "-genkeypair", "-certreq"}));
  EXPECT_NE(List(o).find("secp384r1"), std::string::npos);
  EXPECT_TRUE(NoTemporaryFiles(out_));

  // Issue for the request: its key, the names asked for.
  const pki::Key requested = pki::Key::FromRequest(*csr);
  const pki::Cert leaf = pki::MakeCert({.dns_names = domains, .key = requested}, &ca_.intermediate);
  const std::string chain = pki::ChainPEM({leaf, ca_.intermediate, ca_.root});

  // The existing keystore is opened (and its integrity verified) first.
  auto again = PrepareJKSCSR(base::Context::Background(), o, password_, domains, "ec384", "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Commands(log_), (std::vector<std::string>{"-list", "-list", "-certreq"}));
  EXPECT_EQ(pki::Key::FromRequest(*again).PublicKeyDER(), requested.PublicKeyDER());

  auto path = ImportJKS(base::Context::Background(), o, password_, chain);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, out_ + "/store.jks");
  EXPECT_TRUE(jksContainsCertificate(base::Context::Background(), o, password_, chain));
  Commands(log_);
  auto repeated = ImportJKS(base::Context::Background(), o, password_, chain);
  ASSERT_TRUE(repeated) << repeated.error().message();
  // keytool may accept the identical reply again or refuse it; a refusal is followed by the
  // comparison of the stored certificate.
  const auto commands = Commands(log_);
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "-list");
  EXPECT_EQ(commands[1], "-importcert");
  EXPECT_TRUE(NoTemporaryFiles(out_));
}

TEST_F(JKSTest, KeyTypesAndRequestSubjects) {
  const std::vector<std::string> domains = {"www.example.test"};
  auto rsa = PrepareJKSCSR(base::Context::Background(), Output("rsa"), password_, domains,
                           "rsa3072", "Other Name");
  ASSERT_TRUE(rsa) << rsa.error().message();
  EXPECT_NE(List(Output("rsa")).find("3072-bit RSA"), std::string::npos);
  auto other = PrepareJKSCSR(base::Context::Background(), Output("other"), password_, domains,
                             "ed448", "www.example.test");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(List(Output("other")).find("secp256r1"), std::string::npos);

  // The recorded request lines: "-dname CN=<name>" for another name, none for the first domain.
  const std::string log = ReadAll(log_);
  EXPECT_NE(log.find("-ext\nSAN=dns:www.example.test\n-dname\nCN=Other Name\n"),
            std::string::npos);
  EXPECT_NE(log.find("-ext\nSAN=dns:www.example.test\n-keystore\n"), std::string::npos);
  EXPECT_NE(log.find("-keyalg\nRSA\n-keysize\n3072\n"), std::string::npos);
  EXPECT_NE(log.find("-keyalg\nEC\n-groupname\nsecp256r1\n"), std::string::npos);
  EXPECT_EQ(log.find(std::string(kPassword)), std::string::npos);
}

TEST_F(JKSTest, MergedPKCS12IsFoundUnderItsName) {
  SetStagingDirectory(tmp_.Join("staging"));
  const std::string bytes = LeafPFX();
  auto path = ImportPFXJKS(base::Context::Background(), Output("tomcat"), password_,
                           {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_NE(List(Output("tomcat")).find("Alias name: tomcat"), std::string::npos);
  EXPECT_TRUE(NoTemporaryFiles(tmp_.Join("staging")));
  EXPECT_TRUE(NoTemporaryFiles(out_));
}

TEST_F(JKSTest, RefusalsStartNothing) {
  const std::vector<std::string> domains = {"www.example.test"};
  base::SecretBuffer empty;
  EXPECT_EQ(PrepareJKSCSR(base::Context::Background(), Output(), empty, domains, "ec256", "")
                .error()
                .message(),
            "a protected Java keystore password is required");

  const std::string open_dir = tmp_.Join("open");
  std::filesystem::create_directories(open_dir);
  ASSERT_TRUE(platform::testing::ChangeMode(open_dir, 0777));
  std::filesystem::copy_file(corvane::testing::BuiltProgram(CORVANE_RECORD_AND_RUN),
                             open_dir + "/keytool");
  config::Output untrusted = Output();
  untrusted.keytool = open_dir + "/keytool";
  auto ok = PrepareJKSCSR(base::Context::Background(), untrusted, password_, domains, "ec256", "");
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().message().starts_with("Java keytool at " + untrusted.keytool +
                                               " was not run: "));
  EXPECT_TRUE(ok.error().Is(safeio::ErrUntrustedProgram));
  config::Output file = Output();
  file.kind = "pem";
  EXPECT_EQ(PrepareJKSCSR(base::Context::Background(), file, password_, domains, "", "")
                .error()
                .message(),
            "JKS output required");
  EXPECT_TRUE(Commands(log_).empty());
  EXPECT_TRUE(Commands(open_dir + "/keytool.log").empty());
}

TEST_F(JKSTest, AKeytoolThatIsNotThereNamesThePackageThatInstallsIt) {
  const std::string missing = bin_ + "/missing/keytool";
  const std::string dangling = bin_ + "/dangling-keytool";
  std::filesystem::create_symlink(bin_ + "/gone", dangling);
  const std::string hint = "; install the package openjdk-17-jre-headless";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "Java keytool is unavailable: " + missing + " does not exist" + hint},
      {dangling, "Java keytool is unavailable: " + dangling + " does not exist" + hint},
      {bin_, "Java keytool is unavailable"},  // there, but no program file
  };
  for (const auto& [path, error] : cases) {
    config::Output o = Output();
    o.keytool = path;
    auto csr =
        PrepareJKSCSR(base::Context::Background(), o, password_, {"www.example.test"}, "ec256", "");
    ASSERT_FALSE(csr) << path;
    EXPECT_EQ(csr.error().message(), error);
  }
  EXPECT_TRUE(NoTemporaryFiles(out_));
}

TEST_F(JKSTest, KilledKeytoolLeavesNoTemporaryFile) {
  std::ofstream(keytool_ + ".target", std::ios::trunc) << "sleep\n";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::kSecond);
  const std::string chain = pki::ChainPEM({ca_.leaf, ca_.intermediate});
  auto ok = ImportJKS(ctx, Output(), password_, chain);
  cancel();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "Java keytool operation failed; verify the keytool path, alias and keystore password");
  EXPECT_TRUE(NoTemporaryFiles(out_));
}

TEST_F(JKSTest, ALinkPlantedWhileKeytoolRunsIsNeverFollowed) {
  // A sticky folder every account may add names to, and a file only root may change.
  ASSERT_TRUE(platform::testing::ChangeMode(out_, 01777));
  const std::string guarded = tmp_.Join("guarded");
  ASSERT_TRUE(platform::testing::MakeDirectory(guarded));
  ASSERT_TRUE(platform::testing::ChangeMode(guarded, 0700));
  const std::string victim = guarded + "/secret";
  ASSERT_TRUE(platform::testing::WriteFile(victim, "root only"));
  // The keytool stand-in finds no key pair, and while it makes one another account's program
  // replaces the keystore's name in the output folder with a link to the guarded file; then it
  // writes its keystore where it was told to, and notes the mode and owner of that folder.
  const std::string stand_in = bin_ + "/planting-keytool";
  const std::string noted = tmp_.Join("noted");
  ASSERT_TRUE(platform::testing::WriteFile(
      stand_in,
      "#!/bin/sh\n"
      "[ \"$1\" = -list ] && exit 1\n"
      "ks=; prev=\n"
      "for a in \"$@\"; do [ \"$prev\" = -keystore ] && ks=$a; prev=$a; done\n"
      "ln -s " +
          victim + " " + out_ +
          "/store.jks\n"
          "stat -c '%a %U' \"$(dirname \"$ks\")\" > " +
          noted +
          "\n"
          "printf 'written by keytool' > \"$ks\"\n"));
  ASSERT_TRUE(platform::testing::ChangeMode(stand_in, 0755));
  config::Output o = Output();
  o.keytool = stand_in;

  auto csr =
      PrepareJKSCSR(base::Context::Background(), o, password_, {"www.example.test"}, "ec256", "");
  ASSERT_FALSE(csr);
  // The output store refuses to replace anything but a regular file.
  EXPECT_EQ(csr.error().message(), "state entry must be a regular file");
  EXPECT_EQ(ReadAll(victim), "root only");
  EXPECT_EQ(ReadAll(noted), "700 root\n");
  EXPECT_TRUE(std::filesystem::is_symlink(out_ + "/store.jks"));
  EXPECT_TRUE(NoTemporaryFiles(out_));
}

TEST_F(JKSTest, AKeystorePlantedByAnotherAccountIsNeitherUsedNorChanged) {
  // A sticky folder every account may add names to, where an ordinary account made the
  // keystore's name a PKCS#12 store without an integrity check that trusts its own CA.
  ASSERT_TRUE(platform::testing::ChangeMode(out_, 01777));
  const std::string store = out_ + "/store.jks";
  const std::string planted = MakeStore("PKCS12 without MAC", "any password");
  auto wrote = platform::testing::RunProgramAs(
      platform::testing::kNobodySID, platform::testing::kNogroupSID, {},
      {"/usr/bin/dd", "of=" + store, "status=none"}, planted);
  ASSERT_TRUE(wrote) << wrote.error().message();
  ASSERT_EQ(wrote->exit_code, 0);
  const std::string before = Described(store);
  ASSERT_NE(before.find(" nobody "), std::string::npos) << before;

  const std::string refused = "existing Java keystore " + store +
                              " (owner nobody) was not used and is left unchanged: it is not "
                              "owned by the service account";
  config::Output o = Output("tomcat");
  o.read_principals = {"nobody"};
  const std::string pfx = LeafPFX();
  const std::string chain = pki::ChainPEM({ca_.leaf, ca_.intermediate});
  const base::Context& ctx = base::Context::Background();
  auto csr = PrepareJKSCSR(ctx, o, password_, {"www.example.test"}, "ec256", "");
  ASSERT_FALSE(csr);
  EXPECT_EQ(csr.error().message(), refused);
  auto merged = ImportPFXJKS(ctx, o, password_, Bytes(pfx));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), refused);
  auto imported = ImportJKS(ctx, o, password_, chain);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), refused);
  EXPECT_FALSE(jksContainsCertificate(ctx, o, password_, chain));

  // keytool never ran, and the folder holds the planted file alone, as it was: no keystore the
  // service wrote holds the planted entry.
  EXPECT_TRUE(Commands(log_).empty());
  EXPECT_EQ(Described(store), before);
  EXPECT_EQ(safeio::testing::Entries(out_), (std::vector<std::string>{"store.jks"}));
}

TEST_F(JKSTest, AnExistingKeystoreIsTakenOnlyWhenOwnedUnwritableByOthersAndVerified) {
  const std::string store = out_ + "/store.jks";
  const std::string jks = MakeStore("JKS", kPassword);
  const std::string pkcs12 = MakeStore("PKCS12", kPassword);
  const std::string other_password = MakeStore("JKS", "another password");
  const std::string without_mac = MakeStore("PKCS12 without MAC", kPassword);
  const std::string elsewhere = tmp_.Join("elsewhere.jks");
  const std::string refused = "existing Java keystore " + store + " (owner {}) was not used and "
                              "is left unchanged: ";
  // What the keystore's name is: the file itself, or a name for a file elsewhere.
  enum class Name { kFile, kSymbolicLink, kHardLink, kDirectory };
  struct Case {
    std::string what;
    std::string content;
    unsigned mode = 0600;
    std::string owner_sid;  // empty: the running account
    std::string acl;        // setfacl -m entries, when any
    std::string refusal;    // the expected error after `refused`; empty when the store is taken
    std::vector<std::string> keytool_runs;  // what keytool was asked before a refusal
    Name name = Name::kFile;
  };
  const std::vector<Case> cases = {
      {"another account's, owner-only", jks, 0600, std::string(platform::testing::kNobodySID), "",
       "it is not owned by the service account", {}},
      {"group may write", jks, 0660, "", "",
       "an account other than the service account may write it", {}},
      {"others may write", jks, 0602, "", "",
       "an account other than the service account may write it", {}},
      {"an ACL entry lets another account write", jks, 0600, "", "u:nobody:rw",
       "an account other than the service account may write it", {}},
      {"JKS under another password", other_password, 0600, "", "",
       "it does not open and verify with the configured keystore password", {"-list"}},
      {"own PKCS#12 without an integrity check", without_mac, 0600, "", "",
       "it is a PKCS#12 store without an integrity check", {}},
      {"no keystore at all", "not really a keystore", 0600, "", "",
       "it is neither a JKS nor a PKCS#12 keystore", {}},
      {"a symbolic link to an own owner-only JKS", jks, 0600, "", "", "it is a symbolic link", {},
       Name::kSymbolicLink},
      {"a second name of an own owner-only JKS", jks, 0600, "", "",
       "it is a hard link: the file has another name", {}, Name::kHardLink},
      {"a folder", "", 0700, "", "", "it is not a regular file", {}, Name::kDirectory},
      {"own owner-only JKS", jks, 0600, "", "", "", {}},
      {"own owner-only PKCS#12 with its MAC", pkcs12, 0600, "", "", "", {}},
  };
  const std::string pfx = LeafPFX();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(store);
    std::filesystem::remove(elsewhere);
    // The file the keystore's name leads to, made as the case says, then named.
    const std::string file = c.name == Name::kFile || c.name == Name::kDirectory ? store : elsewhere;
    if (c.name == Name::kDirectory) {
      ASSERT_TRUE(platform::testing::MakeDirectory(file));
    } else {
      ASSERT_TRUE(platform::testing::WriteFile(file, c.content));
    }
    ASSERT_TRUE(platform::testing::ChangeMode(file, c.mode));
    if (!c.owner_sid.empty()) {
      ASSERT_TRUE(platform::testing::ChangeOwner(file, c.owner_sid));
    }
    if (!c.acl.empty()) {
      ASSERT_EQ(RunTool("/usr/bin/setfacl", {"-m", c.acl, file}).code, 0);
    }
    if (c.name == Name::kSymbolicLink) std::filesystem::create_symlink(file, store);
    if (c.name == Name::kHardLink) std::filesystem::create_hard_link(file, store);
    const std::string before = Described(store);
    Commands(log_);
    config::Output o = Output("tomcat");
    o.read_principals = {"nobody"};

    auto merged = ImportPFXJKS(base::Context::Background(), o, password_, Bytes(pfx));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message(),
                fmt::format(fmt::runtime(refused), c.owner_sid.empty() ? "root" : "nobody") +
                    c.refusal);
      EXPECT_EQ(Commands(log_), c.keytool_runs);
      EXPECT_EQ(Described(store), before);
    } else {
      ASSERT_TRUE(merged) << merged.error().message();
      // The key entry is added beside the entries the keystore held.
      const std::string entries = Entries(store);
      EXPECT_NE(entries.find("tomcat, "), std::string::npos) << entries;
      EXPECT_NE(entries.find("planted, "), std::string::npos) << entries;
    }
    EXPECT_TRUE(NoTemporaryFiles(out_));
  }
}

TEST(JKSInterchangeTest, SizeLimitAndRequestForm) {
  TempDir tmp;
  ASSERT_TRUE(platform::testing::WriteFile(tmp.Join("max"), std::string(1048576, 'x')));
  ASSERT_TRUE(platform::testing::WriteFile(tmp.Join("over"), std::string(1048577, 'x')));
  auto dir = platform::pinDirectories(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(readJKSInterchange(*dir, "max")->size(), 1048576u);
  EXPECT_EQ(readJKSInterchange(*dir, "over").error().message(),
            "Java keytool output exceeds the size limit");

  const pki::Key key = pki::Key::Generate(pki::KeyType::kECP256);
  const std::vector<uint8_t> csr = pki::MakeCSR(key, {"www.example.test"});
  const std::string pem = pki::PEMBlock("CERTIFICATE REQUEST", csr);
  const std::string legacy = pki::PEMBlock("NEW CERTIFICATE REQUEST", csr);
  const std::string cert = pki::PEMBlock("CERTIFICATE", csr);
  std::vector<uint8_t> bad_signature = csr;
  bad_signature[bad_signature.size() - 5] ^= 1;
  EXPECT_EQ(*parseJKSCSR(Bytes(pem)), csr);
  EXPECT_EQ(*parseJKSCSR(Bytes(legacy)), csr);
  EXPECT_EQ(*parseJKSCSR(csr), csr);
  EXPECT_EQ(parseJKSCSR(Bytes(cert)).error().message(), "Java keytool returned an invalid CSR");
  EXPECT_EQ(parseJKSCSR(bad_signature).error().message(), "Java keytool returned an invalid CSR");
}

TEST(ApplyJKSTest, PlanChecksPhasesAndPlaceholders) {
  TempDir tmp;
  pki::Chain ca = pki::MakeChain({.dns_names = {"www.example.test"}});
  const std::string chain = pki::ChainPEM({ca.leaf, ca.intermediate});
  config::Output o;
  o.id = "ks";
  o.kind = "jks";
  o.directory = tmp.path();
  o.name = "store";
  o.keytool = "/usr/bin/keytool";
  o.alias = "web";
  config::Installation script;
  script.kind = "script";
  script.program = corvane::testing::BuiltProgram(CORVANE_TEST_PROGRAM);
  script.timeout_seconds = 10;
  config::Deployment plan{.id = "plan", .directory = "", .outputs = {o},
                          .installations = {script}};
  int imports = 0;
  const ReplyImporter importer = [&imports](const base::Context&, const config::Output&,
                                            const base::SecretBuffer&,
                                            std::string_view) -> base::Result<std::string> {
    ++imports;
    return std::string("/ks/store.jks");
  };
  Placeholders seen;
  const HookRunner runner = [&seen](const base::Context&, const config::Installation&,
                                    const Placeholders& values) -> base::Status {
    seen = values;
    return base::Ok();
  };
  const ServiceRestarter restarter = [](const base::Context&, const config::Installation&) {
    return base::Status(base::Ok());
  };
  base::SecretBuffer password(std::string_view("pw"));

  config::Deployment two = plan;
  two.outputs.push_back(o);
  two.outputs.back().id = "ks2";
  two.outputs.back().name = "store2";
  config::Deployment pem = plan;
  pem.outputs[0].kind = "pem";
  for (const auto& [bad, generation] :
       std::vector<std::pair<config::Deployment, std::string>>{{plan, "G1"}, {two, "g1"}}) {
    auto [result, ok] =
        applyJKS(base::Context::Background(), bad, generation, chain, password, importer,
                 restarter, runner);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "a dedicated JKS deployment and valid generation are required");
    EXPECT_EQ(result.Phase, "storing");
  }
  EXPECT_EQ(imports, 0);

  auto [result, ok] = applyJKS(base::Context::Background(), plan, "g1", chain, password, importer,
                               restarter, runner);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(result.Phase, "installed");
  EXPECT_EQ(result.Directory, "/ks/store.jks");
  EXPECT_TRUE(result.Files.empty());
  EXPECT_EQ(seen["{StorePath}"], "/ks/store.jks");
  EXPECT_EQ(seen["{Generation}"], "g1");
  EXPECT_EQ(seen["{RenewalId}"], "plan");
  EXPECT_EQ(seen["{CertCommonName}"], "leaf.test");
  EXPECT_EQ(seen["{CertThumbprint}"].size(), 40u);

  plan.installations.clear();
  auto [stored, ok2] = applyJKS(base::Context::Background(), plan, "g1", chain, password, importer,
                                restarter, runner);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(stored.Phase, "stored");
}

}  // namespace
}  // namespace corvane::deploy
