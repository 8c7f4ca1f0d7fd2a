#include "acmeengine/keys.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "acmeengine/acceptance.h"
#include "base/openssl.h"

namespace corvane::acmeengine {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, base::OpenSSLDeleter<X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, base::OpenSSLDeleter<X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, base::OpenSSLDeleter<GENERAL_NAMES_free>>;
using ExtensionsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;
using BIOPtr = std::unique_ptr<BIO, base::OpenSSLDeleter<BIO_free>>;

void freeExtensions(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}

PKeyPtr generate(std::string_view keyType) {
  if (keyType == "ec256") return PKeyPtr(EVP_EC_gen("P-256"));
  if (keyType == "ec384") return PKeyPtr(EVP_EC_gen("P-384"));
  if (keyType == "rsa2048") return PKeyPtr(EVP_RSA_gen(2048));
  if (keyType == "rsa3072") return PKeyPtr(EVP_RSA_gen(3072));
  if (keyType == "rsa4096") return PKeyPtr(EVP_RSA_gen(4096));
  return nullptr;
}

// The PKCS#8 PEM of `key`, written through a secure-heap memory BIO and copied into a buffer
// that is wiped when destroyed.
base::Result<base::SecretBuffer> privatePEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("certificate key could not be encoded");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return base::Fail("certificate key could not be encoded");
  return base::SecretBuffer(std::string_view(data, static_cast<size_t>(size)));
}

base::Result<std::vector<uint8_t>> request(EVP_PKEY* key, const std::vector<std::string>& domains,
                                           std::string_view commonName) {
  const std::string_view failed = "certificate request could not be created";
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1) {
    return base::Fail(std::string(failed));
  }
  if (!commonName.empty()) {
    NamePtr name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
      return base::Fail(std::string(failed));
    }
  }
  if (!domains.empty()) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return base::Fail(std::string(failed));
    for (const std::string& domain : domains) {
      GENERAL_NAME* gn = GENERAL_NAME_new();
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      if (gn == nullptr || ia5 == nullptr ||
          ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
        GENERAL_NAME_free(gn);
        ASN1_IA5STRING_free(ia5);
        return base::Fail(std::string(failed));
      }
      GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
      if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
        GENERAL_NAME_free(gn);
        return base::Fail(std::string(failed));
      }
    }
    ExtensionsPtr extensions(sk_X509_EXTENSION_new_null(), freeExtensions);
    X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    if (!extensions || san == nullptr || sk_X509_EXTENSION_push(extensions.get(), san) == 0) {
      X509_EXTENSION_free(san);
      return base::Fail(std::string(failed));
    }
    if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1) {
      return base::Fail(std::string(failed));
    }
  }
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return base::Fail(std::string(failed));
  const int size = i2d_X509_REQ(req.get(), nullptr);
  if (size <= 0) return base::Fail(std::string(failed));
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509_REQ(req.get(), &out) != size) return base::Fail(std::string(failed));
  return der;
}

}  // namespace

base::Result<generatedKey> newKeyAndRequest(std::string_view keyType,
                                            const std::vector<std::string>& domains,
                                            std::string_view commonName) {
  PKeyPtr key = generate(keyType);
  if (!key) return base::Fail("certificate key could not be generated");
  generatedKey out;
  base::Result<base::SecretBuffer> pem = privatePEM(key.get());
  if (!pem) return base::Fail(std::move(pem.error()));
  out.pem = std::move(*pem);
  base::Result<std::vector<uint8_t>> csr = request(key.get(), domains, commonName);
  if (!csr) return base::Fail(std::move(csr.error()));
  out.csr = std::move(*csr);
  return out;
}

bool validExternalRequest(std::span<const uint8_t> csr, const std::vector<std::string>& domains,
                          std::string_view keyType, size_t ipAddresses) {
  const unsigned char* p = csr.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size())));
  if (!req || p != csr.data() + csr.size()) return false;
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (key == nullptr || X509_REQ_verify(req.get(), key) != 1) return false;
  std::vector<std::string> names;
  size_t ips = 0;
  if (STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req.get())) {
    auto* general = static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    GeneralNamesPtr owned(general);
    for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); i++) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(general, i);
      // Only DNS names and IP addresses may be requested; any other kind makes the set differ.
      if (gn->type == GEN_IPADD) {
        ips++;
        continue;
      }
      if (gn->type != GEN_DNS) return false;
      const ASN1_IA5STRING* s = gn->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  return sameNames(names, domains) && ips == ipAddresses && keyTypeMatches(key, keyType);
}

}  // namespace corvane::acmeengine
