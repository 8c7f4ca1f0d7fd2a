/*
 * Manages a private CA's root certificate in the Windows Local Machine Root store and reports
 * whether that store trusts a root for TLS. InstallTrustAnchor adds the root with a usage property
 * limiting it to TLS server and client authentication; RemoveTrustAnchor finds it again by
 * fingerprint and deletes it. Both fill the caller's result as they go, so after a failure it
 * holds what was established up to then. On the reading side a RootStoreLookup returns the raw
 * usage property, PurposesFromUsageProperty decodes it, and WindowsRootChecker::Check turns both
 * into one verdict per root.
 */
#include "privateca/trust_anchor.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

#include "certificates/facts.h"
#include "privateca/ca.h"

namespace corvane::privateca {
namespace {

constexpr std::string_view kStoreName = "LocalMachine\\Root";
constexpr std::string_view kReportedStore = "windows-root";
constexpr std::string_view kTLSUsage = "serverAuth, clientAuth";

// Stands in for the store's own error whenever a writer cannot open the store, whatever the cause.
base::Error OpenForWritingError() {
  return base::Error(
      "the Local Machine trust store could not be opened for writing; run as an administrator or "
      "let the service install the anchor");
}

base::Error PurposeUnreadable() {
  return base::Error("the root's purpose restriction could not be read");
}

base::Result<platform::CertStore> OpenRootStore(platform::CertStore::Access access,
                                                const platform::CertStoreOptions& options) {
  return platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root", access,
                                   options);
}

// A certificate that cannot be parsed yields an empty subject, so removal can go ahead without
// one.
std::string SubjectOf(std::span<const uint8_t> der) {
  base::Result<certificates::Certificate> cert = certificates::Certificate::FromDER(der);
  return cert ? certificates::From(*cert).Subject : std::string();
}

}  // namespace

const base::json::Table<TrustResult>& TrustResult::JsonTable() {
  using base::json::Field;
  using base::json::Optional;
  // Built once, on the first call, and shared from then on.
  static const base::json::Table<TrustResult> table{
      Field("store", &TrustResult::Store),
      Field("subject", &TrustResult::Subject),
      Field("fingerprint_sha256", &TrustResult::Fingerprint),
      Field("already_trusted", &TrustResult::AlreadyTrusted),
      Optional("removed", &TrustResult::Removed),
      Optional("usage", &TrustResult::Usage),
  };
  return table;
}

base::Status InstallTrustAnchor(std::string_view caID, std::string_view rootPEM,
                                TrustResult& result, const platform::CertStoreOptions& options) {
  // Clears values left from an earlier use, so each field describes this call alone.
  result = TrustResult{};
  base::Result<certificates::Certificate> root = ParseRoot(rootPEM);
  if (!root) return base::Fail(root.error());
  // Called only for its error: an unusable CA id stops the install before the store is opened.
  if (base::Status named = anchorName(caID); !named) return named;
  result.Store = std::string(kStoreName);
  result.Subject = certificates::From(*root).Subject;
  result.Fingerprint = Fingerprint(*root);

  base::Result<platform::CertStore> store =
      OpenRootStore(platform::CertStore::Access::kWrite, options);
  if (!store) return base::Fail(OpenForWritingError());

  // A new root arrives with its restriction in place: the store never holds it unrestricted.
  const platform::CertProperties restricted = {
      {platform::kEnhancedKeyUsageProperty,
       std::vector<uint8_t>(tlsUsageDER.begin(), tlsUsageDER.end())}};
  // Adding does not replace an existing copy: it fails with kErrCertificateExists, which is how a
  // new root is told from one already present.
  base::Result<std::string> added = store->Add(root->DER(), restricted);
  if (added) {
    // Usage is set only once the restriction is in place, here and on the path for an existing
    // root.
    result.Usage = std::string(kTLSUsage);
    return base::Ok();
  }
  if (!added.error().Is(platform::kErrCertificateExists)) {
    return base::Fail(
        base::Error("the root certificate could not be added to the Local Machine trust store: " +
                    added.error().message()));
  }

  // Already present: its restriction, whatever it was, becomes TLS server and client use.
  result.AlreadyTrusted = true;
  // The store finds the certificate by its thumbprint; the property written is the same one a new
  // root arrives with.
  base::Status restricted_now =
      store->SetProperty(platform::CertificateThumbprint(root->DER()),
                         platform::kEnhancedKeyUsageProperty, tlsUsageDER);
  if (!restricted_now) {
    // Removed between the add and now: nothing was restricted, and the result does not claim so.
    if (restricted_now.error().Is(platform::kErrCertificateNotFound)) return base::Ok();
    return base::Fail(
        base::Error("the root was installed but could not be restricted to TLS server and client "
                    "authentication: " +
                    restricted_now.error().message()));
  }
  result.Usage = std::string(kTLSUsage);
  return base::Ok();
}

base::Status RemoveTrustAnchor(std::string_view caID, std::string_view fingerprint,
                               TrustResult& result, const platform::CertStoreOptions& options) {
  result = TrustResult{};
  if (base::Status named = anchorName(caID); !named) return named;
  result.Store = std::string(kStoreName);
  result.Fingerprint = std::string(fingerprint);

  base::Result<platform::CertStore> store =
      OpenRootStore(platform::CertStore::Access::kWrite, options);
  if (!store) return base::Fail(OpenForWritingError());
  // The caller gives a fingerprint while the store deletes by thumbprint, so the certificates are
  // listed and compared one by one to get from one to the other.
  base::Result<std::vector<platform::StoredCertificate>> all = store->Enumerate();
  if (!all) {
    return base::Fail(
        base::Error("the Local Machine trust store could not be read: " + all.error().message()));
  }
  // Finding no match is a success with Removed left unset, so removing an absent root is not an
  // error.
  for (const platform::StoredCertificate& cert : *all) {
    if (!fingerprintEqual(cert.der, fingerprint)) continue;
    // Taken before the deletion, so the result names the root even when deleting it fails.
    result.Subject = SubjectOf(cert.der);
    if (base::Status deleted = store->Delete(cert.thumbprint); !deleted) {
      return base::Fail(base::Error(
          "the root certificate could not be removed from the Local Machine trust store: " +
          deleted.error().message()));
    }
    result.Removed = true;
    break;
  }
  return base::Ok();
}

RootStoreLookup LocalMachineRootLookup(platform::CertStoreOptions options) {
  // The options move into the closure, and the store is opened anew on each call, so a lookup sees
  // what is in the store at that moment.
  return
      [options = std::move(options)](std::span<const uint8_t> der) -> base::Result<RootStoreEntry> {
        base::Result<platform::CertStore> store =
            OpenRootStore(platform::CertStore::Access::kRead, options);
        if (!store)
          return base::Fail("the LocalMachine Root store could not be opened for reading");
        const std::string thumbprint = platform::CertificateThumbprint(der);
        base::Result<std::optional<platform::StoredCertificate>> match = store->Find(thumbprint);
        if (!match) {
          return base::Fail(base::Error("the LocalMachine Root store could not be read: " +
                                        match.error().message()));
        }
        // The thumbprint only locates a candidate; the full bytes must agree too, or the root
        // counts as not found.
        if (!*match ||
            !std::equal((*match)->der.begin(), (*match)->der.end(), der.begin(), der.end())) {
          return RootStoreEntry{};
        }
        base::Result<std::optional<std::vector<uint8_t>>> usage =
            store->GetProperty(thumbprint, platform::kEnhancedKeyUsageProperty);
        if (!usage) return base::Fail(PurposeUnreadable());
        // An absent property means no restriction, but one that is present and empty or oversized
        // is an error. Treating it as absent would report a restricted root as unrestricted.
        if (*usage && ((*usage)->empty() || (*usage)->size() > platform::kMaxPropertyBytes)) {
          return base::Fail(PurposeUnreadable());
        }
        return RootStoreEntry{.found = true, .usage = std::move(*usage)};
      };
}

base::Result<RootStoreEntry> lookupLocalMachineRoot(std::span<const uint8_t> der) {
  // One lookup with default options serves all calls; its initialization is thread-safe.
  static const RootStoreLookup lookup = LocalMachineRootLookup({});
  return lookup(der);
}

base::Result<std::vector<std::string>> PurposesFromUsageProperty(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EXTENDED_KEY_USAGE* usage = d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(der.size()));
  if (usage == nullptr) return base::Fail(PurposeUnreadable());
  // The decoder moves p past what it consumed, so bytes after the sequence show up as p stopping
  // short of the end.
  const bool whole = p == der.data() + der.size();
  bool server = false;
  bool client = false;
  // Other usages are skipped, so a property that lists only those gives an empty list, not an
  // error.
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage); i++) {
    const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i));
    server = server || nid == NID_server_auth;
    client = client || nid == NID_client_auth;
  }
  // Freed before the check for trailing bytes, so both ways out release it.
  EXTENDED_KEY_USAGE_free(usage);
  if (!whole) return base::Fail(PurposeUnreadable());
  std::vector<std::string> out;
  // The order is fixed, client before server, whatever the order in the property.
  if (client) out.push_back("client-auth");
  if (server) out.push_back("server-auth");
  return out;
}

// The result has one inner list per root, in input order, each with a single entry for this store.
// A failed lookup is recorded in that root's entry and does not stop the rest. A root that is not
// found takes none of the branches and gets no error.
std::vector<std::vector<StoreTrust>> WindowsRootChecker::Check(
    const std::vector<std::vector<uint8_t>>& roots) const {
  std::vector<std::vector<StoreTrust>> out;
  out.reserve(roots.size());
  for (const std::vector<uint8_t>& root : roots) {
    StoreTrust trust{.Store = std::string(kReportedStore)};
    base::Result<RootStoreEntry> entry = Lookup(root);
    if (!entry) {
      trust.Err = entry.error();
    } else if (entry->found && !entry->usage) {
      // Purposes stays empty here, which stands for a root without restriction; a restricted one
      // lists its purposes.
      trust.Trusted = true;
    } else if (entry->found) {
      base::Result<std::vector<std::string>> purposes = PurposesFromUsageProperty(*entry->usage);
      if (!purposes) {
        trust.Err = purposes.error();
      } else if (purposes->empty()) {
        // An empty list must not reach the trusted branch, where it would read as no restriction
        // at all.
        trust.Err = base::Error(
            "the root is in the LocalMachine Root store but restricted to purposes other than TLS");
      } else {
        trust.Trusted = true;
        trust.Purposes = std::move(*purposes);
      }
    }
    out.push_back({std::move(trust)});
  }
  return out;
}

}  // namespace corvane::privateca
