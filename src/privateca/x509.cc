#include "privateca/x509.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/openssl.h"

namespace corvane::privateca::internal {
namespace {

template <auto Free>
using Deleter = base::OpenSSLDeleter<Free>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
// Frees the stack only: the certificates in it are borrowed.
void FreeStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<FreeStack>>;

// Lets a leaf that is not yet valid through; every other finding stands.
int ToleratePendingLeaf(int ok, X509_STORE_CTX* ctx) {
  if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_NOT_YET_VALID &&
      X509_STORE_CTX_get_error_depth(ctx) == 0) {
    return 1;
  }
  return ok;
}

}  // namespace

bool IsCA(const certificates::Certificate& cert) {
  return (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
}

bool SignedBy(const certificates::Certificate& child, const certificates::Certificate& parent) {
  X509* issuer = parent.get();
  const uint32_t flags = X509_get_extension_flags(issuer);
  // A version 3 certificate says whether it is a CA; an older one cannot.
  if (X509_get_version(issuer) >= X509_VERSION_3 && (flags & EXFLAG_CA) == 0) return false;
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(issuer) & KU_KEY_CERT_SIGN) == 0) {
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_verify(child.get(), key) == 1;
}

bool VerifyPath(const certificates::Certificate& leaf, const certificates::Certificate& anchor,
                std::span<const certificates::Certificate> intermediates,
                const PathOptions& options) {
  StorePtr store(X509_STORE_new());
  StackPtr untrusted(sk_X509_new_null());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
    return false;
  }
  for (const certificates::Certificate& c : intermediates) {
    if (sk_X509_push(untrusted.get(), c.get()) <= 0) return false;
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(options.at.UnixSeconds()));
  // The anchor is trusted as given, self-signed or not, like any trust anchor of a pool.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_auth_level(param, 1);
  if (options.leaf_may_start_later) X509_STORE_CTX_set_verify_cb(ctx.get(), ToleratePendingLeaf);
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace corvane::privateca::internal
