/*
 * Checks the manifest, URL, GUID and identity rules against tables of inputs with the expected
 * outcome. The manifest cases each start from a fresh valid record and edit it, so a failure can
 * be traced to that edit; an empty expected message means acceptance. Identity and time are fixed
 * constants, which keeps the results independent of build settings and of the real clock.
 */
#include "updater/release_info.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/bind.h"
#include "base/json/writer.h"
#include "updater/updater_test_util.h"

namespace corvane::updater {
namespace {

// The upgrade code here has no braces while the default release document has them, so the valid
// case also covers brace stripping.
const PackageIdentity kIdentity{testing::kThumbprint, testing::kUpgradeCode, testing::kAssetHost};
// One day after the default release time and 19 days before the default expiry, so the time window
// holds.
const base::Time kNow = base::Time::Date(2026, 3, 1);

ReleaseInfo Valid() {
  ReleaseInfo info;
  // Goes through JSON text and the strict binder, so the member table is exercised along with the
  // rules.
  const std::string text = base::json::Write(base::json::Value::MakeObject(
      testing::ReleaseFields({})));
  // EXPECT does not stop the function: on a failed bind the test is marked failed and the record
  // is still returned.
  EXPECT_TRUE(base::json::Strict(text, info, 65'536));
  return info;
}

TEST(ValidateManifest, Groups) {
  struct Case {
    const char* name;
    std::function<void(ReleaseInfo&)> change;
    std::string error;
  };
  const std::string target = "signed release target metadata is invalid";
  const std::string signing = "release signing metadata is invalid";
  const std::string identity = "release MSI identity is invalid";
  // "version with suffix" sets all three version fields alike, so only the strict form can fail;
  // "msiVersion differs" keeps a strict version and breaks the equality. The changed url fails in
  // the target group, before any URL is parsed.
  const Case cases[] = {
      {"valid", [](ReleaseInfo&) {}, ""},
      {"component", [](ReleaseInfo& r) { r.component = "broker"; }, target},
      {"url differs from windowsMsi", [](ReleaseInfo& r) { r.url += "x"; }, target},
      {"sha256 differs in case only", [](ReleaseInfo& r) { r.sha256 = std::string(64, 'A'); }, ""},
      {"sha256 differs", [](ReleaseInfo& r) { r.sha256 = std::string(64, 'c'); }, target},
      {"size 0", [](ReleaseInfo& r) { r.size = 0; }, target},
      {"os", [](ReleaseInfo& r) { r.os = "linux"; }, target},
      {"product", [](ReleaseInfo& r) { r.product = "Corvane agent"; }, "release product metadata is invalid"},
      {"requires 1025 bytes", [](ReleaseInfo& r) { r.prerequisites = std::string(1025, 'x'); }, "release product metadata is invalid"},
      {"requires 1024 bytes", [](ReleaseInfo& r) { r.prerequisites = std::string(1024, 'x'); }, ""},
      {"version with suffix", [](ReleaseInfo& r) { r.version = r.productVersion = r.msiVersion = "1.8.0-rc.1"; }, "release version is invalid"},
      {"msiVersion differs", [](ReleaseInfo& r) { r.msiVersion = "1.8.1"; }, "release version is invalid"},
      {"not signed", [](ReleaseInfo& r) { r.is_signed = false; }, signing},
      {"exe digest short", [](ReleaseInfo& r) { r.windowsExeSha256.pop_back(); }, signing},
      {"other thumbprint", [](ReleaseInfo& r) { r.signerThumbprint = std::string(40, 'f'); }, signing},
      {"thumbprint in upper case", [](ReleaseInfo& r) { r.signerThumbprint = "00112233445566778899AABBCCDDEEFF00112233"; }, ""},
      {"product code not a GUID", [](ReleaseInfo& r) { r.productCode = "{1234}"; }, identity},
      {"other upgrade code", [](ReleaseInfo& r) { r.upgradeCode = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF}"; }, identity},
      {"upgrade code lower case without braces", [](ReleaseInfo& r) { r.upgradeCode = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"; }, ""},
      {"commit short", [](ReleaseInfo& r) { r.commit.pop_back(); }, "release provenance metadata is invalid"},
      {"exe URL of another version", [](ReleaseInfo& r) { r.windowsExe = testing::AssetURL("1.7.0", "corvane-agent_windows_amd64_1.8.0.exe"); }, "release download path is invalid"},
      {"install script elsewhere", [](ReleaseInfo& r) { r.installLinux = "https://downloads.corvane.io/downloads/agent/1.8.0/other.sh"; }, "release download path is invalid"},
  };
  for (const auto& c : cases) {
    ReleaseInfo info = Valid();
    c.change(info);
    auto s = validateManifest(kNow, info, kIdentity);
    // error() is read only when the status failed; the name in the output tells which row broke.
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.name;
  }
}

TEST(ValidateAssetURL, Table) {
  const std::string bad_url = "release download URL is invalid";
  const std::string bad_path = "release download path is invalid";
  const std::string file = "corvane-agent_windows_amd64_1.8.0.msi";
  // %63 decodes to "c", so that row has the right decoded path and fails on its spelling alone.
  // The 1.8.1 row keeps the right file name and fails on its directory. Port 443 is refused even
  // though it is the https default.
  const std::pair<std::string, std::string> cases[] = {
      {"https://downloads.corvane.io/downloads/agent/1.8.0/" + file, ""},
      {"https://downloads.corvane.io:443/downloads/agent/1.8.0/" + file, bad_url},
      {"https://Downloads.corvane.io/downloads/agent/1.8.0/" + file, bad_url},
      {"http://downloads.corvane.io/downloads/agent/1.8.0/" + file, bad_url},
      {"https://u@downloads.corvane.io/downloads/agent/1.8.0/" + file, bad_url},
      {"https://downloads.corvane.io/downloads/agent/1.8.0/" + file + "?x", bad_url},
      {"https://downloads.corvane.io/downloads/agent/1.8.0/" + file + "#x", bad_url},
      {"https://downloads.corvane.io/downloads/agent//1.8.0/" + file, bad_path},
      {"https://downloads.corvane.io/downloads/agent/" + file, bad_path},
      {"https://downloads.corvane.io/downloads/agent/1.8.0/./" + file, bad_path},
      {"https://downloads.corvane.io/downloads/agent/1.8.0/%63orvane-agent_windows_amd64_1.8.0.msi", bad_path},
      {"https://downloads.corvane.io/downloads/agent/1.8.1/" + file, bad_path},
  };
  for (const auto& [url, error] : cases) {
    auto s = validateAssetURL(url, "1.8.0", file, testing::kAssetHost);
    EXPECT_EQ(s ? "" : s.error().message(), error) << url;
  }
}

TEST(ValidGUID, Table) {
  // The third row has doubled braces, which StripBraces removes in full. The next two have 35 and
  // 37 characters; the one after has 36 but an x at index 8, where a dash belongs.
  const std::pair<const char*, bool> cases[] = {
      {"11111111-2222-3333-4444-555555555555", true},
      {"{11111111-2222-3333-4444-555555555555}", true},
      {"{{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}}", true},
      {"11111111-2222-3333-4444-55555555555", false},
      {"11111111-2222-3333-4444-5555555555555", false},
      {"11111111x2222-3333-4444-555555555555", false},
      {"1111111g-2222-3333-4444-555555555555", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(validGUID(text), want) << text;
}

TEST(IdentityEqual, Table) {
  // "ABC" is no GUID: the comparison does not check the form of its inputs.
  EXPECT_TRUE(identityEqual("ProductCode", "{ABC}", "abc"));
  EXPECT_TRUE(identityEqual("PackageCode", "abc", "{ABC}"));
  EXPECT_FALSE(identityEqual("ProductCode", "{ABD}", "abc"));
  EXPECT_TRUE(identityEqual("ProductVersion", "1.8.0", "1.8.0"));
  // Braces are kept for this kind, so the two texts differ.
  EXPECT_FALSE(identityEqual("ProductVersion", "1.8.0", "{1.8.0}"));
}

}  // namespace
}  // namespace corvane::updater
