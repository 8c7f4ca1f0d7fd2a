/*
 * Drives Manager::Install end to end against fake release servers, a file-based product registry
 * and a shell script in place of Windows Installer. The suite builds and signs one real MSI, and
 * each test, like each row of the refusal table, gets a new world around it. A case publishes a
 * release, may disturb something, runs Install, and then looks at the error, the process id, the
 * stored files and the accepted-version record. It needs wixl, msiinfo and osslsigncode under
 * /usr/bin.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/format.h"
#include "platform/process.h"
#include "testing/pki.h"
#include "updater/manager.h"
#include "updater/updater_test_util.h"

namespace corvane::updater {
namespace {

using corvane::testing::FakeAnswer;
using testing::ReleaseFields;
using testing::ReleaseSpec;
using testing::ReleaseWorld;

constexpr char kNewProductCode[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kOldProductCode[] = "{22222222-2222-3333-4444-555555555555}";
constexpr char kMsiPath[] = "/downloads/agent/1.8.0/corvane-agent_windows_amd64_1.8.0.msi";

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::Hex(std::span<const uint8_t>(d, sizeof d));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a tool of the test machine; aborts the suite's set-up when it fails.
std::string RunTool(const std::string& program, std::vector<std::string> args,
                    const std::string& cwd = "") {
  platform::CappedSink out(1 << 20);
  platform::CappedSink err(1 << 16);
  auto r = platform::RunProgram(base::Context::Background(),
                                {.program = program, .args = std::move(args),
                                 .env = {"PATH=/usr/bin:/bin"}, .working_directory = cwd,
                                 .stdout_sink = &out,
                                 .stderr_sink = &err});
  EXPECT_TRUE(r && r->status.exited && r->status.code == 0) << program << ": " << err.data();
  return out.data();
}

// One signed installer package, built once: an MSI made by wixl, signed by osslsigncode with a
// code-signing certificate whose own root (embedded in the signature) no machine trusts.
struct Package {
  std::string bytes;
  std::string package_code;
  // SHA-1 of the signer's DER certificate in hex, the same value verifyAuthenticode computes.
  std::string thumbprint;
};

// The package is static and shared because building it runs external tools; the world is rebuilt
// for each test, so changes to files, identity or servers do not carry over.
class InstallTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new platform::testing::TempDir();
    const std::string wxs = dir_->Join("p.wxs");
    ASSERT_TRUE(platform::testing::WriteFile(dir_->Join("agent.txt"), "agent"));
    // Product Id, version and upgrade code must match what the published release states, or
    // inspectMSIPackage refuses the package.
    ASSERT_TRUE(platform::testing::WriteFile(wxs, std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="11111111-2222-3333-4444-555555555555" Name="Corvane Agent" Language="1033"
           Version="1.8.0" Manufacturer="Corvane" UpgradeCode=")") + testing::kUpgradeCode + R"(">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="p.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder"><Directory Id="D" Name="Corvane">
        <Component Id="C" Guid="12345678-1234-1234-1234-123456789012">
          <File Id="F" Source="agent.txt"/></Component>
      </Directory></Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="C"/></Feature>
  </Product>
</Wix>
)"));
    RunTool("/usr/bin/wixl", {"-o", dir_->Join("p.msi"), wxs}, dir_->path());
    // The package code wixl chose, read with msitools' own reader.
    const std::string info = RunTool("/usr/bin/msiinfo", {"suminfo", dir_->Join("p.msi")});
    const size_t at = info.find("Revision number (UUID): ");
    ASSERT_NE(at, std::string::npos) << info;
    // The label is 24 characters long, and a braced code takes 38: 32 hex digits, 4 hyphens and 2
    // braces.
    package_.package_code = info.substr(at + 24, 38);

    const auto root = corvane::testing::MakeCA("Release Test Root");
    const auto signer = corvane::testing::MakeCert(
        {.subject = {{"CN", "Corvane Code Signing"}},
         .key_usage = "critical,digitalSignature",
         .ext_key_usage = "codeSigning"},
        &root);
    ASSERT_TRUE(platform::testing::WriteFile(dir_->Join("chain.pem"),
                                             corvane::testing::ChainPEM({signer, root})));
    ASSERT_TRUE(platform::testing::WriteFile(dir_->Join("key.pem"), signer.key().PKCS8PEM()));
    // Signing writes a new file, so p.msi stays unsigned for the case that needs such a package.
    RunTool("/usr/bin/osslsigncode", {"sign", "-certs", dir_->Join("chain.pem"), "-key",
                                  dir_->Join("key.pem"), "-in", dir_->Join("p.msi"), "-out",
                                  dir_->Join("signed.msi")});
    package_.bytes = ReadAll(dir_->Join("signed.msi"));
    const auto der = signer.DER();
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), d);
    package_.thumbprint = base::Hex(std::span<const uint8_t>(d, sizeof d));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { Fresh(); }

  // A new world: data directory, servers, registry with the running product, installer fake.
  void Fresh() {
    w_.reset();
    w_ = std::make_unique<ReleaseWorld>();
    ASSERT_FALSE(package_.bytes.empty());
    // Makes the test certificate the accepted signer for this manager; Publish reads the value
    // back.
    w_->manager().identity.signerThumbprint = package_.thumbprint;
    ASSERT_TRUE(platform::testing::MakeDirectory(w_->dir().Join("products")));
    ASSERT_TRUE(platform::testing::ChangeMode(w_->dir().Join("products"), 0755));
    Install(kOldProductCode, "1.7.3");
    ASSERT_TRUE(platform::testing::MakeDirectory(w_->dir().Join("system")));
    // A FIFO, not a plain file: Install does not wait for the installer, so the reader needs
    // something that blocks until the script has written.
    ASSERT_TRUE(platform::testing::MakeFifo(w_->dir().Join("argv")));
    // The installer stand-in: records its arguments and the product it installs.
    const std::string script =
        "#!/bin/sh\n"
        "rm -f '" + w_->dir().Join("products") + "'/*.json\n"
        "printf '{\"product_code\":\"%s\",\"upgrade_code\":\"{%s}\",\"version\":\"1.8.0\"}' '" +
        kNewProductCode + "' '" + testing::kUpgradeCode + "' > '" +
        w_->dir().Join("products/new.json") + "'\n"
        "printf '%s\\n' \"$@\" > '" + w_->dir().Join("argv") + "'\n";
    // The script replaces the registry entries before it writes its arguments, so a test that has
    // read argv can rely on the new entry being there.
    ASSERT_TRUE(platform::testing::WriteFile(w_->dir().Join("system/msiexec"), script));
    ASSERT_TRUE(platform::testing::ChangeMode(w_->dir().Join("system/msiexec"), 0755));
  }

  // Records an installed product in the registry.
  void Install(const std::string& product_code, const std::string& version,
               const std::string& file = "old.json") {
    // Writing the same file name again replaces the entry: a second call with the default leaves
    // one product, while another name adds a second.
    ASSERT_TRUE(platform::testing::WriteFile(
        w_->dir().Join("products/" + file),
        "{\"product_code\":\"" + product_code + "\",\"upgrade_code\":\"{" +
            testing::kUpgradeCode + "}\",\"version\":\"" + version + "\"}"));
  }

  // Both sources publish the release of `bytes` (size and digest); the asset host serves `body`.
  void Publish(const std::string& bytes, FakeAnswer body, ReleaseSpec spec = {}) {
    // Digest and size describe bytes, while the host serves body; cases make the two differ to
    // upset the download.
    spec.msi_sha256 = Sha256Hex(bytes);
    // A size set by the case is kept; one left at the default becomes the real length of bytes.
    if (spec.size == ReleaseSpec{}.size) spec.size = static_cast<int64_t>(bytes.size());
    // Read from the manager, so a case that changes the identity must do so before it publishes.
    spec.thumbprint = w_->manager().identity.signerThumbprint;
    spec.product_code = kNewProductCode;
    spec.package_code = package_.package_code;
    w_->Serve(w_->Sign(ReleaseFields(spec)));
    w_->asset().Answer("GET", kMsiPath, std::move(body));
  }

  std::vector<std::string> UpdateFiles() const {
    std::vector<std::string> out;
    auto names = w_->store().Names();
    if (names) {
      for (const auto& n : *names) {
        if (n.starts_with("agent-update-")) out.push_back(n);
      }
    }
    return out;
  }

  std::string Outcome(const InstallOutcome& o) const {
    return o.status ? "" : o.status.error().message();
  }

  static platform::testing::TempDir* dir_;
  static Package package_;
  std::unique_ptr<ReleaseWorld> w_;
};

platform::testing::TempDir* InstallTest::dir_ = nullptr;
Package InstallTest::package_;

TEST_F(InstallTest, InstallsVerifiedPackage) {
  Publish(package_.bytes, {.body = package_.bytes});
  auto out = w_->manager().Install(base::Context::Background());
  ASSERT_EQ(Outcome(out), "");
  EXPECT_GT(out.pid, 0);
  EXPECT_TRUE(out.result.update_available);
  EXPECT_EQ(out.result.latest_version, "1.8.0");

  // The installer ran with the silent upgrade's arguments and left the new product behind.
  const std::string argv = ReadAll(w_->dir().Join("argv"));
  const std::string package = w_->store().FilePath("agent-update-1.8.0.msi");
  // One argument per line, in the order launchInstaller builds them; reading argv has also waited
  // for the script to reach its last step.
  EXPECT_EQ(argv, "/i\n" + package + "\n/qn\n/norestart\nREBOOT=ReallySuppress\n/l*v\n" +
                      w_->store().FilePath("update-install.log") + "\n");
  auto related = platform::HostInstalledProducts(w_->dir().Join("products"))
                     ->RelatedProducts(std::string("{") + testing::kUpgradeCode + "}");
  ASSERT_TRUE(related.has_value());
  EXPECT_THAT(*related, ::testing::ElementsAre(kNewProductCode));
  // The package stays for the installer; the accepted version is recorded.
  EXPECT_EQ(ReadAll(package), package_.bytes);
  auto record = w_->store().Read(std::string(kAcceptedVersionFile), 4096);
  ASSERT_TRUE(record.has_value());
  EXPECT_THAT(*record, ::testing::HasSubstr(R"("component":"agent","version":"1.8.0","key_id":")" +
                                            std::string(testing::kKeyID) + "\""));
}

// An installer program that an ordinary account could have replaced is not started; the accepted
// version stays recorded (it only ever raises the floor) and the package is removed.
TEST_F(InstallTest, RefusesAnInstallerOthersCouldReplace) {
  Publish(package_.bytes, {.body = package_.bytes});
  // Changed after the world is set up, so the checks before the launch still pass and only the
  // start of the program is refused.
  ASSERT_TRUE(platform::testing::ChangeMode(w_->dir().Join("system"), 0777));
  auto out = w_->manager().Install(base::Context::Background());
  EXPECT_EQ(Outcome(out), "Windows Installer could not be started");
  EXPECT_EQ(out.pid, 0);
  EXPECT_THAT(UpdateFiles(), ::testing::IsEmpty());
  EXPECT_TRUE(w_->store().Read(std::string(kAcceptedVersionFile), 4096).has_value());
}

// The published version equals the running 1.7.3, so Install ends after the first check. That is a
// success with pid 0, not an error.
TEST_F(InstallTest, NoNewerReleaseDownloadsNothing) {
  ReleaseSpec spec;
  spec.version = "1.7.3";
  spec.thumbprint = package_.thumbprint;
  w_->Serve(w_->Sign(ReleaseFields(spec)));
  auto out = w_->manager().Install(base::Context::Background());
  EXPECT_EQ(Outcome(out), "");
  EXPECT_EQ(out.pid, 0);
  EXPECT_FALSE(out.result.update_available);
  EXPECT_TRUE(UpdateFiles().empty());
}

// Each row prepares a world, names the start of the expected error and must leave no installer,
// package or version record. The rest of the release is kept consistent, so that Install gets past
// the earlier checks and reaches the one named.
TEST_F(InstallTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(InstallTest&)> setup;
    std::string error;
  };
  const std::string& bytes = package_.bytes;
  // A byte inside the package's string pool, which the signature's digest covers.
  std::string flipped = bytes;
  const size_t pooled = flipped.find("ProductLanguage");
  ASSERT_NE(pooled, std::string::npos);
  // P (0x50) becomes Q (0x51). The release is published for the changed bytes, so size and digest
  // match and the signature check has to catch it.
  flipped[pooled] ^= 0x01;
  const Case cases[] = {
      {"body one byte long",
       [&](InstallTest& t) { t.Publish(bytes, {.body = bytes + "x", .chunked = true}); },
       "release package could not be staged safely"},
      {"body one byte short",
       [&](InstallTest& t) { t.Publish(bytes, {.body = bytes.substr(1), .chunked = true}); },
       "release package checksum does not match"},
      {"declared length differs",
       [&](InstallTest& t) { t.Publish(bytes, {.body = bytes + "x"}); },
       "release package size is invalid"},
      {"declared length far above the size",
       [&](InstallTest& t) { t.Publish(bytes, {.body = bytes + std::string(1 << 20, 'x')}); },
       "release package size is invalid"},
      {"size above 256 MiB",
       [&](InstallTest& t) {
         ReleaseSpec spec;
         // 268,435,456 + 1, the first value above kMaxPackageBytes.
         spec.size = 268'435'457;
         t.Publish(bytes, {.body = bytes, .chunked = true}, spec);
       },
       "release package size is invalid"},
      {"server error", [&](InstallTest& t) { t.Publish(bytes, {.status = 404}); },
       "release package server returned HTTP 404"},
      {"signer thumbprint differs",
       [&](InstallTest& t) {
         // Set before Publish, so release and manager agree on this thumbprint and only the
         // package's real signer differs.
         t.w_->manager().identity.signerThumbprint = std::string(40, 'e');
         t.Publish(bytes, {.body = bytes});
       },
       "verified release signer does not match the compiled identity"},
      {"byte flipped in the signed package",
       [&](InstallTest& t) { t.Publish(flipped, {.body = flipped}); },
       "release Authenticode verification failed (osslsigncode exit status"},
      {"unsigned package",
       [&](InstallTest& t) {
         const std::string plain = ReadAll(dir_->Join("p.msi"));
         // The digest is that of the unsigned file, so the download passes and the missing
         // signature decides.
         t.Publish(plain, {.body = plain});
       },
       "release Authenticode verification failed (osslsigncode exit status"},
      {"installed product has the same product code",
       [&](InstallTest& t) {
         // Overwrites old.json, so the sole installed product has the right version but the new
         // release's product code.
         t.Install(kNewProductCode, "1.7.3");
         t.Publish(bytes, {.body = bytes});
       },
       "major upgrade must use a new MSI product code"},
      {"no installed product",
       [&](InstallTest& t) {
         std::remove(t.w_->dir().Join("products/old.json").c_str());
         t.Publish(bytes, {.body = bytes});
       },
       "an installed Corvane Agent MSI is required for automatic update"},
      {"two installed products, one of another version",
       [&](InstallTest& t) {
         // The first product still matches; the second, at 1.7.2, is enough for a refusal.
         t.Install("{33333333-2222-3333-4444-555555555555}", "1.7.2", "other.json");
         t.Publish(bytes, {.body = bytes});
       },
       "installed MSI version does not match the running agent"},
      {"package code differs",
       [&](InstallTest& t) {
         ReleaseSpec spec;
         t.Publish(bytes, {.body = bytes}, spec);
         // Re-publish with another package code in the release.
         spec.msi_sha256 = Sha256Hex(bytes);
         spec.size = static_cast<int64_t>(bytes.size());
         spec.thumbprint = t.w_->manager().identity.signerThumbprint;
         spec.product_code = kNewProductCode;
         // The three MSI properties still match, so the comparison gets as far as the summary's
         // package code.
         spec.package_code = "{00000000-0000-0000-0000-000000000001}";
         t.w_->Serve(t.w_->Sign(ReleaseFields(spec)));
       },
       "MSI package identity does not match the authorized release"},
      {"release sources switch during the download",
       [&](InstallTest& t) {
         t.Publish(bytes, {});
         // Runs while the package is being fetched, between Install's two checks: the first saw
         // the old release, the second sees the one served here.
         t.w_->asset().Handle("GET", kMsiPath, [&t, &bytes](const corvane::testing::FakeRequest&) {
           ReleaseSpec other;
           other.msi_sha256 = Sha256Hex(bytes);
           other.size = static_cast<int64_t>(bytes.size());
           other.thumbprint = t.w_->manager().identity.signerThumbprint;
           other.product_code = kNewProductCode;
           other.package_code = package_.package_code;
           // The one field set differently from the first release. Size, digest and package stay
           // valid, so the comparison after the second check has to notice.
           other.requires_text = "changed";
           const std::string doc = t.w_->Sign(ReleaseFields(other));
           t.w_->Serve(doc);
           return FakeAnswer{.body = bytes};
         });
       },
       "release authorization changed during download"},
      {"package replaced between hold and launch",
       [&](InstallTest& t) {
         t.Publish(bytes, {.body = bytes});
         Manager& m = t.w_->manager();
         // Wraps the real verification and swaps the file once that has run, so the hold's confirm
         // meets another file at the path.
         m.verify = [&m](const base::Context& ctx, std::string_view path, std::string_view running,
                         const ReleaseInfo& info) {
           auto s = m.verifyPackage(ctx, path, running, info);
           const std::string replacement = std::string(path) + ".new";
           EXPECT_TRUE(platform::testing::WriteFile(replacement, "another installer"));
           EXPECT_EQ(std::rename(replacement.c_str(), std::string(path).c_str()), 0);
           return s;
         };
       },
       "release package could not be held for verification"},
  };
  for (const auto& c : cases) {
    Fresh();  // every case starts from a world of its own
    c.setup(*this);
    auto out = w_->manager().Install(base::Context::Background());
    EXPECT_THAT(Outcome(out), ::testing::StartsWith(c.error)) << c.name;
    // Every string starts with an empty one, so an empty expectation would let any message pass.
    EXPECT_FALSE(c.error.empty()) << c.name;
    EXPECT_EQ(out.pid, 0) << c.name;
    // Shows that the first check succeeded and the refusal came later.
    EXPECT_TRUE(out.result.update_available) << c.name;
    EXPECT_THAT(UpdateFiles(), ::testing::IsEmpty()) << c.name;
    // These refusals come before recordAcceptedVersion, unlike a failed launch.
    EXPECT_FALSE(w_->store().Read(std::string(kAcceptedVersionFile), 4096).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::updater
