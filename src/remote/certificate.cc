#include "remote/certificate.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "certificates/fields.h"
#include "certificates/pem.h"

namespace corvane::remote {

std::string EncodePEM(std::string_view type, std::span<const uint8_t> der) {
  const std::string b64 = base::EncodeBase64(der, base::Base64Alphabet::kStandard,
                                             base::Base64Padding::kPadded);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

namespace {

std::vector<std::vector<uint8_t>> CertificateBlocks(std::string_view text) {
  std::vector<std::vector<uint8_t>> out;
  size_t from = 0;
  while (auto block = certificates::NextPEMBlock(text, from, "CERTIFICATE")) {
    if (block->type == "CERTIFICATE") out.push_back(std::move(block->der));
    from = block->end;
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::span<const uint8_t> der) {
  uint8_t sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), sum, &n, md, nullptr);
  return base::Hex(std::span<const uint8_t>(sum, n));
}

}  // namespace

base::Result<Certificate> NewCertificate(std::string_view chain, std::span<const uint8_t> key,
                                         std::vector<std::string> names) {
  std::vector<std::vector<uint8_t>> blocks = CertificateBlocks(chain);
  if (blocks.empty()) return base::Fail("the issued certificate chain is empty");
  auto leaf = certificates::Certificate::FromDER(blocks[0]);
  if (!leaf) return base::Fail("the issued certificate does not parse");
  Certificate c{.Names = std::move(names), .Leaf = *leaf};
  c.CertificatePEM = EncodePEM("CERTIFICATE", blocks[0]);
  c.NotAfter = leaf->NotAfter();
  for (size_t i = 1; i < blocks.size(); i++) c.ChainPEM += EncodePEM("CERTIFICATE", blocks[i]);
  c.FingerprintSHA256 = Digest(EVP_sha256(), blocks[0]);
  c.ThumbprintSHA1 = Digest(EVP_sha1(), blocks[0]);
  if (c.Names.empty()) c.Names = certificates::internal::SubjectAltNames(leaf->get()).dns;
  if (key.empty()) return base::Fail("the issued private key is unavailable");
  const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
  if (key_text.find("-----BEGIN") != std::string_view::npos) {
    c.PrivateKeyPEM = base::SecretBuffer(key);
  } else {
    // Written straight into the wiping buffer: no text copy of the key is left behind.
    base::SecretBuffer b64 = base::EncodeBase64Secret(key, base::Base64Alphabet::kStandard,
                                                      base::Base64Padding::kPadded);
    c.PrivateKeyPEM.Reserve(b64.size() + b64.size() / 64 + 64);
    c.PrivateKeyPEM.Append(std::string_view("-----BEGIN PRIVATE KEY-----\n"));
    for (size_t i = 0; i < b64.size(); i += 64) {
      c.PrivateKeyPEM.Append(b64.span().subspan(i, std::min<size_t>(64, b64.size() - i)));
      c.PrivateKeyPEM.Append(std::string_view("\n"));
    }
    c.PrivateKeyPEM.Append(std::string_view("-----END PRIVATE KEY-----\n"));
  }
  return c;
}

void Certificate::Clear() { PrivateKeyPEM.Clear(); }

std::vector<std::string> Certificate::ChainCertificates() const {
  std::vector<std::string> out;
  for (const auto& der : CertificateBlocks(ChainPEM)) out.push_back(EncodePEM("CERTIFICATE", der));
  return out;
}

base::Result<std::string> FingerprintPEM(std::string_view text) {
  size_t from = 0;
  while (auto block = certificates::NextPEMBlock(text, from, "CERTIFICATE")) {
    if (block->type == "CERTIFICATE") return Digest(EVP_sha256(), block->der);
    from = block->end;
  }
  return base::Fail("the device returned no certificate");
}

}  // namespace corvane::remote
