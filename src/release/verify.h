// The release verifier: the fields every release information document must carry, its Ed25519
// signature under a trust store, the caller's policy (target, expiry, anti-downgrade), and the
// comparison of release versions.
//
// Pure computation on bytes in memory with no state between calls; safe from any thread.
// Further field rules of the agent's own releases belong to the update manager (updater).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "release/document.h"

namespace corvane::release {

// Key id to 32-byte Ed25519 public key.
using TrustStore = std::map<std::string, std::vector<uint8_t>, std::less<>>;

struct Signature {
  std::string Algorithm{};
  std::string KeyID{};
  std::string Value{};
};

// What Verify reads from a document it accepted.
struct Metadata {
  std::string Component{};
  std::string Version{};
  std::string URL{};
  std::string SHA256{};  // lower-cased
  int64_t Size = 0;
  std::string OS{};            // empty when absent or not a string
  std::string Architecture{};  // the same
  std::string Artifact{};      // the same
  base::Time Expires{};
  bool AllowRollback = false;  // false when absent or not a boolean
  release::Signature Signature{};
};

// What the caller demands of a release. Empty texts are not checked.
struct Policy {
  std::string Component{};
  std::string OS{};
  std::string Architecture{};
  std::string Artifact{};
  std::string MinimumVersion{};
  bool AllowRollback = false;
  base::Time Now{};  // zero: the current time
  std::optional<TrustStore> TrustedKeys{};  // absent: DefaultTrustStore()
};

struct Verified {
  release::Document Document;
  release::Metadata Metadata;
};

// Decodes `raw`, checks its required fields and signature, then the policy. Every failure is one
// of the fixed messages of the release manifest ("release manifest signature verification
// failed", "release manifest is expired", "release manifest would downgrade the accepted
// version", ...); nothing else is returned with it.
base::Result<Verified> Verify(std::string_view raw, const Policy& policy);

// -1, 0 or 1 as `left` is older than, equal to or newer than `right`, comparing major, minor and
// patch numerically and ignoring a pre-release or build suffix. Errors: "release version is not
// semantic major.minor.patch", "release version is out of range" (a number of 2^63 or more).
base::Result<int> CompareVersions(std::string_view left, std::string_view right);

// A new table holding only the compiled release key under its key id. A compiled key that is not
// 32 bytes of base64 stops the program with "invalid compiled release trust root".
TrustStore DefaultTrustStore();

// The check DefaultTrustStore applies to the compiled key: the 32 key bytes, or "invalid
// compiled release trust root".
base::Result<std::vector<uint8_t>> DecodeTrustRoot(std::string_view base64);

// Whether `text` matches the version pattern of release information (major.minor.patch with an
// optional pre-release or build suffix).
bool ValidReleaseVersion(std::string_view text);

}  // namespace corvane::release
