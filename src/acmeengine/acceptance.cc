#include "acmeengine/acceptance.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/openssl.h"
#include "base/strings.h"
#include "certificates/fields.h"
#include "certificates/parse.h"
#include "certificates/validate.h"
#include "privateca/key.h"

namespace corvane::acmeengine {

namespace {

using ReqPtr = std::unique_ptr<X509_REQ, base::OpenSSLDeleter<X509_REQ_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;

// The DER SubjectPublicKeyInfo of a key; empty when it cannot be encoded.
std::vector<uint8_t> publicKeyDER(EVP_PKEY* key) {
  if (key == nullptr) return {};
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_PUBKEY(key, &out) != size) return {};
  return der;
}

}  // namespace

std::string certificateFile(std::string_view id, std::string_view generation) {
  return "cert-" + std::string(id) + "-" + std::string(generation) + ".pem";
}

bool sameNames(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  if (actual.size() != expected.size()) return false;
  auto normalized = [](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(base::ToLowerASCII(n));
    std::sort(out.begin(), out.end());
    return out;
  };
  return normalized(actual) == normalized(expected);
}

bool keyTypeMatches(const EVP_PKEY* key, std::string_view keyType) {
  return privateca::KeyMatches(key, keyType);
}

base::Result<certificates::Facts> validateExternalCertificate(
    std::string_view chain, std::span<const uint8_t> request,
    const std::vector<std::string>& domains, base::Time now) {
  base::Result<std::vector<certificates::Certificate>> certs = certificates::Parse(chain);
  if (!certs) return base::Fail(std::move(certs.error()));

  const unsigned char* p = request.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size())));
  EVP_PKEY* requestKey = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
  if (!req || p != request.data() + request.size() || requestKey == nullptr ||
      X509_REQ_verify(req.get(), requestKey) != 1) {
    return base::Fail("stored external CSR is invalid");
  }

  const certificates::Certificate& leaf = certs->front();
  const std::span<const uint8_t> leafKey = leaf.SubjectPublicKeyInfoDER();
  const std::vector<uint8_t> reqKey = publicKeyDER(requestKey);
  if (reqKey.empty() || !std::equal(leafKey.begin(), leafKey.end(), reqKey.begin(), reqKey.end())) {
    return base::Fail("certificate and Java keystore key mismatch");
  }

  const certificates::internal::AltNames names =
      certificates::internal::SubjectAltNames(leaf.get());
  if (now.Before(leaf.NotBefore().Add(-certificates::kNotBeforeTolerance)) ||
      !now.Before(leaf.NotAfter()) || certificates::internal::IsCA(leaf.get()) ||
      !sameNames(names.dns, domains) || names.ip_email_or_uri) {
    return base::Fail("issued certificate identifiers or validity differ from policy");
  }

  for (size_t i = 0; i + 1 < certs->size(); i++) {
    EVP_PKEY* issuerKey = X509_get0_pubkey((*certs)[i + 1].get());
    if (issuerKey == nullptr || X509_verify((*certs)[i].get(), issuerKey) != 1) {
      return base::Fail("invalid certificate chain signature");
    }
  }
  return certificates::From(leaf);
}

}  // namespace corvane::acmeengine
