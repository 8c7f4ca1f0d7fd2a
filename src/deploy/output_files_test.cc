// File sets of every output kind read back by independent readers (the openssl program and
// python3-cryptography), and the writing of a set into a real directory: unchanged keys, backups,
// re-granted readers and the restoration of the whole set when one member fails.
#include "deploy/output_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "certificates/parse.h"
#include "deploy/key_pem.h"
#include "deploy/test_util.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/test_support.h"
#include "safeio/patterns.h"
#include "safeio/store_test_util.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;
using safeio::testing::Content;
using safeio::testing::Entries;
using testing::KeyOf;
using testing::RunTool;

constexpr std::string_view kOutputPassword = "output password";

std::string Text(const base::SecretBuffer& b) { return std::string(b.view()); }

// A leaf for "www.example.test" and "*.example.test" under a test root and intermediate.
struct Fixture {
  pki::Chain ca = pki::MakeChain({.dns_names = {"www.example.test", "*.example.test"}});
  std::vector<std::string> domains = {"www.example.test", "*.example.test"};

  std::string ChainPEM(const pki::Cert& leaf) const {
    return pki::ChainPEM({leaf, ca.intermediate});
  }
  // Another leaf for the same key (a renewal that kept its key) or for a new key.
  pki::Cert Renewed(bool same_key) const {
    pki::CertOptions o{.dns_names = domains};
    if (same_key) o.key = ca.leaf.key();
    return pki::MakeCert(o, &ca.intermediate);
  }
  // What ExportFiles takes for `leaf` and the intermediate: the chain, parsed, and the leaf's key.
  struct Inputs {
    std::string chain;
    std::vector<certificates::Certificate> certs;
    PrivateKey key;
  };
  Inputs InputsOf(const pki::Cert& leaf) const {
    Inputs in{ChainPEM(leaf), {}, KeyOf(leaf.key())};
    auto certs = certificates::Parse(in.chain);
    EXPECT_TRUE(certs);
    if (certs) in.certs = std::move(*certs);
    return in;
  }
  FileSet Export(const config::Output& output, const pki::Cert& leaf,
                 std::string_view password = kOutputPassword, bool leaf_only = false) const {
    const std::string chain = leaf_only ? leaf.PEM() : ChainPEM(leaf);
    auto certs = certificates::Parse(chain);
    EXPECT_TRUE(certs);
    PrivateKey key = KeyOf(leaf.key());
    auto files = ExportFiles(output, *certs, key.get(), chain, domains, Bytes(password));
    EXPECT_TRUE(files) << files.error().message();
    return files ? std::move(*files) : FileSet{};
  }
};

config::Output MakeOutput(std::string kind) {
  config::Output o;
  o.id = "web";
  o.kind = std::move(kind);
  o.name = "web";
  return o;
}

std::vector<std::string> Names(const FileSet& files) { return sortedFileNames(files); }

// The openssl program's and python3-cryptography's view of a PKCS#12 file.
void CheckPKCS12(const std::string& path, const Fixture& f) {
  const std::string env = "P=" + std::string(kOutputPassword);
  auto info = RunTool("/usr/bin/openssl",
                      {"pkcs12", "-info", "-noout", "-in", path, "-passin", "env:P"}, {env});
  EXPECT_EQ(info.code, 0) << info.err;
  for (std::string_view want :
       {"MAC: sha256, Iteration 2048", "salt length: 16",
        "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256",
        "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"}) {
    EXPECT_NE(info.err.find(want), std::string::npos) << want << "\n" << info.err;
  }
  auto python = RunTool(
      "/usr/bin/python3",
      {"-c",
       "import os,sys\n"
       "from cryptography.hazmat.primitives.serialization import pkcs12, Encoding, PublicFormat\n"
       "def spki(k): return k.public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)\n"
       "k, c, cas = pkcs12.load_key_and_certificates(open(sys.argv[1], 'rb').read(), "
       "os.environb[b'P'])\n"
       "assert spki(k.public_key()) == spki(c.public_key())\n"
       "print(c.public_bytes(Encoding.DER).hex())\n"
       "print(len(cas))",
       path},
      {env});
  EXPECT_EQ(python.code, 0) << python.err;
  std::string leaf_hex;
  for (uint8_t b : f.ca.leaf.DER()) leaf_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(python.out, leaf_hex + "\n1\n");
}

TEST(ExportFilesTest, EachKindGivesItsFiles) {
  Fixture f;
  TempDir tmp;
  const std::string leaf_pem = f.ca.leaf.PEM();
  const std::string intermediate_pem = f.ca.intermediate.PEM();
  {
    FileSet der = f.Export(MakeOutput("der"), f.ca.leaf);
    ASSERT_EQ(Names(der), std::vector<std::string>{"web.cer"});
    const auto leaf_der = f.ca.leaf.DER();
    EXPECT_EQ(Text(der["web.cer"]), std::string(leaf_der.begin(), leaf_der.end()));
  }
  {
    FileSet pem = f.Export(MakeOutput("pem"), f.ca.leaf);
    ASSERT_EQ(Names(pem), (std::vector<std::string>{"web-chain-only.pem", "web-chain.pem",
                                                    "web-crt.pem", "web-key.pem"}));
    EXPECT_EQ(Text(pem["web-crt.pem"]), leaf_pem);
    EXPECT_EQ(Text(pem["web-chain.pem"]), f.ChainPEM(f.ca.leaf));
    EXPECT_EQ(Text(pem["web-chain-only.pem"]), intermediate_pem);
    auto key = decryptPrivateKeyPEM(pem["web-key.pem"].view(), Bytes(kOutputPassword));
    ASSERT_TRUE(key);
    EXPECT_TRUE(samePrivateKey(key->get(), f.ca.leaf.key().get()));
  }
  {
    config::Output o = MakeOutput("crtkey");
    o.unencrypted_key = true;
    FileSet crt = f.Export(o, f.ca.leaf, "");
    ASSERT_EQ(Names(crt), (std::vector<std::string>{"web-chain.crt", "web.crt", "web.key"}));
    EXPECT_EQ(Text(crt["web.crt"]), leaf_pem);
    EXPECT_EQ(Text(crt["web-chain.crt"]), intermediate_pem);
    EXPECT_EQ(Text(crt["web.key"]), f.ca.leaf.key().PKCS8PEM());
  }
  {
    FileSet leaf_only = f.Export(MakeOutput("pem"), f.ca.leaf, kOutputPassword, true);
    EXPECT_TRUE(leaf_only["web-chain-only.pem"].empty());
  }
  for (std::string kind : {"pfx", "p12"}) {
    config::Output o = MakeOutput(kind);
    o.unencrypted_key = true;  // a PKCS#12 stays protected all the same
    FileSet p12 = f.Export(o, f.ca.leaf);
    ASSERT_EQ(Names(p12), std::vector<std::string>{"web." + kind});
    const std::string path = tmp.Join("web." + kind);
    ASSERT_TRUE(platform::testing::WriteFile(path, p12.begin()->second.view()));
    CheckPKCS12(path, f);
  }
  {
    FileSet central = f.Export(MakeOutput("centralssl"), f.ca.leaf);
    ASSERT_EQ(Names(central),
              (std::vector<std::string>{"_.example.test.pfx", "www.example.test.pfx"}));
    EXPECT_EQ(central["_.example.test.pfx"].view(), central["www.example.test.pfx"].view());
    for (const auto& [name, content] : central) {
      ASSERT_TRUE(platform::testing::WriteFile(tmp.Join(name), content.view()));
      CheckPKCS12(tmp.Join(name), f);
    }
  }
  {
    FileSet p7b = f.Export(MakeOutput("p7b"), f.ca.leaf);
    ASSERT_EQ(Names(p7b), std::vector<std::string>{"web.p7b"});
    const std::string path = tmp.Join("web.p7b");
    ASSERT_TRUE(platform::testing::WriteFile(path, p7b["web.p7b"].view()));
    auto print =
        RunTool("/usr/bin/openssl", {"pkcs7", "-print_certs", "-inform", "DER", "-in", path});
    EXPECT_EQ(print.code, 0) << print.err;
    const size_t leaf_at = print.out.find(leaf_pem);
    const size_t intermediate_at = print.out.find(intermediate_pem);
    EXPECT_NE(leaf_at, std::string::npos) << print.out;
    EXPECT_NE(intermediate_at, std::string::npos);
    EXPECT_LT(leaf_at, intermediate_at);
  }
}

TEST(ExportFilesTest, Refusals) {
  Fixture f;
  const Fixture::Inputs in = f.InputsOf(f.ca.leaf);
  const std::string long_name =
      std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".test";
  struct Case {
    std::string kind;
    std::vector<std::string> domains;
    std::string_view password;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pfx", f.domains, "", "a protected PKCS#12 password is required"},
      {"centralssl", f.domains, "", "a protected PKCS#12 password is required"},
      {"centralssl",
       {"WWW.example.test"},
       kOutputPassword,
       "invalid Central Certificate Store hostname"},
      {"centralssl",
       {"www.example.test."},
       kOutputPassword,
       "invalid Central Certificate Store hostname"},
      {"centralssl",
       {long_name},
       kOutputPassword,
       "Central Certificate Store filename exceeds limits"},
      {"zip", f.domains, kOutputPassword, "unsupported file format"},
      {"pem", f.domains, "", "a private-key encryption password is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.domains.front());
    auto files = ExportFiles(MakeOutput(c.kind), in.certs, in.key.get(), in.chain, c.domains,
                             Bytes(c.password));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), c.want);
  }
}

TEST(BackupFileNameTest, StampGoesBeforeTheExtension) {
  const struct {
    std::string_view name, want;
  } cases[] = {
      {"web-key.pem", "web-key-20260304-050607.pem"},
      {"web.tar.gz", "web.tar-20260304-050607.gz"},
      {"noext", "noext-20260304-050607"},
      {"dir.d/file", "dir.d/file-20260304-050607"},
      {"dir.d\\file", "dir.d\\file-20260304-050607"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupFileName(c.name, "20260304-050607"), c.want);
}

class WriteOutputTest : public ::testing::Test {
 protected:
  void TearDown() override { outputWriteFaultsForTesting() = {}; }

  base::Status Write(FileSet& files, std::vector<std::string> readers = {},
                     bool unencrypted = false) {
    return writeOutput(out_, backup_, files, readers, Bytes(kOutputPassword), unencrypted, clock_);
  }
  std::vector<std::string> Backups() { return Entries(backup_); }

  Fixture f_;
  TempDir tmp_;
  std::string out_ = tmp_.Join("out");
  std::string backup_ = tmp_.Join("backup");
  base::SimulatedClock clock_{base::Time::Date(2026, 3, 4, 5, 6, 7)};
};

TEST_F(WriteOutputTest, SameKeyRenewalKeepsTheKeyFileAndBacksUpChangedFiles) {
  FileSet first = f_.Export(MakeOutput("pem"), f_.ca.leaf);
  ASSERT_TRUE(Write(first));
  const std::string key_bytes = Content(out_, "web-key.pem");
  EXPECT_TRUE(Backups().empty());

  const pki::Cert renewed = f_.Renewed(true);
  FileSet second = f_.Export(MakeOutput("pem"), renewed);
  ASSERT_TRUE(Write(second));
  EXPECT_EQ(Content(out_, "web-key.pem"), key_bytes);
  EXPECT_EQ(Content(out_, "web-crt.pem"), renewed.PEM());
  EXPECT_EQ(Backups(), (std::vector<std::string>{"web-chain-20260304-050607.pem",
                                                 "web-crt-20260304-050607.pem"}));
  EXPECT_EQ(Content(backup_, "web-crt-20260304-050607.pem"), f_.ca.leaf.PEM());
}

// The key member left pending by ExportFiles: the file already there stays byte for byte only
// while it decrypts under the output's password to the delivered key; anything else is replaced
// by a new encryption of that key.
TEST_F(WriteOutputTest, PendingKeyKeepsTheFileOnlyWhileItHoldsTheSameKey) {
  const pki::Key other = pki::Key::Generate(pki::KeyType::kECP256);
  auto encrypted = [](const pki::Key& key, std::string_view password) {
    PrivateKey k = KeyOf(key);
    auto pem = encryptPrivateKeyPEM(k.get(), Bytes(password));
    EXPECT_TRUE(pem);
    return pem ? Text(*pem) : std::string();
  };
  const struct {
    std::string_view name;
    std::string before;  // the key file already there; empty for none
    bool kept;
  } cases[] = {
      {"none", "", false},
      {"same_key", encrypted(f_.ca.leaf.key(), kOutputPassword), true},
      {"another_key", encrypted(other, kOutputPassword), false},
      {"same_key_other_password", encrypted(f_.ca.leaf.key(), "other password"), false},
      {"plaintext_same_key", f_.ca.leaf.key().PKCS8PEM(), false},
      {"not_a_key", "garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    out_ = tmp.Join("out");
    backup_ = "";
    ASSERT_TRUE(platform::testing::MakeDirectory(out_));
    if (!c.before.empty()) {
      ASSERT_TRUE(platform::testing::WriteFile(out_ + "/web-key.pem", c.before));
    }
    const Fixture::Inputs in = f_.InputsOf(f_.ca.leaf);
    PendingKey pending;
    auto files = ExportFiles(MakeOutput("pem"), in.certs, in.key.get(), in.chain, f_.domains,
                             Bytes(kOutputPassword), &pending);
    ASSERT_TRUE(files);
    EXPECT_EQ(pending.name, "web-key.pem");
    EXPECT_FALSE(files->contains("web-key.pem"));
    ASSERT_TRUE(
        writeOutput(out_, backup_, *files, {}, Bytes(kOutputPassword), false, clock_, pending));
    const std::string now = Content(out_, "web-key.pem");
    EXPECT_EQ(Text(files->at("web-key.pem")), now);
    EXPECT_EQ(now == c.before, c.kept);
    auto read = decryptPrivateKeyPEM(now, Bytes(kOutputPassword));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(samePrivateKey(read->get(), in.key.get()));
  }
}

// A plaintext key is made at once; a pending encrypted key still needs its password.
TEST(ExportFilesTest, PendingKeyOnlyForAnEncryptedKeyWithItsPassword) {
  Fixture f;
  const Fixture::Inputs in = f.InputsOf(f.ca.leaf);
  config::Output plain = MakeOutput("crtkey");
  plain.unencrypted_key = true;
  PendingKey pending;
  auto files = ExportFiles(plain, in.certs, in.key.get(), in.chain, f.domains, {}, &pending);
  ASSERT_TRUE(files);
  EXPECT_TRUE(pending.name.empty());
  EXPECT_TRUE(files->contains("web.key"));
  auto refused =
      ExportFiles(MakeOutput("crtkey"), in.certs, in.key.get(), in.chain, f.domains, {}, &pending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a private-key encryption password is required");
}

TEST_F(WriteOutputTest, PlaintextKeyIsReplacedAndBackedUpOnlyWhenTheOutputIsPlaintext) {
  for (bool unencrypted : {false, true}) {
    SCOPED_TRACE(unencrypted);
    TempDir tmp;
    out_ = tmp.Join("out");
    backup_ = tmp.Join("backup");
    ASSERT_TRUE(platform::testing::MakeDirectory(out_));
    const std::string old_key = pki::Key::Generate(pki::KeyType::kECP256).PKCS8PEM();
    ASSERT_TRUE(platform::testing::WriteFile(out_ + "/web.key", old_key));
    config::Output o = MakeOutput("crtkey");
    o.unencrypted_key = unencrypted;
    FileSet files = f_.Export(o, f_.ca.leaf);
    ASSERT_TRUE(Write(files, {}, unencrypted));
    const std::string now = Content(out_, "web.key");
    EXPECT_NE(now, old_key);
    EXPECT_EQ(now.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"), !unencrypted);
    EXPECT_EQ(Backups(), unencrypted ? std::vector<std::string>{"web-20260304-050607.key"}
                                     : std::vector<std::string>{});
  }
}

TEST_F(WriteOutputTest, IdenticalSecondWriteChangesNothingAndGrantsReadersAgain) {
  FileSet first = f_.Export(MakeOutput("pem"), f_.ca.leaf);
  ASSERT_TRUE(Write(first));
  std::vector<std::string> before;
  for (const auto& name : Entries(out_)) before.push_back(Content(out_, name));

  FileSet second = f_.Export(MakeOutput("pem"), f_.ca.leaf);
  ASSERT_TRUE(Write(second, {"nobody"}));
  std::vector<std::string> after;
  for (const auto& name : Entries(out_)) after.push_back(Content(out_, name));
  EXPECT_EQ(before, after);
  EXPECT_TRUE(Backups().empty());
  auto dir = platform::pinDirectories(out_);
  ASSERT_TRUE(dir);
  for (const auto& name : Entries(out_)) {
    auto list = platform::ReadAccessList(*dir, name);
    ASSERT_TRUE(list) << name;
    EXPECT_TRUE(std::any_of(list->entries.begin(), list->entries.end(), [](const auto& e) {
      return e.principal == platform::testing::kNobodySID && platform::ReaderRights(e.mask);
    })) << name;
  }
}

TEST_F(WriteOutputTest, FailedThirdFileRestoresTheSet) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    TempDir tmp;
    out_ = tmp.Join("out");
    backup_ = "";
    std::vector<std::pair<std::string, std::string>> old;
    if (existing) {
      FileSet first = f_.Export(MakeOutput("pem"), f_.ca.leaf);
      ASSERT_TRUE(Write(first));
      for (const auto& name : Entries(out_)) old.emplace_back(name, Content(out_, name));
    }
    int writes = 0;
    outputWriteFaultsForTesting().before_write = [&writes](std::string_view) -> base::Status {
      if (++writes == 3) return base::Fail("disk full");
      return base::Ok();
    };
    FileSet second = f_.Export(MakeOutput("pem"), pki::MakeChain({.dns_names = f_.domains}).leaf);
    auto ok = Write(second);
    outputWriteFaultsForTesting() = {};
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "disk full");
    std::vector<std::pair<std::string, std::string>> now;
    for (const auto& name : Entries(out_)) now.emplace_back(name, Content(out_, name));
    EXPECT_EQ(now, old);
  }
}

TEST_F(WriteOutputTest, FailedGrantOfAnUnchangedFileRestoresTheSet) {
  FileSet first = f_.Export(MakeOutput("pem"), f_.ca.leaf);
  ASSERT_TRUE(Write(first));
  std::vector<std::pair<std::string, std::string>> old;
  for (const auto& name : Entries(out_)) old.emplace_back(name, Content(out_, name));

  // Same key and intermediate: the chain and certificate files change, "-chain-only.pem" and the
  // key file are re-granted; the key file comes last in name order.
  outputWriteFaultsForTesting().before_grant = [](std::string_view name) -> base::Status {
    if (name == "web-key.pem") return base::Fail("grant refused");
    return base::Ok();
  };
  FileSet second = f_.Export(MakeOutput("pem"), f_.Renewed(true));
  auto ok = Write(second);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "grant refused");
  std::vector<std::pair<std::string, std::string>> now;
  for (const auto& name : Entries(out_)) now.emplace_back(name, Content(out_, name));
  EXPECT_EQ(now, old);
}

TEST_F(WriteOutputTest, WildcardCentralStoreFileIsWritten) {
  FileSet files = f_.Export(MakeOutput("centralssl"), f_.ca.leaf);
  ASSERT_TRUE(Write(files));
  EXPECT_EQ(Entries(out_),
            (std::vector<std::string>{"_.example.test.pfx", "www.example.test.pfx"}));
  EXPECT_TRUE(safeio::ValidOutputName("_.example.test.pfx"));
  EXPECT_FALSE(safeio::ValidName("_.example.test.pfx"));
  for (std::string_view refused : {"_.", "_..", "__.x", "_./x", "_.-x"}) {
    EXPECT_FALSE(safeio::ValidOutputName(refused)) << refused;
  }
}

TEST_F(WriteOutputTest, UntrustedOwnerGivesTheTakeownText) {
  ASSERT_TRUE(platform::testing::MakeDirectory(out_));
  ASSERT_TRUE(platform::testing::ChangeOwner(out_, platform::testing::kNobodySID));
  FileSet files = f_.Export(MakeOutput("der"), f_.ca.leaf);
  auto ok = Write(files);
  ASSERT_FALSE(ok);
  EXPECT_EQ(exportWriteError("web", ok.error()).message(),
            "output web: destination directory is not owned by SYSTEM, Administrators, or this "
            "service account; delete the directory and let the agent create it, or reassign its "
            "owner (e.g. takeown /f <folder> /a)");
  EXPECT_EQ(exportWriteError("web", base::Error("disk full")).message(),
            "output web: private destination write failed");
}

}  // namespace
}  // namespace corvane::deploy
