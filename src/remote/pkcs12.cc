// The legacy PKCS#12 profile appliances import. PKCS12_create cannot set every parameter, so the
// archive is assembled from its parts: a key bag shrouded with pbeWithSHAAnd3-KeyTripleDES-CBC, a
// certificate bag in a safe encrypted with the same algorithm, each with 2048 iterations and an
// 8-byte salt, and an HMAC-SHA-1 MAC of 1 iteration with an 8-byte salt.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "base/openssl.h"
#include "certificates/pem.h"
#include "platform/random.h"
#include "remote/certificate.h"
#include "remote/redactor.h"

namespace corvane::remote {
namespace {

constexpr int kIterations = 2048;
constexpr int kSaltLength = 8;
constexpr int kMacIterations = 1;
constexpr int kPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;

using PKeyPtr = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, base::OpenSSLDeleter<PKCS8_PRIV_KEY_INFO_free>>;
using P12Ptr = std::unique_ptr<PKCS12, base::OpenSSLDeleter<PKCS12_free>>;
using X509Ptr = std::unique_ptr<X509, base::OpenSSLDeleter<X509_free>>;

void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
void FreeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), base::OpenSSLDeleter<FreeBags>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), base::OpenSSLDeleter<FreeSafes>>;

// PKCS#8, then SEC 1 (EC), then PKCS#1 (RSA).
PKeyPtr ParseKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  if (P8Ptr p8{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))}) {
    if (PKeyPtr key{EVP_PKCS82PKEY(p8.get())}) return key;
  }
  for (int type : {EVP_PKEY_EC, EVP_PKEY_RSA}) {
    p = der.data();
    if (PKeyPtr key{d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()))}) return key;
  }
  return nullptr;
}

base::Result<base::SecretBuffer> Build(EVP_PKEY* key, X509* leaf, const char* pass) {
  auto fail = [] { return base::Fail("the PKCS#12 archive could not be built"); };
  // Both bags carry the same local key ID (the certificate's SHA-1), which pairs them.
  unsigned char keyid[EVP_MAX_MD_SIZE];
  unsigned int keyid_len = 0;
  if (X509_digest(leaf, EVP_sha1(), keyid, &keyid_len) != 1) return fail();

  BagsPtr cert_bags{sk_PKCS12_SAFEBAG_new_null()};
  BagsPtr key_bags{sk_PKCS12_SAFEBAG_new_null()};
  SafesPtr safes{sk_PKCS7_new_null()};
  if (!cert_bags || !key_bags || !safes) return fail();

  PKCS12_SAFEBAG* cert_bag = PKCS12_SAFEBAG_create_cert(leaf);
  if (cert_bag == nullptr) return fail();
  if (!sk_PKCS12_SAFEBAG_push(cert_bags.get(), cert_bag)) {
    PKCS12_SAFEBAG_free(cert_bag);
    return fail();
  }
  if (PKCS12_add_localkeyid(cert_bag, keyid, static_cast<int>(keyid_len)) != 1) return fail();

  P8Ptr p8{EVP_PKEY2PKCS8(key)};
  if (!p8) return fail();
  PKCS12_SAFEBAG* key_bag = PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(
      kPBE, pass, -1, nullptr, kSaltLength, kIterations, p8.get(), nullptr, nullptr);
  if (key_bag == nullptr) return fail();
  if (!sk_PKCS12_SAFEBAG_push(key_bags.get(), key_bag)) {
    PKCS12_SAFEBAG_free(key_bag);
    return fail();
  }
  if (PKCS12_add_localkeyid(key_bag, keyid, static_cast<int>(keyid_len)) != 1) return fail();

  PKCS7* cert_safe =
      PKCS12_pack_p7encdata(kPBE, pass, -1, nullptr, kSaltLength, kIterations, cert_bags.get());
  if (cert_safe == nullptr) return fail();
  if (!sk_PKCS7_push(safes.get(), cert_safe)) {
    PKCS7_free(cert_safe);
    return fail();
  }
  PKCS7* key_safe = PKCS12_pack_p7data(key_bags.get());
  if (key_safe == nullptr) return fail();
  if (!sk_PKCS7_push(safes.get(), key_safe)) {
    PKCS7_free(key_safe);
    return fail();
  }
  P12Ptr p12{PKCS12_add_safes(safes.get(), 0)};
  if (!p12) return fail();
  if (PKCS12_set_mac(p12.get(), pass, -1, nullptr, kSaltLength, kMacIterations, EVP_sha1()) != 1)
    return fail();
  int n = i2d_PKCS12(p12.get(), nullptr);
  if (n <= 0) return fail();
  base::SecretBuffer out(static_cast<size_t>(n));
  unsigned char* w = out.data();
  if (i2d_PKCS12(p12.get(), &w) != n) return fail();
  return out;
}

}  // namespace

base::Result<PKCS12Archive> Certificate::PKCS12(Redactor* redactor) const {
  auto block = certificates::ReadPEMBlock(PrivateKeyPEM.view());
  if (!block) return base::Fail("the private key is not PEM");
  PKeyPtr key = ParseKey(block->data.span());
  block->data.Clear();
  if (!key) return base::Fail("the private key format is not supported");

  PKCS12Archive out;
  {
    base::SecretBuffer random(24);
    if (!platform::RandomBytes(random.span())) {
      return base::Fail("a random passphrase could not be generated");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.passphrase.Reserve(49);  // room for the terminating NUL OpenSSL reads
    for (uint8_t b : random.span()) {
      const char pair[2] = {kHex[b >> 4], kHex[b & 15]};
      out.passphrase.Append(std::string_view(pair, 2));
    }
    random.Clear();
  }
  if (redactor != nullptr) redactor->Add(out.passphrase.span());

  const auto der = Leaf.DER();
  const unsigned char* p = der.data();
  X509Ptr leaf{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
  if (!leaf) return base::Fail("the PKCS#12 archive could not be built");
  out.passphrase.Append(std::string_view("", 1));
  auto archive = Build(key.get(), leaf.get(), reinterpret_cast<const char*>(out.passphrase.data()));
  out.passphrase.Resize(48);
  if (!archive) return base::Fail(archive.error());
  out.archive = std::move(*archive);
  return out;
}

}  // namespace corvane::remote
