// An ACME (RFC 8555) client for one directory, at the level of single protocol steps: each call
// sends one signed request (two when the CA refuses the nonce once) and returns the resource the
// CA answered with. Polling, waiting and deciding what to do next belong to the caller.
//
// Transport: every request goes through the HttpClient given in ClientOptions, which the caller
// chooses. The client adds nothing to it but its own bounds: answer bodies are capped at
// `response_limit` and a redirect answer is never followed (it fails the step as an unexpected
// answer). A caller that must keep signed requests on the directory's origin passes an HttpClient
// that refuses other origins; the refusal comes back as the step's error, unchanged, and nothing
// is sent.
//
// Errors: a refused answer fails with an error carrying an acme::Problem payload
// (`err.As<acme::Problem>()`), with the problem document's type, detail, status, subproblems and
// the answer's Retry-After. An answer that carries no problem document gives a Problem with an
// empty type, and an error text that begins with the HTTP status followed by " ::". Transport
// failures are those of the HttpClient (platform::kErrHttp*) and of the context.
//
// Nonces: taken from every answer's Replay-Nonce; when none is held, one is fetched with a HEAD
// request to newNonce. A request refused with badNonce is signed again once with a fresh nonce.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acme/jws.h"
#include "acme/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "platform/http_client.h"

namespace corvane::acme {

// An answer that is not what the step expects: a wrong status (a redirect included), a body that
// is not the resource, a missing Location. Matched with Is(); the text says what was wrong.
extern const base::Error kErrUnexpectedAnswer;
// A signed request was asked of a client built without an account key.
extern const base::Error kErrNoAccountKey;
// A request that needs the account URL was asked before the account was registered or set.
extern const base::Error kErrNoAccount;

struct ClientOptions {
  // The directory's URL; fetched once when the client is made.
  std::string directory_url{};
  // Sends every request. Required.
  std::shared_ptr<platform::HttpClient> http{};
  // Sent as User-Agent on every request when not empty.
  std::string user_agent{};
  // Largest answer body accepted.
  size_t response_limit = kMaxResponseBytes;
  // Signs requests. Absent: only unsigned steps (directory, renewal information) are possible.
  std::optional<AccountKey> key{};
  // The registered account's URL, sent as "kid"; empty until the account is registered.
  std::string account_url{};
  // Turns Retry-After dates into delays; the system clock when null.
  base::Clock* clock = nullptr;
};

struct NewAccountRequest {
  std::vector<std::string> contact{};  // URIs, e.g. "mailto:ops@example.org"
  bool terms_of_service_agreed = false;
  // Ask for the key's existing account only; the CA refuses with accountDoesNotExist otherwise.
  bool only_return_existing = false;
  // External Account Binding: sent when eab_key_id is not empty. The HMAC key is base64url text,
  // with or without padding; it is borrowed for the call and never copied into plain strings.
  std::string eab_key_id{};
  const base::SecretBuffer* eab_hmac_key = nullptr;
};

struct NewOrderRequest {
  std::vector<Identifier> identifiers{};
  std::string profile{};   // sent when not empty
  std::string replaces{};  // the RFC 9773 identifier of the replaced certificate, when not empty
};

class Client {
 public:
  // Fetches the directory at options.directory_url. Fails when the directory cannot be fetched,
  // is not a JSON object or names no newNonce, newAccount or newOrder URL.
  static base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Directory& directory() const;
  const std::string& directory_url() const;
  // Null when the client was built without a key.
  const AccountKey* key() const;
  std::string account_url() const;
  // Sets the key identifier of later requests (a registration read back from storage).
  void set_account_url(std::string url);

  // newAccount. A CA that answers 200 for an existing account gives that account. The account's
  // url is the answer's Location, empty when the CA sent none (the caller decides); when set, the
  // client signs later requests with it.
  base::Result<Account> NewAccount(const base::Context& ctx, const NewAccountRequest& request);

  // newOrder. The order's url is the answer's Location, empty when the CA sent none: the order
  // may exist at the CA, which the caller must treat as an uncertain outcome.
  base::Result<Order> NewOrder(const base::Context& ctx, const NewOrderRequest& request);
  // POST-as-GET of an order, authorization or challenge.
  base::Result<Order> GetOrder(const base::Context& ctx, std::string_view url);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, std::string_view url);
  base::Result<Challenge> GetChallenge(const base::Context& ctx, std::string_view url);
  // Tells the CA that the challenge is ready to be validated (POST of "{}").
  base::Result<Challenge> AnswerChallenge(const base::Context& ctx, std::string_view url);
  // Sends the certificate request (DER) to the order's finalize URL; returns the order as the CA
  // answers (usually "processing" or "valid"); its url is `order_url`.
  base::Result<Order> Finalize(const base::Context& ctx, std::string_view finalize_url,
                               std::span<const uint8_t> csr_der, std::string_view order_url = {});

  // The chain at a certificate URL, and the alternate chains it links.
  base::Result<CertificateChain> GetCertificate(const base::Context& ctx, std::string_view url);
  // The chain at `url` followed by each alternate it links (at most kMaxAlternateChains).
  base::Result<std::vector<CertificateChain>> GetCertificateChains(const base::Context& ctx,
                                                                   std::string_view url);
  static constexpr size_t kMaxAlternateChains = 16;

  // revokeCert of a certificate (DER), signed with the account key. `reason` is the CRL reason
  // code, left out when absent.
  base::Status Revoke(const base::Context& ctx, std::span<const uint8_t> certificate_der,
                      std::optional<int> reason = std::nullopt);

  // The renewal information (RFC 9773) of the certificate with the given identifier
  // (RenewalInfoID): an unsigned GET. Fails with kErrUnexpectedAnswer when the directory offers
  // none.
  base::Result<RenewalInfo> GetRenewalInfo(const base::Context& ctx, std::string_view cert_id);

  // One POST-as-GET of any resource, for what the steps above do not cover. The answer is
  // returned whatever its status (after the one badNonce retry); only transport and signing
  // errors fail.
  base::Result<platform::HttpResponse> PostAsGet(const base::Context& ctx, std::string_view url);

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The RFC 9773 identifier of a certificate (DER): unpadded base64url of its authority key
// identifier, ".", unpadded base64url of its serial number's DER content. Fails with
// kErrNoAuthorityKeyID when the certificate has none, or when the DER does not parse.
extern const base::Error kErrNoAuthorityKeyID;
base::Result<std::string> RenewalInfoID(std::span<const uint8_t> certificate_der);

}  // namespace corvane::acme
