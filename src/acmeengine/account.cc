#include "acmeengine/account.h"

#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "acme/client.h"
#include "acmeengine/engine.h"
#include "acmeengine/failure.h"
#include "config/eab.h"
#include "config/identifiers.h"
#include "privateca/key.h"

namespace corvane::acmeengine {

namespace json = base::json;

const json::Table<accountRegistration>& accountRegistration::JsonTable() {
  static const json::Table<accountRegistration> table{
      json::Optional("status", &accountRegistration::status),
      json::Optional("contact", &accountRegistration::contact),
      json::Optional("termsOfServiceAgreed", &accountRegistration::termsOfServiceAgreed),
      json::Optional("orders", &accountRegistration::orders),
      json::Optional("onlyReturnExisting", &accountRegistration::onlyReturnExisting),
      json::Optional("externalAccountBinding", &accountRegistration::externalAccountBinding),
      json::Optional("accountURL", &accountRegistration::accountURL),
  };
  return table;
}

const json::Table<accountState>& accountState::JsonTable() {
  static const json::Table<accountState> table{
      json::Field("directory", &accountState::directory),
      json::Field("registration", &accountState::registration),
  };
  return table;
}

std::string accountFile(std::string_view id) { return "account-" + std::string(id) + ".json"; }

std::string accountKeyRef(std::string_view id, std::string_view directory) {
  return "account:" + std::string(id) + ":" + std::string(directory);
}

base::Result<base::SecretBuffer> encodeKey(const acme::AccountKey& key) {
  EVP_PKEY* evp = key.get();
  if (evp == nullptr || EVP_PKEY_up_ref(evp) != 1) return base::Fail("no private key to encode");
  return privateca::EncodeKey(privateca::PrivateKey(evp));
}

base::Result<acme::AccountKey> parseKey(std::string_view pem) {
  base::Result<privateca::PrivateKey> key = privateca::DecodeKey(pem);
  if (!key) return base::Fail("invalid protected key");
  base::Result<acme::AccountKey> signer = acme::AccountKey::FromEVP(key->get());
  if (!signer) return base::Fail("unsupported protected key");
  return signer;
}

base::Result<std::unique_ptr<acme::Client>> Engine::account(const Locked& /*held*/,
                                                            const base::Context& ctx,
                                                            const config::Account& account) {
  if (!account.terms_agreed) return base::Fail("ACME terms must be explicitly accepted");
  if (base::Status s = config::HTTPS(account.directory); !s) return base::Fail(s.error());
  base::Result<std::shared_ptr<platform::HttpClient>> http = httpClient(account.directory);
  if (!http) return base::Fail(std::move(http.error()));

  const std::string keyRef = accountKeyRef(account.id, account.directory);
  base::Result<base::SecretBuffer> pem = o_.Secrets->Get(keyRef);
  if (!pem) {
    if (!pem.error().Is(safeio::kErrNotExist)) return base::Fail(std::move(pem.error()));
    base::Result<acme::AccountKey> made = acme::AccountKey::GenerateP256();
    if (!made) return base::Fail(std::move(made.error()));
    pem = encodeKey(*made);
    if (!pem) return base::Fail(std::move(pem.error()));
    if (base::Status s = o_.Secrets->Put(keyRef, *pem); !s) return base::Fail(s.error());
  }
  base::Result<acme::AccountKey> key = parseKey(pem->view());
  pem->Clear();
  if (!key) return base::Fail(std::move(key.error()));

  // A file whose registration names no account URL cannot sign anything; the account is then
  // registered again, and the CA answers with the account this key already has.
  std::optional<accountRegistration> stored;
  base::Result<std::string> file = o_.Files->Read(accountFile(account.id), kMaxAccountBytes);
  if (file) {
    accountState st;
    if (base::Status s = json::Strict(*file, st, kMaxAccountBytes); !s) {
      return base::Fail(s.error());
    }
    if (st.directory != account.directory) {
      return base::Fail("account ID belongs to another CA; use a new ID");
    }
    if (!st.registration.accountURL.empty()) stored = std::move(st.registration);
  } else if (!file.error().Is(safeio::kErrNotExist)) {
    return base::Fail(std::move(file.error()));
  }

  base::Result<std::unique_ptr<acme::Client>> client =
      acme::Client::New(ctx, {.directory_url = account.directory,
                              .http = std::move(*http),
                              .user_agent = "CorvaneAgent/" + o_.Version,
                              .key = *key,
                              .account_url = stored ? stored->accountURL : std::string(),
                              .clock = o_.Clock});
  if (!client) return base::Fail(std::move(client.error()));
  if (stored) return client;

  acme::NewAccountRequest request{.terms_of_service_agreed = true};
  if (!account.email.empty()) request.contact.push_back("mailto:" + account.email);
  base::SecretBuffer hmac;
  if (!account.eab_key_id.empty()) {
    base::Result<std::string> ref = config::EABSecretRef(account);
    if (!ref) return base::Fail("EAB identity is invalid");
    base::Result<base::SecretBuffer> secret = o_.Secrets->Get(*ref);
    if (!secret) return base::Fail("EAB secret unavailable");
    hmac = config::NormalizeEABHMAC(secret->view());
    request.eab_key_id = account.eab_key_id;
    request.eab_hmac_key = &hmac;
  }
  base::Result<acme::Account> registered = (*client)->NewAccount(ctx, request);
  hmac.Clear();
  if (!registered) {
    // Marked as the account request's failure; whatever else it is stays visible underneath.
    std::string text = registered.error().message();
    return base::Fail(base::Error::Wrapping(std::move(text), std::move(registered.error()))
                          .WithIdentity(errAccountRegistration));
  }
  if (registered->url.empty()) return base::Fail("CA omitted account location");

  accountState st{.directory = account.directory,
                  .registration = {.status = registered->status,
                                   .contact = registered->contact,
                                   .termsOfServiceAgreed = registered->terms_of_service_agreed,
                                   .orders = registered->orders,
                                   .accountURL = registered->url}};
  if (!registered->external_account_binding.empty()) {
    if (auto v = json::Parse(registered->external_account_binding)) {
      st.registration.externalAccountBinding = std::move(*v);
    }
  }
  if (base::Status s = o_.Files->Write(accountFile(account.id), json::Marshal(st)); !s) {
    return base::Fail(s.error());
  }
  // The client already signs with the new account URL as its key identifier.
  return client;
}

}  // namespace corvane::acmeengine
