/*
 * Binds release documents to C++ records and decides whether a bound record describes an agent
 * release this build may accept. The JSON tables pair document names with members; after binding,
 * validateManifest runs its groups in order and returns at the first failure. The version group
 * has to come before the URL group, because the expected file names are built from the version it
 * has checked. Time and identity come in as arguments, so callers can fix both.
 */
#include "updater/release_info.h"

#include <algorithm>

#include "base/build_settings.h"
#include "base/strings.h"
#include "config/url.h"
#include "updater/version.h"

namespace corvane::updater {
namespace {

namespace json = base::json;

bool HexOfLength(std::string_view s, size_t n) {
  // all_of is true for an empty range, so the size test is what rejects an empty text.
  return s.size() == n && std::all_of(s.begin(), s.end(), base::IsHexDigit);
}

// The 64-bit first factor makes the whole multiplication 64-bit; the product,
// 2,592,000,000,000,000, does not fit a 32-bit int.
constexpr int64_t kMaxValidity = int64_t{2'592'000} * 1'000'000'000;  // 30 days in ns

}  // namespace

const json::Table<ReleaseSignature>& ReleaseSignature::JsonTable() {
  static const json::Table<ReleaseSignature> table{
      json::Field("algorithm", &ReleaseSignature::algorithm),
      json::Field("key_id", &ReleaseSignature::key_id),
      json::Field("value", &ReleaseSignature::value),
  };
  return table;
}

// "signed" and "requires" go to differently named members because both words are C++ keywords. The
// table is built once, on the first call, and a new member must be added both here and in the
// struct.
const json::Table<ReleaseInfo>& ReleaseInfo::JsonTable() {
  static const json::Table<ReleaseInfo> table{
      json::Field("component", &ReleaseInfo::component),
      json::Field("version", &ReleaseInfo::version),
      json::Field("url", &ReleaseInfo::url),
      json::Field("sha256", &ReleaseInfo::sha256),
      json::Field("size", &ReleaseInfo::size),
      json::Field("signature", &ReleaseInfo::signature),
      json::Field("os", &ReleaseInfo::os),
      json::Field("architecture", &ReleaseInfo::architecture),
      json::Field("artifact", &ReleaseInfo::artifact),
      json::Optional("allow_rollback", &ReleaseInfo::allow_rollback),
      json::Field("product", &ReleaseInfo::product),
      json::Field("windowsMsi", &ReleaseInfo::windowsMsi),
      json::Field("windowsMsiSha256", &ReleaseInfo::windowsMsiSha256),
      json::Field("windowsExe", &ReleaseInfo::windowsExe),
      json::Field("windowsExeSha256", &ReleaseInfo::windowsExeSha256),
      json::Field("linuxAmd64", &ReleaseInfo::linuxAmd64),
      json::Field("linuxAmd64Sha256", &ReleaseInfo::linuxAmd64Sha256),
      json::Field("linuxArm64", &ReleaseInfo::linuxArm64),
      json::Field("linuxArm64Sha256", &ReleaseInfo::linuxArm64Sha256),
      json::Field("signed", &ReleaseInfo::is_signed),
      json::Field("signerThumbprint", &ReleaseInfo::signerThumbprint),
      json::Field("productCode", &ReleaseInfo::productCode),
      json::Field("packageCode", &ReleaseInfo::packageCode),
      json::Field("upgradeCode", &ReleaseInfo::upgradeCode),
      json::Field("productVersion", &ReleaseInfo::productVersion),
      json::Field("msiVersion", &ReleaseInfo::msiVersion),
      json::Field("released", &ReleaseInfo::released),
      json::Field("expires", &ReleaseInfo::expires),
      json::Field("commit", &ReleaseInfo::commit),
      json::Field("requires", &ReleaseInfo::prerequisites),
      json::Field("installWindows", &ReleaseInfo::installWindows),
      json::Field("installWindowsSha256", &ReleaseInfo::installWindowsSha256),
      json::Field("installLinux", &ReleaseInfo::installLinux),
      json::Field("installLinuxSha256", &ReleaseInfo::installLinuxSha256),
  };
  return table;
}

PackageIdentity CompiledIdentity() {
  // Positional initialization of three strings: a swapped pair would still compile, so the order
  // must follow PackageIdentity.
  return {std::string(build::kCodeSigningThumbprint), std::string(build::kMSIUpgradeCode),
          std::string(build::kReleaseAssetHost)};
}

// "0.0.0" parses, so an error can come only from text; has_value also holds for a false answer, so
// "0.0.0" itself counts as strict.
bool StrictVersion(std::string_view text) { return IsNewer(text, "0.0.0").has_value(); }

// Takes off any run of braces of either kind without pairing them, so "{{abc}" gives "abc". The
// result points into the caller's text and must not outlive it.
std::string_view StripBraces(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  return text;
}

bool validGUID(std::string_view text) {
  const std::string_view g = StripBraces(text);
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    // Zero-based positions of the dashes in the 8-4-4-4-12 form: 8, then 8 + 1 + 4 = 13, 18 and
    // 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !base::IsHexDigit(g[i])) return false;
  }
  return true;
}

bool identityEqual(std::string_view kind, std::string_view actual, std::string_view expected) {
  if (kind == "ProductVersion") return actual == expected;
  return base::EqualFoldASCII(StripBraces(actual), StripBraces(expected));
}

base::Status validateAssetURL(std::string_view url, std::string_view version,
                              std::string_view file_name, std::string_view asset_host) {
  auto u = config::ParseURL(url);
  if (!u || u->scheme != "https" || u->host != asset_host || u->user.has_value() ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty() || u->force_fragment ||
      !u->opaque.empty()) {
    return base::Fail("release download URL is invalid");
  }
  // Version and file name go in as given, so "1.8.0" and "install-linux.sh" give
  // "/downloads/agent/1.8.0/install-linux.sh"; checking the version's form is up to the caller.
  const std::string want =
      "/downloads/agent/" + std::string(version) + "/" + std::string(file_name);
  // The decoded path equal to the wanted clean path, and spelled exactly so: nothing escaped.
  if (u->EscapedPath() != want || u->path != want) {
    return base::Fail("release download path is invalid");
  }
  return base::Ok();
}

base::Status validateManifest(base::Time now, const ReleaseInfo& r, const PackageIdentity& id) {
  // url and sha256 must repeat the windowsMsi pair, so the later digest and URL checks on that
  // pair cover them as well.
  if (r.component != "agent" || r.url != r.windowsMsi ||
      !base::EqualFoldASCII(r.sha256, r.windowsMsiSha256) || r.size <= 0 || r.os != "windows" ||
      r.architecture != "amd64" || r.artifact != "msi") {
    return base::Fail("signed release target metadata is invalid");
  }
  if (r.product != "Corvane Agent" || r.prerequisites.size() > 1024) {
    return base::Fail("release product metadata is invalid");
  }
  if (!StrictVersion(r.version) || r.version != r.productVersion || r.version != r.msiVersion) {
    return base::Fail("release version is invalid");
  }
  if (!HexOfLength(r.windowsMsiSha256, 64) || !HexOfLength(r.windowsExeSha256, 64) ||
      !HexOfLength(r.linuxAmd64Sha256, 64) || !HexOfLength(r.linuxArm64Sha256, 64) ||
      !r.is_signed || !HexOfLength(r.signerThumbprint, 40) ||
      !base::EqualFoldASCII(r.signerThumbprint, id.signerThumbprint)) {
    return base::Fail("release signing metadata is invalid");
  }
  // Product and package codes are checked for form only, while the upgrade code must match the
  // identity. Braces are stripped from the record's side alone, so id.upgradeCode has to come
  // without them.
  if (!validGUID(r.productCode) || !validGUID(r.packageCode) ||
      !base::EqualFoldASCII(StripBraces(r.upgradeCode), id.upgradeCode)) {
    return base::Fail("release MSI identity is invalid");
  }
  if (!HexOfLength(r.commit, 40) || !HexOfLength(r.installWindowsSha256, 64) ||
      !HexOfLength(r.installLinuxSha256, 64)) {
    return base::Fail("release provenance metadata is invalid");
  }
  const std::string& v = r.version;
  const std::pair<const std::string*, std::string> urls[] = {
      {&r.windowsMsi, "corvane-agent_windows_amd64_" + v + ".msi"},
      {&r.windowsExe, "corvane-agent_windows_amd64_" + v + ".exe"},
      {&r.linuxAmd64, "corvane-agent_linux_amd64_" + v},
      {&r.linuxArm64, "corvane-agent_linux_arm64_" + v},
      {&r.installWindows, "install-windows.ps1"},
      {&r.installLinux, "install-linux.sh"},
  };
  for (const auto& [field, file] : urls) {
    if (auto s = validateAssetURL(*field, v, file, id.assetHost); !s) return s;
  }
  auto released = base::ParseTime(r.released);
  auto expires = base::ParseTime(r.expires);
  // The null tests come first, since the later terms dereference both times. At noon, a release
  // time of 12:05 still passes and anything later fails; an expiry equal to now fails, and a
  // validity of exactly 30 days passes.
  if (!released || !expires || released->After(now.Add(base::kMinute * 5)) ||
      !expires->After(now) || !expires->After(*released) ||
      expires->Sub(*released) > base::Duration(kMaxValidity)) {
    return base::Fail("release authorization is expired or invalid");
  }
  return base::Ok();
}

}  // namespace corvane::updater
