/*
 * Generates an Ed25519 key pair in memory and uses it to sign JSON documents. SignRelease decodes
 * the fields, signs their canonical form through ReleaseKey::Sign, wraps the base64 result in a
 * signature object and hands that to WithSignature, which splices it into the compact text. The
 * signed bytes can therefore differ from the returned text. A failed OpenSSL call or fields that
 * do not decode end the process through Die.
 */
#include "testing/release_signer.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "base/json/writer.h"
#include "release/document.h"

namespace corvane::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "release signer fixture: %s\n", what);
  std::abort();
}

// The header holds the key as void so that it needs no OpenSSL include; this cast restores the
// type.
EVP_PKEY* Raw(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

}  // namespace

ReleaseKey::ReleaseKey() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1) {
    Die("key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  // The deleter frees the key with its last owner, so copies of a ReleaseKey share one key.
  pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  // OpenSSL reads len as the buffer size and overwrites it with the bytes written, so the buffer
  // must be sized first.
  size_t len = 32;
  public_key_.resize(len);
  if (EVP_PKEY_get_raw_public_key(pkey, public_key_.data(), &len) != 1 || len != 32) {
    Die("public key unavailable");
  }
}

std::vector<uint8_t> ReleaseKey::PrivateKey() const {
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(Raw(pkey_), out.data(), &len) != 1) Die("no private key");
  return out;
}

// Ed25519 hashes internally, so the digest argument stays null and the whole message goes through
// one EVP_DigestSign call. The 64 signature bytes become 88 base64 characters.
std::string ReleaseKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, Raw(pkey_)) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    Die("signing failed");
  }
  EVP_MD_CTX_free(ctx);
  return base::EncodeBase64(sig, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
}

std::string WithSignature(const base::json::Object& fields, std::string_view signature_json) {
  std::string text = base::json::Write(base::json::Value::MakeObject(fields));
  // Replace the closing brace by the signature member.
  text.pop_back();
  // {"a":1} becomes {"a":1,"signature":S}, while {} takes no comma and becomes {"signature":S}.
  if (!fields.empty()) text += ",";
  text += "\"signature\":";
  text += signature_json;
  text += "}";
  return text;
}

std::string SignRelease(const ReleaseKey& key, std::string_view key_id,
                        const base::json::Object& fields) {
  const std::string compact = base::json::Write(base::json::Value::MakeObject(fields));
  auto doc = release::Decode(compact);
  if (!doc) Die("fields do not decode");
  // Fields without a canonical form (fractions, non-ASCII text) get a signature over their
  // compact text, which no verifier accepts: what a signer of such a document would produce.
  auto canonical = release::CanonicalUnsigned(*doc);
  if (!canonical) canonical = compact;
  base::json::Object sig;
  sig.Append("algorithm", base::json::Value::String("ed25519"));
  sig.Append("key_id", base::json::Value::String(std::string(key_id)));
  sig.Append("value", base::json::Value::String(key.Sign(*canonical)));
  return WithSignature(fields, base::json::Write(base::json::Value::MakeObject(sig)));
}

}  // namespace corvane::testing
