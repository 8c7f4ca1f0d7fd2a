/*
 * Decodes the first PEM block of a text with OpenSSL, reading the caller's bytes in place through
 * a memory BIO and handing back the label, the decoded bytes and the count of bytes left over.
 */
#include "certificates/pem_block.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

#include "certificates/ossl.h"

namespace corvane::certificates {
namespace {

// Memory that OpenSSL allocated on its secure heap; freeing it wipes it.
struct SecureFree {
  void operator()(char* p) const { OPENSSL_secure_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_secure_free(p); }
};

}  // namespace

std::optional<PEMBlock> ReadPEMBlock(std::string_view text) {
  if (text.size() > INT_MAX) return std::nullopt;
  internal::BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long length = 0;
  const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &bytes, &length,
                                 PEM_FLAG_EAY_COMPATIBLE | PEM_FLAG_SECURE);
  // Owned before the result is checked, so the early return frees them too; block headers are
  // freed unread.
  std::unique_ptr<char, SecureFree> owned_name(name);
  std::unique_ptr<char, SecureFree> owned_header(header);
  std::unique_ptr<unsigned char, SecureFree> owned_bytes(bytes);
  if (ok != 1 || name == nullptr || length < 0) {
    // Leaves no stale entry in this thread's OpenSSL error queue for a later call to trip over.
    ERR_clear_error();
    return std::nullopt;
  }
  PEMBlock block;
  block.type = name;
  block.data = base::SecretBuffer(std::span<const uint8_t>(bytes, static_cast<size_t>(length)));
  block.unread = BIO_ctrl_pending(bio.get());
  return block;
}

}  // namespace corvane::certificates
