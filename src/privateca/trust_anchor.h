// Private CA roots as trust anchors of the machine: installing a root into the machine's trusted
// root store ("LocalMachine\Root") restricted to TLS server and client authentication, removing it,
// and reading for a list of roots whether the machine trusts them and for which purposes.
//
// Every operation opens the store itself and lets it go before returning; nothing is cached
// between calls. No locks here (the store serialises its own writers); any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "platform/cert_store.h"

namespace corvane::privateca {

// The answer of the trust and untrust commands.
struct TrustResult {
  std::string Store{};        // always "LocalMachine\Root"
  std::string Subject{};      // the root's subject common name
  std::string Fingerprint{};  // lower-case SHA-256 of the root; on removal as the caller gave it
  bool AlreadyTrusted = false;
  bool Removed = false;  // a certificate was deleted
  std::string Usage{};   // "serverAuth, clientAuth" once the restriction is in place

  static const base::json::Table<TrustResult>& JsonTable();
};

// Trust of one root in one store.
struct StoreTrust {
  std::string Store{};  // "windows-root"
  bool Trusted = false;
  // "client-auth" and/or "server-auth" when the store restricts the root; empty when it does not.
  std::vector<std::string> Purposes{};
  // Why the trust could not be read, or why the root does not count as trusted.
  std::optional<base::Error> Err{};
};

// Reads root trust; the service keeps a replaceable one.
class TrustChecker {
 public:
  virtual ~TrustChecker() = default;
  // For each root DER, in order, one entry per store the checker reads.
  virtual std::vector<std::vector<StoreTrust>> Check(
      const std::vector<std::vector<uint8_t>>& roots) const = 0;
};

// What a root store holds for one root: whether it is there, and its purpose restriction (the
// enhanced-key-usage property) when it has one.
struct RootStoreEntry {
  bool found = false;
  std::optional<std::vector<uint8_t>> usage{};
};
using RootStoreLookup = std::function<base::Result<RootStoreEntry>(std::span<const uint8_t> der)>;

// The checker of the machine's trusted root store, one StoreTrust per root.
struct WindowsRootChecker final : TrustChecker {
  RootStoreLookup Lookup{};
  std::vector<std::vector<StoreTrust>> Check(
      const std::vector<std::vector<uint8_t>>& roots) const override;
};

// DER of the SEQUENCE of id-kp-serverAuth and id-kp-clientAuth: the restriction put on every
// installed root.
inline constexpr std::array<uint8_t, 22> tlsUsageDER = {
    0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03,
    0x01, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};

// Installs the CA's root (the PEM of one self-signed CA certificate) restricted to TLS use. The
// result is filled as far as the install got, also when an error is returned: after the checks of
// the root and the CA id it names the root, and Usage is set only once the restriction is in place.
base::Status InstallTrustAnchor(std::string_view caID, std::string_view rootPEM,
                                TrustResult& result, const platform::CertStoreOptions& store = {});

// Removes the first root of the store whose SHA-256 is `fingerprint` (trimmed, either case).
// Removing a root that is not there succeeds with Removed false; a store that cannot be read is an
// error, never "not there".
base::Status RemoveTrustAnchor(std::string_view caID, std::string_view fingerprint,
                               TrustResult& result, const platform::CertStoreOptions& store = {});

// The default RootStoreLookup: the machine's trusted root store, read only. A root counts as found
// only when the store holds exactly these bytes. A store that cannot be read is an error.
base::Result<RootStoreEntry> lookupLocalMachineRoot(std::span<const uint8_t> der);
// The same on the stores under `store` (tests).
RootStoreLookup LocalMachineRootLookup(platform::CertStoreOptions store);

// The TLS purposes an enhanced-key-usage property names, sorted: "client-auth", "server-auth".
// Error: "the root's purpose restriction could not be read".
base::Result<std::vector<std::string>> PurposesFromUsageProperty(std::span<const uint8_t> der);

}  // namespace corvane::privateca
