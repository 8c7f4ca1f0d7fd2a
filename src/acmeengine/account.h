// ACME account registration: the account key kept in the secret store, and the registration at
// the CA kept in "account-<account ID>.json". Engine::account gives the ACME client bound to one
// configured account; it is called only under the engine lock, so two registrations of one
// account never run at once.
#pragma once

#include <string>
#include <vector>

#include "acme/jws.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"

namespace corvane::acmeengine {

// Greatest size of an "account-<account ID>.json" file.
inline constexpr int64_t kMaxAccountBytes = 131'072;

// The ACME account object as the CA returned it, and its URL. Keys in this order, each left out
// when empty or false.
struct accountRegistration {
  std::string status{};
  std::vector<std::string> contact{};
  bool termsOfServiceAgreed = false;
  std::string orders{};
  bool onlyReturnExisting = false;
  base::json::Value externalAccountBinding{};  // as returned
  std::string accountURL{};                    // the Location of the registration answer

  static const base::json::Table<accountRegistration>& JsonTable();
};

// The content of "account-<account ID>.json".
struct accountState {
  std::string directory{};  // the directory URL the account was registered at, as configured
  accountRegistration registration{};

  static const base::json::Table<accountState>& JsonTable();
};

// "account-" + id + ".json".
std::string accountFile(std::string_view id);

// The secret reference of an account key: "account:" + id + ":" + directory as configured.
std::string accountKeyRef(std::string_view id, std::string_view directory);

// The key as PEM of type "PRIVATE KEY" holding its PKCS#8 encoding. The intermediate DER bytes
// are wiped before it returns.
base::Result<base::SecretBuffer> encodeKey(const acme::AccountKey& key);

// The key in the first PEM block of `pem` (its type is not checked), which must hold PKCS#8.
// Errors: "invalid protected key" when there is no PEM block or it is not a PKCS#8 key,
// "unsupported protected key" for a key the ACME client cannot sign with. The block's DER bytes
// are wiped before it returns.
base::Result<acme::AccountKey> parseKey(std::string_view pem);

}  // namespace corvane::acmeengine
