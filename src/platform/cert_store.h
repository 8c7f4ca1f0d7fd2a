// Certificate stores of the host: named collections of certificates for the machine or a user
// ("My", "Root", "WebHosting", ...), each certificate with its properties (the extended key usage
// that restricts what a trusted root may be used for, and others by number).
//
// On Linux a store is a directory under a root-only folder outside the agent's data directory:
// <root>/<location>/<store>/ holds one DER file per certificate, named by its SHA-1 thumbprint
// ("<THUMBPRINT>.cer"), and beside it that certificate's properties ("<THUMBPRINT>.properties",
// one "<id> <base64>" line per property) and, when it was stored with one, its private key
// ("<THUMBPRINT>.key", DER PKCS#8, owner-only plus a read grant for each key reader). Every file is
// written whole under a temporary name and then moved into place, and a certificate's key and
// properties are in place before the certificate itself, so a crash never leaves a certificate
// half written or without the key and properties it was added with. Removing a certificate leaves
// its key slot, as removing a certificate from the host's stores leaves its key. Every directory of the store is created owner-only and refused when it is a link,
// belongs to another account or can be reached by group or others.
//
// A CertStore holds its store directory open until destroyed. Writers take an exclusive lock on
// the directory and readers a shared one, so any number of CertStore values, in any process, may
// work on one store at once. A CertStore itself is safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace corvane::platform {

// The host's certificate stores, outside the data directory next to the machine key.
inline constexpr std::string_view kDefaultCertStoreRoot = "/etc/corvane/certificate-stores";

// Add found the same certificate (same bytes) in the store.
inline const base::Error kErrCertificateExists =
    base::Error::Sentinel("the certificate is already in the store");
// No certificate with this thumbprint is in the store.
inline const base::Error kErrCertificateNotFound =
    base::Error::Sentinel("the certificate is not in the store");

// Property numbers, as the host's certificate stores number them.
inline constexpr uint32_t kEnhancedKeyUsageProperty = 9;  // DER SEQUENCE OF OBJECT IDENTIFIER
inline constexpr uint32_t kFriendlyNameProperty = 11;
// Whether the stored key may be exported: one byte, 1 or 0. The file-backed store's own number
// (the host's stores keep this flag with the key rather than as a property).
inline constexpr uint32_t kKeyExportableProperty = 0x8000;

// A key reader could not be granted read access to the key slot; nothing was stored.
inline const base::Error kErrKeyReaderGrant =
    base::Error::Sentinel("a private key reader could not be granted access");

inline constexpr size_t kMaxStoredCertificateBytes = 1'048'576;
inline constexpr size_t kMaxPropertyBytes = 65'536;
inline constexpr size_t kMaxStoredKeyBytes = 65'536;

enum class CertStoreLocation { kLocalMachine, kCurrentUser };

struct CertStoreOptions {
  // Tests give a directory of their own.
  std::string root = std::string(kDefaultCertStoreRoot);
};

struct StoredCertificate {
  std::string thumbprint{};  // SHA-1 of the DER, upper-case hexadecimal
  std::vector<uint8_t> der{};
};

using CertProperties = std::map<uint32_t, std::vector<uint8_t>>;

// The private key stored with a certificate.
struct CertKey {
  std::span<const uint8_t> pkcs8{};  // DER PKCS#8 PrivateKeyInfo of the certificate's key
  // SID strings (identity.h) of the accounts that get read access to the key slot.
  std::span<const std::string> readers{};
};

class CertStore {
 public:
  enum class Access { kRead, kWrite };

  // Opens store `name` (letters, digits, "_" and "-", 1 to 64 of them) at `location`. kWrite
  // creates missing directories; kRead of a store that does not exist yet gives an empty store.
  static base::Result<CertStore> Open(CertStoreLocation location, std::string_view name,
                                      Access access, const CertStoreOptions& options = {});

  CertStore(CertStore&&) noexcept;
  CertStore& operator=(CertStore&&) noexcept;
  ~CertStore();

  // "LocalMachine\Root" style name, for messages.
  const std::string& name() const;

  // False when Open with kRead found no store directory (the store is then empty).
  bool Exists() const;

  // The thumbprints of the stored certificates, ordered. Unlike Enumerate, nothing is read: a
  // reader that must go on past an unreadable entry lists first and then Finds each one.
  // Entries not named by a thumbprint are left out; a failed listing is an error.
  base::Result<std::vector<std::string>> Thumbprints() const;

  // Adds a certificate (a parsable DER X.509 certificate of at most 1 MiB) with its first
  // properties and, when given, its private key (which must match the certificate), and returns
  // its thumbprint. kErrCertificateExists when the store holds it already; the store is then
  // unchanged. kErrKeyReaderGrant when a reader's grant fails.
  base::Result<std::string> Add(std::span<const uint8_t> der,
                                const CertProperties& properties = {},
                                const std::optional<CertKey>& key = std::nullopt);

  // Every certificate, ordered by thumbprint. Any entry that cannot be read is an error, never
  // skipped.
  base::Result<std::vector<StoredCertificate>> Enumerate() const;

  // The certificate with this thumbprint (either letter case), or nothing.
  base::Result<std::optional<StoredCertificate>> Find(std::string_view thumbprint) const;

  // Removes the certificate and its properties; its key slot stays. kErrCertificateNotFound when
  // it is not there.
  base::Status Delete(std::string_view thumbprint);

  // A property of a stored certificate; nothing when it has none of that number.
  // kErrCertificateNotFound when the certificate is not there.
  base::Result<std::optional<std::vector<uint8_t>>> GetProperty(std::string_view thumbprint,
                                                                uint32_t id) const;
  // Sets (replaces) a property of a stored certificate; 1 to 65536 bytes.
  base::Status SetProperty(std::string_view thumbprint, uint32_t id,
                           std::span<const uint8_t> value);
  // Removes a property; removing one that is not set succeeds.
  base::Status RemoveProperty(std::string_view thumbprint, uint32_t id);

  // Replaces the key slot of a stored certificate; the key must match the certificate.
  // kErrCertificateNotFound when the certificate is not there, kErrKeyReaderGrant when a reader's
  // grant fails (the slot is then unchanged).
  base::Status SetKey(std::string_view thumbprint, const CertKey& key);
  // The DER PKCS#8 key of a stored certificate; nothing when its slot is empty.
  base::Result<std::optional<base::SecretBuffer>> GetKey(std::string_view thumbprint) const;

  struct Impl;

 private:
  explicit CertStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The SHA-1 thumbprint of DER bytes, upper-case hexadecimal.
std::string CertificateThumbprint(std::span<const uint8_t> der);

}  // namespace corvane::platform
