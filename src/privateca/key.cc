#include "privateca/key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

#include "base/openssl.h"
#include "certificates/pem.h"
#include "certificates/text.h"
#include "privateca/x509.h"

namespace corvane::privateca {
namespace {

template <auto Free>
using Deleter = base::OpenSSLDeleter<Free>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using PKCS8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

void FreeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<FreeExtensions>>;

constexpr std::string_view kRequestFailed = "certificate request could not be created";

// The OpenSSL reason of the most recent failure, for errors that pass the library's text on. The
// queue is emptied so that no stale entry misleads a later caller on this thread.
base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return base::Error(std::string(what) + ": " + reason);
}

int CurveNID(const EVP_PKEY* key) {
  char name[64];
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return NID_undef;
  return OBJ_txt2nid(name);
}

// The digest a key signs requests with by default; null when the key is of no supported kind.
const EVP_MD* DefaultDigest(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_EC:
      switch (CurveNID(key)) {
        case NID_X9_62_prime256v1:
          return EVP_sha256();
        case NID_secp384r1:
          return EVP_sha384();
        case NID_secp521r1:
          return EVP_sha512();
      }
      return nullptr;
  }
  return nullptr;
}

bool PushName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  if (value == nullptr) return false;
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!name) {
    ASN1_STRING_free(value);
    return false;
  }
  GENERAL_NAME_set0_value(name.get(), type, value);
  if (sk_GENERAL_NAME_push(names, name.get()) <= 0) return false;
  name.release();
  return true;
}

ASN1_STRING* DNSName(std::string_view name) {
  // An IA5String holds ASCII only; the configuration writes names in their IDNA ASCII form.
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return nullptr;
  }
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (text != nullptr && ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  return text;
}

ASN1_STRING* IPName(const config::IPAddress& address) {
  const bool v4 = address.Is4();
  const uint8_t* bytes = address.bytes.data() + (v4 ? 12 : 0);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  if (octets != nullptr && ASN1_OCTET_STRING_set(octets, bytes, v4 ? 4 : 16) != 1) {
    ASN1_OCTET_STRING_free(octets);
    return nullptr;
  }
  return octets;
}

base::Result<std::vector<uint8_t>> BuildRequest(EVP_PKEY* key, const std::vector<std::string>& dns,
                                                std::span<const config::IPAddress> ips,
                                                bool omitCommonName) {
  const EVP_MD* digest = DefaultDigest(key);
  RequestPtr request(X509_REQ_new());
  NamePtr subject(X509_NAME_new());
  if (digest == nullptr || !request || !subject ||
      X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1) {
    return base::Fail(std::string(kRequestFailed));
  }
  const std::string common_name = certificates::RequestCommonName(dns, omitCommonName);
  if (!common_name.empty() &&
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return base::Fail(std::string(kRequestFailed));
  }
  if (X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1) {
    return base::Fail(std::string(kRequestFailed));
  }
  if (!dns.empty() || !ips.empty()) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names) return base::Fail(std::string(kRequestFailed));
    for (const std::string& name : dns) {
      if (!PushName(names.get(), GEN_DNS, DNSName(name))) {
        return base::Fail(std::string(kRequestFailed));
      }
    }
    for (const config::IPAddress& address : ips) {
      if (!PushName(names.get(), GEN_IPADD, IPName(address))) {
        return base::Fail(std::string(kRequestFailed));
      }
    }
    STACK_OF(X509_EXTENSION)* raw = nullptr;
    // Alternative names are the only identity of a request without a subject, so they are then
    // marked critical, as for certificates.
    const int critical = common_name.empty() ? 1 : 0;
    if (X509V3_add1_i2d(&raw, NID_subject_alt_name, names.get(), critical, X509V3_ADD_DEFAULT) !=
        1) {
      FreeExtensions(raw);
      return base::Fail(std::string(kRequestFailed));
    }
    ExtensionsPtr extensions(raw);
    if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1) {
      return base::Fail(std::string(kRequestFailed));
    }
  }
  if (X509_REQ_sign(request.get(), key, digest) <= 0) {
    return base::Fail(std::string(kRequestFailed));
  }
  const int size = i2d_X509_REQ(request.get(), nullptr);
  if (size <= 0) return base::Fail(std::string(kRequestFailed));
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509_REQ(request.get(), &out) != size) return base::Fail(std::string(kRequestFailed));
  return der;
}

bool RSAKeyType(std::string_view keyType) {
  return keyType == "rsa2048" || keyType == "rsa3072" || keyType == "rsa4096";
}

}  // namespace

PrivateKey::PrivateKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

base::Result<PrivateKey> GenerateKey(std::string_view keyType) {
  EVP_PKEY* key = nullptr;
  if (keyType == "ec256") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (keyType == "ec384") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else if (RSAKeyType(keyType)) {
    const size_t bits = keyType == "rsa2048" ? 2048 : keyType == "rsa3072" ? 3072 : 4096;
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  } else {
    return base::Fail("unsupported key type");
  }
  if (key == nullptr) return base::Fail(OpenSSLError("key generation failed"));
  return PrivateKey(key);
}

base::Result<base::SecretBuffer> EncodeKey(const PrivateKey& key) {
  if (!key) return base::Fail("no private key to encode");
  PKCS8Ptr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return base::Fail(OpenSSLError("PKCS #8 encoding failed"));
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (size <= 0) return base::Fail(OpenSSLError("PKCS #8 encoding failed"));
  base::SecretBuffer der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != size) {
    return base::Fail(OpenSSLError("PKCS #8 encoding failed"));
  }
  return internal::SecretPEM("PRIVATE KEY", der.span());
}

base::Result<PrivateKey> DecodeKey(std::string_view pem) {
  std::optional<certificates::DecodedPEM> block = certificates::ReadPEMBlock(pem);
  if (!block) return base::Fail("invalid private key");
  const unsigned char* p = block->data.data();
  const long length = static_cast<long>(block->data.size());
  PKCS8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
  EVP_PKEY* key = info && p == block->data.data() + length ? EVP_PKCS82PKEY(info.get()) : nullptr;
  ERR_clear_error();
  if (key == nullptr) return base::Fail("invalid private key");
  return PrivateKey(key);
}

bool KeyMatches(const EVP_PKEY* key, std::string_view keyType) {
  if (key == nullptr) return false;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      const int curve = CurveNID(key);
      return (keyType == "ec256" && curve == NID_X9_62_prime256v1) ||
             (keyType == "ec384" && curve == NID_secp384r1);
    }
    case EVP_PKEY_RSA:
      return RSAKeyType(keyType) && keyType == "rsa" + std::to_string(EVP_PKEY_get_bits(key));
  }
  return false;
}

base::Result<std::vector<uint8_t>> CSR(const PrivateKey& key, const std::vector<std::string>& dns,
                                       std::span<const config::IPAddress> ips,
                                       bool omitCommonName) {
  if (!key) return base::Fail(std::string(kRequestFailed));
  base::Result<std::vector<uint8_t>> der = BuildRequest(key.get(), dns, ips, omitCommonName);
  ERR_clear_error();
  return der;
}

std::string CSRPEM(std::span<const uint8_t> der) {
  return internal::PEM("CERTIFICATE REQUEST", der);
}

std::vector<std::string> SANs(std::span<const std::string> dns,
                              std::span<const config::IPAddress> ips) {
  std::vector<std::string> out(dns.begin(), dns.end());
  for (const config::IPAddress& address : ips) out.push_back(address.String());
  return out;
}

}  // namespace corvane::privateca
