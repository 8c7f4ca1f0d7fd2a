#include "certificates/validate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>

#include "certificates/fields.h"
#include "certificates/ossl.h"
#include "certificates/parse.h"

namespace corvane::certificates {
namespace {

// Encrypted keys are never expected here; refusing the passphrase also keeps OpenSSL from
// prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Whether `key` holds a private key whose public half is the certificate's public key. The key is
// read the way a TLS server reads its key file: the first private key block of the PEM text, in
// PKCS#1, PKCS#8 or SEC 1 form; other blocks before it are skipped.
internal::EVPKeyPtr ReadKey(std::string_view key) {
  if (key.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  internal::BIOPtr bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  if (bio == nullptr) return nullptr;
  internal::EVPKeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  return pkey;
}

bool KeyMatches(const Certificate& leaf, const EVP_PKEY* key) {
  const EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  const bool match = key != nullptr && pub != nullptr && EVP_PKEY_eq(key, pub) == 1;
  ERR_clear_error();
  return match;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The two name lists hold the same names, ignoring case and order. Both directions are checked,
// so that a repeated requested name cannot make room for an unrequested one.
bool SameNames(const std::vector<std::string>& issued, const std::vector<std::string>& requested) {
  if (issued.size() != requested.size()) return false;
  std::set<std::string> issued_set;
  std::set<std::string> requested_set;
  for (const auto& n : issued) issued_set.insert(Lower(n));
  for (const auto& n : requested) requested_set.insert(Lower(n));
  return issued_set == requested_set;
}

// The standard check that `parent` issued `child`: the parent must be a CA whose key usage, when
// present, allows certificate signing, and its key must verify the child's signature.
bool SignedBy(const Certificate& child, const Certificate& parent) {
  if (!internal::IsCA(parent.get())) return false;
  if ((X509_get_extension_flags(parent.get()) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(parent.get()) & KU_KEY_CERT_SIGN) == 0) {
    return false;
  }
  EVP_PKEY* pub = X509_get0_pubkey(parent.get());
  const bool ok = pub != nullptr && X509_verify(child.get(), pub) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

base::Result<Facts> Validate(std::string_view chain, std::string_view key,
                             const std::vector<std::string>& domains, base::Time now) {
  auto certs = Parse(chain);
  if (!certs) return base::Fail(certs.error());
  return Validate(*certs, ReadKey(key).get(), domains, now);
}

base::Result<Facts> Validate(std::span<const Certificate> certs, const EVP_PKEY* key,
                             const std::vector<std::string>& domains, base::Time now) {
  if (certs.empty()) return base::Fail("no certificate");
  const Certificate& leaf = certs.front();
  if (!KeyMatches(leaf, key)) return base::Fail("certificate and private key mismatch");
  if (now < leaf.NotBefore().Add(-kNotBeforeTolerance) || !(now < leaf.NotAfter())) {
    return base::Fail("certificate is outside validity interval");
  }
  if (internal::IsCA(leaf.get())) return base::Fail("CA certificate cannot be deployed as leaf");
  const internal::AltNames names = internal::SubjectAltNames(leaf.get());
  if (names.ip_email_or_uri) {
    return base::Fail("issued certificate contains unrequested identifiers");
  }
  if (!SameNames(names.dns, domains)) return base::Fail("issued SAN set differs from policy");
  for (size_t i = 0; i + 1 < certs.size(); i++) {
    if (!SignedBy(certs[i], certs[i + 1])) {
      return base::Fail("invalid certificate chain signature");
    }
  }
  return From(leaf);
}

}  // namespace corvane::certificates
