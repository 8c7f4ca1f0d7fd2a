// The agent's release information as the update manager keeps it: the 34 members of a verified
// release document bound strictly into a record, and the agent's own rules on those fields
// (target, product, versions, signing identity, MSI identity, provenance, download URLs and the
// time window).
//
// Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"

namespace corvane::updater {

struct ReleaseSignature {
  std::string algorithm;
  std::string key_id;
  std::string value;

  friend bool operator==(const ReleaseSignature&, const ReleaseSignature&) = default;
  static const base::json::Table<ReleaseSignature>& JsonTable();
};

// The release information document, member for member.
struct ReleaseInfo {
  std::string component;
  std::string version;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  ReleaseSignature signature;
  std::string os;
  std::string architecture;
  std::string artifact;
  bool allow_rollback = false;
  std::string product;
  std::string windowsMsi;
  std::string windowsMsiSha256;
  std::string windowsExe;
  std::string windowsExeSha256;
  std::string linuxAmd64;
  std::string linuxAmd64Sha256;
  std::string linuxArm64;
  std::string linuxArm64Sha256;
  bool is_signed = false;  // "signed"
  std::string signerThumbprint;
  std::string productCode;
  std::string packageCode;
  std::string upgradeCode;
  std::string productVersion;
  std::string msiVersion;
  std::string released;
  std::string expires;
  std::string commit;
  std::string prerequisites;  // "requires"
  std::string installWindows;
  std::string installWindowsSha256;
  std::string installLinux;
  std::string installLinuxSha256;

  // All 34 members equal: every text byte for byte, size, both flags and the signature.
  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
  static const base::json::Table<ReleaseInfo>& JsonTable();
};

// The identity the maker's packages must carry; compiled in, replaceable for tests.
struct PackageIdentity {
  std::string signerThumbprint;  // SHA-1 of the code-signing certificate, 40 hex digits
  std::string upgradeCode;       // the agent product's MSI UpgradeCode, a GUID without braces
  std::string assetHost;         // the host every download URL must name
};
PackageIdentity CompiledIdentity();

// Strict: three decimal numbers, each at most 65,535, nothing else.
bool StrictVersion(std::string_view text);

// The agent's field rules, in order; each group fails with its own fixed message.
base::Status validateManifest(base::Time now, const ReleaseInfo& info, const PackageIdentity& id);

// A download URL of the release: https on exactly the asset host, no port, user, query or
// fragment, path "/downloads/agent/<version>/<file name>". Errors: "release download URL is
// invalid", "release download path is invalid".
base::Status validateAssetURL(std::string_view url, std::string_view version,
                              std::string_view file_name, std::string_view asset_host);

// A GUID, with or without surrounding braces: 36 characters, dashes at 9, 14, 19 and 24, hex
// digits elsewhere.
bool validGUID(std::string_view text);

// Compares an MSI identity value: "ProductVersion" byte for byte; codes without their braces and
// without regard to letter case.
bool identityEqual(std::string_view kind, std::string_view actual, std::string_view expected);

// The text without leading and trailing "{" and "}".
std::string_view StripBraces(std::string_view text);

}  // namespace corvane::updater
