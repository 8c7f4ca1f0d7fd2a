/*
 * Packs a private key with its certificates into a password-protected PKCS#12 file, and
 * certificates alone into a PKCS#7 bundle. The first goes through OpenSSL: certificates become
 * bags in an encrypted safe, the key gets an encrypted bag in a safe of its own, and a MAC over
 * both comes last. The second is assembled by hand with the der helpers. A failure on the OpenSSL
 * path ends in one generic error, and the smart pointers free whatever was built so far.
 */
#include "deploy/bundles.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

#include "base/openssl.h"
#include "certificates/parse.h"
#include "deploy/der_writer.h"

namespace corvane::deploy {
namespace {

using PKCS12Ptr = std::unique_ptr<PKCS12, base::OpenSSLDeleter<PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, base::OpenSSLDeleter<PKCS8_PRIV_KEY_INFO_free>>;
// The stack's pop_free also wants the function that frees an element, so this wrapper supplies it
// and leaves a deleter with one argument.
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
void FreeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), base::OpenSSLDeleter<FreeBags>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), base::OpenSSLDeleter<FreeSafes>>;
using BagPtr = std::unique_ptr<PKCS12_SAFEBAG, base::OpenSSLDeleter<PKCS12_SAFEBAG_free>>;
using PKCS7Ptr = std::unique_ptr<PKCS7, base::OpenSSLDeleter<PKCS7_free>>;

// Empties the thread's OpenSSL error queue, so that a later call is not blamed for an entry left
// here.
base::Error Failed() {
  ERR_clear_error();
  return base::Error("PKCS#12 encoding failed");
}

}  // namespace

base::Result<base::SecretBuffer> packPKCS12(EVP_PKEY* key,
                                            std::span<const certificates::Certificate> certs,
                                            std::span<const uint8_t> password,
                                            std::string_view friendlyName) {
  if (friendlyName.size() > static_cast<size_t>(INT_MAX)) return base::Fail(Failed());
  const std::string name(friendlyName);
  auto named = [&](PKCS12_SAFEBAG* bag) {
    return name.empty() ||
           PKCS12_add_friendlyname_utf8(bag, name.c_str(), static_cast<int>(name.size())) == 1;
  };
  if (key == nullptr || certs.empty() || password.size() > static_cast<size_t>(INT_MAX)) {
    return base::Fail(Failed());
  }
  // OpenSSL takes the password as text of a given length; a copy with a terminator stays in
  // wiping memory.
  base::SecretBuffer pass(password);
  pass.Append(std::string_view("\0", 1));
  // Read after the append, as growing a buffer may move it. The length below leaves the terminator
  // out: an 8-byte password gives 9 bytes here and a pwlen of 8.
  const char* pw = reinterpret_cast<const char*>(pass.data());
  const int pwlen = static_cast<int>(password.size());

  // The leaf's SHA-1 digest ties the key to its certificate, as importers expect.
  unsigned char key_id[EVP_MAX_MD_SIZE];
  unsigned int key_id_len = 0;
  if (X509_digest(certs[0].get(), EVP_sha1(), key_id, &key_id_len) != 1)
    return base::Fail(Failed());

  BagsPtr cert_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!cert_bags) return base::Fail(Failed());
  for (size_t i = 0; i < certs.size(); ++i) {
    BagPtr bag(PKCS12_SAFEBAG_create_cert(certs[i].get()));
    if (!bag) return base::Fail(Failed());
    // Only the leaf carries the key id; the key bag below gets the same one, so a reader can pair
    // the two.
    if (i == 0 && (PKCS12_add_localkeyid(bag.get(), key_id, static_cast<int>(key_id_len)) != 1 ||
                   !named(bag.get()))) {
      return base::Fail(Failed());
    }
    // The stack stores the bare pointer, so ownership passes only once the push succeeds.
    // Releasing earlier would leak the bag on failure; not releasing would free it twice. The
    // safes and the key bag follow the same order.
    if (sk_PKCS12_SAFEBAG_push(cert_bags.get(), bag.get()) <= 0) return base::Fail(Failed());
    bag.release();
  }
  SafesPtr safes(sk_PKCS7_new_null());
  if (!safes) return base::Fail(Failed());
  // A cipher NID in place of a PBE algorithm selects PBES2, and the null salt makes OpenSSL draw a
  // random one of the given size.
  PKCS7Ptr cert_safe(PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pw, pwlen, nullptr, kPKCS12SaltBytes,
                                              kPKCS12Iterations, cert_bags.get(), nullptr,
                                              nullptr));
  if (!cert_safe || sk_PKCS7_push(safes.get(), cert_safe.get()) <= 0) return base::Fail(Failed());
  cert_safe.release();

  P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return base::Fail(Failed());
  BagPtr key_bag(PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(NID_aes_256_cbc, pw, pwlen, nullptr,
                                                        kPKCS12SaltBytes, kPKCS12Iterations,
                                                        p8.get(), nullptr, nullptr));
  if (!key_bag || PKCS12_add_localkeyid(key_bag.get(), key_id, static_cast<int>(key_id_len)) != 1 ||
      !named(key_bag.get())) {
    return base::Fail(Failed());
  }
  BagsPtr key_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!key_bags || sk_PKCS12_SAFEBAG_push(key_bags.get(), key_bag.get()) <= 0) {
    return base::Fail(Failed());
  }
  key_bag.release();
  // The key bag is already encrypted, so its safe is plain data.
  PKCS7Ptr key_safe(PKCS12_pack_p7data(key_bags.get()));
  if (!key_safe || sk_PKCS7_push(safes.get(), key_safe.get()) <= 0) return base::Fail(Failed());
  key_safe.release();

  PKCS12Ptr p12(PKCS12_add_safes_ex(safes.get(), 0, nullptr, nullptr));
  if (!p12 || PKCS12_set_mac(p12.get(), pw, pwlen, nullptr, kPKCS12SaltBytes, kPKCS12Iterations,
                             EVP_sha256()) != 1) {
    return base::Fail(Failed());
  }
  // The first call only measures; the second moves p past the bytes it writes.
  const int size = i2d_PKCS12(p12.get(), nullptr);
  if (size <= 0) return base::Fail(Failed());
  base::SecretBuffer out(static_cast<size_t>(size));
  unsigned char* p = out.data();
  if (i2d_PKCS12(p12.get(), &p) != size) return base::Fail(Failed());
  return out;
}

std::vector<uint8_t> packPKCS7(std::span<const certificates::Certificate> certs) {
  std::vector<uint8_t> all;
  for (const auto& c : certs) all.insert(all.end(), c.DER().begin(), c.DER().end());
  const std::vector<uint8_t> empty_set = der::Element(der::kSet, std::span<const uint8_t>());
  // The two empty sets, 31 00 each, stand for the digest algorithms and the signers. The
  // temporaries behind the spans live until the full expression ends, and Element has copied them
  // by then.
  const std::vector<uint8_t> signed_data = der::Element(
      der::kSequence,
      {der::Integer(1), empty_set, der::Element(der::kSequence, {der::OID("1.2.840.113549.1.7.1")}),
       der::Element(der::kContext0, all), empty_set});
  return der::Element(der::kSequence, {der::OID("1.2.840.113549.1.7.2"),
                                       der::Element(der::kContext0, signed_data)});
}

}  // namespace corvane::deploy
