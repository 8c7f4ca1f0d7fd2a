/*
 * Turns private keys into password-encrypted PKCS#8 PEM blocks and back, with helpers for plain
 * PKCS#8 DER, unencrypted PEM and key comparison. Encryption encodes the key as DER, pads it, runs
 * AES-256-CBC under a PBKDF2-derived key and wraps the result in hand-built DER and then PEM.
 * Decryption walks the same nesting from the outside in and finishes its structure and range
 * checks before it derives anything. The reader accepts just the algorithms and key length the
 * writer emits, so the two sides have to change together.
 */
#include "deploy/key_pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "base/openssl.h"

#include "certificates/der.h"
#include "certificates/pem.h"
#include "deploy/der_writer.h"
#include "platform/random.h"

namespace corvane::deploy {
namespace {

namespace rd = certificates::der;

constexpr std::string_view kBlockType = "ENCRYPTED PRIVATE KEY";
constexpr std::string_view kOIDPBES2 = "1.2.840.113549.1.5.13";
constexpr std::string_view kOIDPBKDF2 = "1.2.840.113549.1.5.12";
constexpr std::string_view kOIDHMACSHA256 = "1.2.840.113549.2.9";
constexpr std::string_view kOIDAES256CBC = "2.16.840.1.101.3.4.1.42";
// The AES-256 key size. It is also written into the PBKDF2 parameters, and the reader refuses any
// other value there.
constexpr size_t kKeyBytes = 32;
// The size the writer uses and the minimum the reader accepts; a longer salt is still read.
constexpr size_t kSaltBytes = 16;
constexpr size_t kBlockBytes = 16;

// The three messages separate the stages: kInvalid for a malformed envelope, IV or ciphertext
// length, kUnsupported for PBES2 parameters outside the accepted set, kIncorrect for whatever
// shows up only after decryption.
constexpr std::string_view kInvalid = "invalid encrypted private key";
constexpr std::string_view kUnsupported = "unsupported encrypted private key";
constexpr std::string_view kIncorrect = "private key password is incorrect";

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, base::OpenSSLDeleter<EVP_CIPHER_CTX_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, base::OpenSSLDeleter<PKCS8_PRIV_KEY_INFO_free>>;
using BIOPtr = std::unique_ptr<BIO, base::OpenSSLDeleter<BIO_free_all>>;

// Refuses to supply a passphrase, so reading an encrypted PEM fails. With no callback at all,
// OpenSSL would prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Encodes the dotted form and compares complete elements, tag and length included, so the input
// never has to be decoded into numbers.
bool IsOID(const rd::Element& e, std::string_view dotted) {
  if (!e.Is(rd::kObjectIdentifier)) return false;
  const std::vector<uint8_t> want = der::OID(dotted);
  return std::equal(e.whole.begin(), e.whole.end(), want.begin(), want.end());
}

// An AlgorithmIdentifier: its OID element and the raw parameters (empty when absent).
struct Algorithm {
  rd::Element oid;
  // A view into the bytes that were parsed, so the buffer behind them must outlive this struct.
  std::span<const uint8_t> parameters;
};

// Reads a SEQUENCE { OID, ANY OPTIONAL } that fills `in` exactly.
std::optional<Algorithm> ReadAlgorithm(std::span<const uint8_t> in) {
  auto seq = rd::ReadElement(in);
  // ReadElement moves the span past what it read, so a span that is not empty here means trailing
  // bytes, which are refused.
  if (!seq || !seq->Is(rd::kSequence) || !in.empty()) return std::nullopt;
  std::span<const uint8_t> body = seq->content;
  auto oid = rd::ReadElement(body);
  if (!oid || !oid->Is(rd::kObjectIdentifier)) return std::nullopt;
  Algorithm a{*oid, {}};
  if (!body.empty()) {
    std::span<const uint8_t> rest = body;
    auto params = rd::ReadElement(rest);
    // At most one parameter element may follow the OID.
    if (!params || !rest.empty()) return std::nullopt;
    a.parameters = params->whole;
  }
  return a;
}

// A non-negative DER INTEGER up to 63 bits.
std::optional<int64_t> ReadInteger(const rd::Element& e) {
  if (!e.Is(rd::kInteger) || !rd::MinimalInteger(e.content)) return std::nullopt;
  // A set top bit in the first byte means a negative number. That is why 128 is encoded as 00 80,
  // and why eight bytes with the top bit clear stay within int64_t.
  if ((e.content[0] & 0x80) != 0 || e.content.size() > 8) return std::nullopt;
  uint64_t v = 0;
  // Big-endian accumulation: the bytes 01 00 give 1, then 1 * 256 + 0 = 256.
  for (uint8_t b : e.content) v = (v << 8) | b;
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

struct KDFParams {
  std::span<const uint8_t> salt;
  int64_t iterations = 0;
};

// Reads PBKDF2-params with key length and PRF present, and checks every accepted range. Nothing is
// derived here, so an absurd iteration count costs nothing.
std::optional<KDFParams> ReadPBKDF2(std::span<const uint8_t> in) {
  auto seq = rd::ReadElement(in);
  if (!seq || !seq->Is(rd::kSequence) || !in.empty()) return std::nullopt;
  std::span<const uint8_t> body = seq->content;
  auto salt = rd::ReadElement(body);
  // Each read depends on the one before it, so an element missing anywhere leaves prf empty and
  // the single test below covers all four.
  auto iterations = salt ? rd::ReadElement(body) : std::nullopt;
  auto key_length = iterations ? rd::ReadElement(body) : std::nullopt;
  auto prf = key_length ? rd::ReadElement(body) : std::nullopt;
  if (!prf || !body.empty()) return std::nullopt;
  if (!salt->Is(rd::kOctetString) || salt->content.size() < kSaltBytes) return std::nullopt;
  const auto count = ReadInteger(*iterations);
  // Derive casts this count to int, so kMaxKeyIterations must stay within int range.
  if (!count || *count < kMinKeyIterations || *count > kMaxKeyIterations) return std::nullopt;
  const auto length = ReadInteger(*key_length);
  if (!length || *length != static_cast<int64_t>(kKeyBytes)) return std::nullopt;
  const auto prf_algorithm = ReadAlgorithm(prf->whole);
  if (!prf_algorithm || !IsOID(prf_algorithm->oid, kOIDHMACSHA256)) return std::nullopt;
  return KDFParams{salt->content, *count};
}

// Fills key with kKeyBytes bytes of PBKDF2-HMAC-SHA256 output. On failure key has already been
// resized, so callers must go by the status and not by its size.
base::Status Derive(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                    int64_t iterations, base::SecretBuffer& key) {
  key.Resize(kKeyBytes);
  // OpenSSL takes both lengths as int, so larger sizes are refused before the casts.
  if (password.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX) ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(kKeyBytes), key.data()) != 1) {
    ERR_clear_error();
    return base::Fail("private key derivation failed");
  }
  return base::Ok();
}

// AES-256-CBC over whole blocks, without OpenSSL's padding (the caller pads and unpads).
base::Status CBC(bool encrypt, const base::SecretBuffer& key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> in, base::SecretBuffer& out) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Leaves one spare block because EVP_CipherUpdate may need more room than its input. For 48
  // bytes in, 64 are reserved, and the buffer is cut back to the 48 written at the end.
  out.Resize(in.size() + kBlockBytes);
  int n = 0;
  int final_n = 0;
  // The steps run in order and stop at the first failure. Padding is switched off after the init
  // call, since it is a setting of the initialized context, and with it off the final step fails
  // on a partial block.
  const bool ok = ctx != nullptr &&
                  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                    encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(),
                                   static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + n, &final_n) == 1;
  ERR_clear_error();
  if (!ok) return base::Fail("private key cipher failed");
  out.Resize(static_cast<size_t>(n + final_n));
  return base::Ok();
}

void AppendBytes(base::SecretBuffer& out, const std::vector<uint8_t>& bytes) { out.Append(bytes); }

}  // namespace

void PrivateKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Encodes the key as unencrypted PKCS#8 in a SecretBuffer. A null key takes the same error path as
// one OpenSSL cannot convert.
base::Result<base::SecretBuffer> privateKeyInfoDER(EVP_PKEY* key) {
  P8Ptr p8(key == nullptr ? nullptr : EVP_PKEY2PKCS8(key));
  if (p8 == nullptr) {
    ERR_clear_error();
    return base::Fail("private key cannot be encoded");
  }
  // With a null output pointer this call only reports the length needed.
  const int size = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (size <= 0) {
    ERR_clear_error();
    return base::Fail("private key cannot be encoded");
  }
  base::SecretBuffer der(static_cast<size_t>(size));
  // The encoder advances the pointer it is given, so it gets a copy and not the buffer's own.
  unsigned char* p = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != size) {
    ERR_clear_error();
    return base::Fail("private key cannot be encoded");
  }
  return der;
}

std::vector<uint8_t> asn1Parameters(std::initializer_list<std::span<const uint8_t>> fields) {
  return der::Element(der::kSequence, fields);
}

// Salt and IV are drawn anew on each call, so the same key and password give a different PEM every
// time. An empty password is an error here, and decryption refuses one too.
base::Result<base::SecretBuffer> encryptPrivateKeyPEM(EVP_PKEY* key,
                                                      std::span<const uint8_t> password) {
  if (password.empty()) return base::Fail("a private-key encryption password is required");
  auto plain = privateKeyInfoDER(key);
  if (!plain) return base::Fail(plain.error());
  std::array<uint8_t, kSaltBytes> salt{};
  std::array<uint8_t, kBlockBytes> iv{};
  if (auto ok = platform::RandomBytes(salt); !ok) return base::Fail(ok.error());
  if (auto ok = platform::RandomBytes(iv); !ok) return base::Fail(ok.error());
  base::SecretBuffer derived;
  if (auto ok = Derive(password, salt, kKeyIterations, derived); !ok) return base::Fail(ok.error());

  // Between 1 and 16 bytes are added, each holding the count: 121 bytes get 7 and become 128,
  // while 128 bytes get a full 16 and become 144. There is always at least one, so the reader can
  // rely on the last byte.
  const size_t pad = kBlockBytes - plain->size() % kBlockBytes;
  plain->Resize(plain->size() + pad);
  std::fill(plain->data() + plain->size() - pad, plain->data() + plain->size(),
            static_cast<uint8_t>(pad));
  base::SecretBuffer cipher;
  if (auto ok = CBC(true, derived, iv, plain->span(), cipher); !ok) return base::Fail(ok.error());

  // The nested parameters are built from the innermost outwards, since each DER header needs the
  // length of its content.
  const auto prf = asn1Parameters({der::OID(kOIDHMACSHA256), der::Element(der::kNull, {})});
  // The order of salt, iterations, key length and PRF is the order in which ReadPBKDF2 reads them.
  const auto kdf_params =
      asn1Parameters({der::Element(der::kOctetString, salt), der::Integer(kKeyIterations),
                      der::Integer(kKeyBytes), prf});
  const auto kdf = asn1Parameters({der::OID(kOIDPBKDF2), kdf_params});
  const auto scheme = asn1Parameters({der::OID(kOIDAES256CBC), der::Element(der::kOctetString, iv)});
  const auto pbes2 = asn1Parameters({der::OID(kOIDPBES2), asn1Parameters({kdf, scheme})});
  // Only the header is built here; the ciphertext is appended from its own buffer. For 128 bytes
  // the header is 04 81 80, three bytes long.
  const auto cipher_header = der::Header(der::kOctetString, cipher.size());

  base::SecretBuffer info;
  // The length must be the exact sum of the three pieces appended next, or the outer SEQUENCE
  // would not match its content.
  AppendBytes(info, der::Header(der::kSequence, pbes2.size() + cipher_header.size() + cipher.size()));
  AppendBytes(info, pbes2);
  AppendBytes(info, cipher_header);
  info.Append(cipher.span());
  return certificates::SecretPEM(kBlockType, info.span());
}

// Reverses encryptPrivateKeyPEM. The parsed elements are views into block, which therefore has to
// live until the cipher has run.
base::Result<PrivateKey> decryptPrivateKeyPEM(std::string_view encoded,
                                              std::span<const uint8_t> password) {
  auto block = certificates::ReadPEMBlock(encoded);
  if (!block || block->type != kBlockType || block->unread != 0 || password.empty()) {
    return base::Fail(std::string(kInvalid));
  }
  std::span<const uint8_t> in = block->data.span();
  auto info = rd::ReadElement(in);
  if (!info || !info->Is(rd::kSequence) || !in.empty()) return base::Fail(std::string(kInvalid));
  std::span<const uint8_t> body = info->content;
  auto algorithm_element = rd::ReadElement(body);
  auto data = algorithm_element ? rd::ReadElement(body) : std::nullopt;
  if (!data || !data->Is(rd::kOctetString) || !body.empty()) {
    return base::Fail(std::string(kInvalid));
  }
  auto algorithm = ReadAlgorithm(algorithm_element->whole);
  if (!algorithm || !IsOID(algorithm->oid, kOIDPBES2)) return base::Fail(std::string(kInvalid));

  // The envelope has been identified as PBES2 by now, so a mismatch in its parameters is reported
  // as unsupported and no longer as invalid.
  std::span<const uint8_t> params = algorithm->parameters;
  auto pbes2 = rd::ReadElement(params);
  if (!pbes2 || !pbes2->Is(rd::kSequence) || !params.empty()) {
    return base::Fail(std::string(kUnsupported));
  }
  std::span<const uint8_t> pbes2_body = pbes2->content;
  auto kdf_element = rd::ReadElement(pbes2_body);
  auto scheme_element = kdf_element ? rd::ReadElement(pbes2_body) : std::nullopt;
  if (!scheme_element || !pbes2_body.empty()) return base::Fail(std::string(kUnsupported));
  auto kdf = ReadAlgorithm(kdf_element->whole);
  auto scheme = ReadAlgorithm(scheme_element->whole);
  if (!kdf || !scheme || !IsOID(kdf->oid, kOIDPBKDF2) || !IsOID(scheme->oid, kOIDAES256CBC)) {
    return base::Fail(std::string(kUnsupported));
  }
  auto kdf_params = ReadPBKDF2(kdf->parameters);
  if (!kdf_params) return base::Fail(std::string(kUnsupported));

  std::span<const uint8_t> iv_in = scheme->parameters;
  auto iv = rd::ReadElement(iv_in);
  // CBC needs a 16-byte IV and whole blocks: 128 bytes of ciphertext pass, 120 or none do not.
  // Testing this first avoids a costly derivation for input that cannot be decrypted.
  if (!iv || !iv->Is(rd::kOctetString) || !iv_in.empty() || iv->content.size() != kBlockBytes ||
      data->content.empty() || data->content.size() % kBlockBytes != 0) {
    return base::Fail(std::string(kInvalid));
  }

  base::SecretBuffer derived;
  if (auto ok = Derive(password, kdf_params->salt, kdf_params->iterations, derived); !ok) {
    return base::Fail(ok.error());
  }
  base::SecretBuffer plain;
  if (auto ok = CBC(false, derived, iv->content, data->content, plain); !ok) {
    return base::Fail(ok.error());
  }
  // The last byte gives the padding length. If it is 7 in a 128-byte result, the last seven bytes
  // must all be 7 and the key takes up the first 121.
  const size_t pad = plain.empty() ? 0 : plain.data()[plain.size() - 1];
  if (pad < 1 || pad > kBlockBytes || pad > plain.size()) return base::Fail(std::string(kIncorrect));
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (plain.data()[i] != pad) return base::Fail(std::string(kIncorrect));
  }
  const unsigned char* p = plain.data();
  const long length = static_cast<long>(plain.size() - pad);
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
  // A wrong password can produce valid padding by chance, so the rest must also parse as PKCS#8
  // and end exactly where the padding begins.
  if (p8 == nullptr || p != plain.data() + length) {
    ERR_clear_error();
    return base::Fail(std::string(kIncorrect));
  }
  PrivateKey key(EVP_PKCS82PKEY(p8.get()));
  ERR_clear_error();
  if (key == nullptr) return base::Fail(std::string(kIncorrect));
  return key;
}

// Compares the encoded public halves, which identify the key pair, and not the private values. A
// null key or one that cannot be encoded gives false, even when both arguments are the same.
bool samePrivateKey(const EVP_PKEY* first, const EVP_PKEY* second) {
  if (first == nullptr || second == nullptr) return false;
  auto spki = [](const EVP_PKEY* key) -> std::optional<std::vector<uint8_t>> {
    unsigned char* out = nullptr;
    // Given a null pointer, OpenSSL allocates the output itself, so it is copied into the vector
    // and released with OPENSSL_free.
    const int n = i2d_PUBKEY(key, &out);
    if (n <= 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    std::vector<uint8_t> der(out, out + n);
    OPENSSL_free(out);
    return der;
  };
  const auto a = spki(first);
  const auto b = spki(second);
  return a && b && *a == *b;
}

// Reads an unencrypted private key; an encrypted one fails through NoPassphrase.
base::Result<PrivateKey> parsePrivateKeyPEM(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return base::Fail("invalid private key");
  // The memory BIO reads pem in place without copying, and takes its length as int, hence the size
  // check above.
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                     : nullptr);
  ERR_clear_error();
  if (key == nullptr) return base::Fail("invalid private key");
  return key;
}

}  // namespace corvane::deploy
