/*
 * Makes a new key with its signed request, and checks a request that was made elsewhere. Making
 * one stops at the first error, so a caller gets both the key and the request or neither. Checking
 * one goes from the DER parse to the signature, then gathers the alternative names and compares
 * them last, together with the address count and key type.
 */
#include "acmeengine/keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

#include "acmeengine/acceptance.h"
#include "base/openssl.h"
#include "privateca/key.h"

namespace corvane::acmeengine {

namespace {

using ReqPtr = std::unique_ptr<X509_REQ, base::OpenSSLDeleter<X509_REQ_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, base::OpenSSLDeleter<GENERAL_NAMES_free>>;

}  // namespace

base::Result<generatedKey> newKeyAndRequest(std::string_view keyType,
                                            const std::vector<std::string>& dns,
                                            std::span<const config::IPAddress> ips,
                                            bool omitCommonName) {
  base::Result<privateca::PrivateKey> key = privateca::GenerateKey(keyType);
  if (!key) return base::Fail(std::move(key.error()));
  base::Result<base::SecretBuffer> pem = privateca::EncodeKey(*key);
  if (!pem) return base::Fail(std::move(pem.error()));
  base::Result<std::vector<uint8_t>> csr = privateca::CSR(*key, dns, ips, omitCommonName);
  if (!csr) return base::Fail(std::move(csr.error()));
  return generatedKey{.pem = std::move(*pem), .csr = std::move(*csr)};
}

bool validExternalRequest(std::span<const uint8_t> csr, const std::vector<std::string>& domains,
                          std::string_view keyType, size_t ipAddresses) {
  const unsigned char* p = csr.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size())));
  // d2i_X509_REQ moves p past what it parsed, so bytes left after the request also fail here.
  if (!req || p != csr.data() + csr.size()) return false;
  // Borrowed from req, which must outlive the key type check at the end.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (key == nullptr || X509_REQ_verify(req.get(), key) != 1) return false;
  std::vector<std::string> names;
  size_t ips = 0;
  if (STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req.get())) {
    // Null when the extension is absent, repeated or undecodable; the loop is then skipped and
    // names stays empty.
    auto* general = static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    GeneralNamesPtr owned(general);
    for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); i++) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(general, i);
      // Only DNS names and IP addresses may be requested; any other kind makes the set differ.
      if (gn->type == GEN_IPADD) {
        // Addresses are counted, not compared: two DNS names and one address need ipAddresses ==
        // 1.
        ips++;
        continue;
      }
      if (gn->type != GEN_DNS) return false;
      const ASN1_IA5STRING* s = gn->d.dNSName;
      // The explicit length keeps an embedded NUL in the name instead of cutting it short there.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  return sameNames(names, domains) && ips == ipAddresses && keyTypeMatches(key, keyType);
}

}  // namespace corvane::acmeengine
