// Owning pointers for OpenSSL objects: std::unique_ptr<T, OpenSSLDeleter<T_free>> frees the
// object with its own free function. Each package names the pointer types it uses.
#pragma once

#include <openssl/crypto.h>

namespace corvane::base {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Frees memory that OpenSSL allocated for the caller (ASN1_STRING_to_UTF8, PEM_read_bio_ex...).
struct OpenSSLFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
};

}  // namespace corvane::base
