#include "base/secret_buffer.h"

#include <openssl/crypto.h>

namespace corvane::base {

void Cleanse(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void CleanseString(std::string& s) {
  // Wipe the whole capacity: earlier, longer contents may still sit past size().
  s.resize(s.capacity());
  Cleanse(s.data(), s.size());
  s.clear();
}

SecretBuffer SecretBuffer::Take(std::string& s) {
  SecretBuffer b{std::string_view(s)};
  CleanseString(s);
  return b;
}

void SecretBuffer::Clear() {
  Cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool SecretBuffer::operator==(const SecretBuffer& o) const {
  return size() == o.size() && CRYPTO_memcmp(data(), o.data(), size()) == 0;
}

}  // namespace corvane::base
