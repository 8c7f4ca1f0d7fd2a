/*
 * Speaks the client side of ACME over an injected HTTP client: it signs requests with the account
 * key, parses the answers and turns refusals into errors. Client::New fetches the directory first,
 * and the later calls take their URLs from it or from the caller. Signed calls go through
 * State::Post, which obtains a nonce, signs, sends and repeats on a refused nonce; unsigned ones
 * go straight to State::Send. Calls signed as an account need its URL beforehand, from the
 * options, set_account_url or NewAccount. The nonce pool and the account URL change during use and
 * are guarded by one mutex. RenewalInfoID stands apart and derives the identifier GetRenewalInfo
 * takes from a certificate.
 */
#include "acme/client.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <deque>
#include <mutex>
#include <set>

#include "acme/parse.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/openssl.h"

namespace corvane::acme {

// Fixed errors that callers can match on. kErrUnexpectedAnswer is attached through WithIdentity to
// errors with a more specific text, so the detail and the category travel together.
const base::Error kErrUnexpectedAnswer = base::Error::Sentinel("unexpected ACME answer");
const base::Error kErrNoAccountKey = base::Error::Sentinel("ACME client has no account key");
const base::Error kErrNoAccount = base::Error::Sentinel("ACME account is not registered");
const base::Error kErrNoAuthorityKeyID =
    base::Error::Sentinel("the certificate has no authority key identifier");

namespace {

using base::Fail;
using base::Result;
using platform::HttpRequest;
using platform::HttpResponse;

constexpr std::string_view kJoseJSON = "application/jose+json";
// Nonces kept from answers beyond what the next requests need are dropped.
constexpr size_t kMaxPooledNonces = 16;
// How often one signed request is sent again after a refused nonce. Refusals are independent per
// request: a CA that refuses 30% of nonces loses about one request in 560,000 at this bound.
constexpr int kBadNonceRetries = 10;

// The range is half open: 200 and 299 pass, while 300 and above count as a refusal, redirects
// included.
bool Success(int status) { return status >= 200 && status < 300; }

// Marks a parse failure of an otherwise successful answer as kErrUnexpectedAnswer, keeping the
// parser's error as the base. A parsed value passes through untouched.
template <class T>
Result<T> Unexpected(Result<T> parsed) {
  if (parsed) return parsed;
  return Fail(parsed.error().WithIdentity(kErrUnexpectedAnswer));
}

}  // namespace

// Holds everything behind the Client. The options, clock and directory are set in New and not
// written afterwards, so they are read without the lock; the two members below mu need it.
struct Client::State {
  ClientOptions options;
  base::Clock* clock = nullptr;
  Directory directory;

  // Lock order: mu is a leaf lock.
  mutable std::mutex mu;
  // The back holds the newest nonce and the front the oldest: KeepNonce appends and evicts at the
  // front, Nonce takes from the back.
  std::deque<std::string> nonces;  // guarded by mu
  // Empty means no account is known, and Post then refuses to sign unless it is told to send the
  // key itself.
  std::string account_url;         // guarded by mu

  base::Time Now() const { return clock->Now(); }

  // Keeps the answer's Replay-Nonce for the next signed request.
  void KeepNonce(const HttpResponse& answer) {
    std::string nonce = answer.headers.Get("Replay-Nonce");
    // A missing or malformed header is ignored without an error: the pool is only an optimisation,
    // and Nonce asks the CA when it is empty.
    if (!internal::ValidNonce(nonce)) return;
    std::lock_guard lock(mu);
    // At 16 pooled nonces the oldest goes before the new one is added, so the size never exceeds
    // kMaxPooledNonces.
    if (nonces.size() >= kMaxPooledNonces) nonces.pop_front();
    nonces.push_back(std::move(nonce));
  }

  // Sends one request without looking at the status: a 4xx or 5xx answer is returned like any
  // other for the caller to judge. `body` is a view, so its text must outlive the call. Callers
  // that want to handle the answer's nonce themselves pass keep_nonce as false.
  Result<HttpResponse> Send(const base::Context& ctx, std::string method, std::string_view url,
                            std::optional<std::string_view> body, std::string_view accept = {},
                            bool keep_nonce = true) {
    HttpRequest request{.method = std::move(method),
                        .url = std::string(url),
                        .body = body,
                        .response_limit = options.response_limit};
    if (!options.user_agent.empty()) request.headers.push_back({"User-Agent", options.user_agent});
    // GET and HEAD requests pass no body and so carry no Content-Type; a body here is a signed
    // JWS.
    if (body) request.headers.push_back({"Content-Type", std::string(kJoseJSON)});
    if (!accept.empty()) request.headers.push_back({"Accept", std::string(accept)});
    auto answer = options.http->Do(ctx, request);
    if (answer && keep_nonce) KeepNonce(*answer);
    return answer;
  }

  // Hands out a nonce for a single use: a pooled one is removed under the lock, so two threads
  // cannot sign with the same one. Only when the pool is empty does it cost a HEAD request to the
  // newNonce URL.
  Result<std::string> Nonce(const base::Context& ctx) {
    {
      // The inner block ends the lock before the network request below, so a slow CA does not
      // block other threads that need the pool or the account URL.
      std::lock_guard lock(mu);
      // The newest nonce first: a CA may expire the ones it gave out long ago.
      if (!nonces.empty()) {
        std::string nonce = std::move(nonces.back());
        nonces.pop_back();
        return nonce;
      }
    }
    // This nonce goes straight to the caller, never through the pool another thread could take
    // it from.
    auto answer = Send(ctx, "HEAD", directory.new_nonce, std::nullopt, {}, /*keep_nonce=*/false);
    if (!answer) return Fail(answer.error());
    if (!Success(answer->status)) {
      return Fail(internal::AnswerError(
          internal::ProblemFromAnswer(*answer, "HEAD", directory.new_nonce, Now())));
    }
    std::string nonce = answer->headers.Get("Replay-Nonce");
    if (!internal::ValidNonce(nonce)) {
      return Fail(base::Error("ACME newNonce answer carries no usable Replay-Nonce")
                      .WithIdentity(kErrUnexpectedAnswer));
    }
    return nonce;
  }

  // One signed POST to `url`. A refused nonce is always safe to retry: the CA did nothing with
  // the request. It is signed again, up to kBadNonceRetries times and while the context lasts,
  // with the nonce the refusal carries (taken straight from the answer, so that no other request
  // can take it from the pool first). `use_jwk` sends the key itself instead of the account URL.
  // A refused answer fails with its problem; any 2xx answer is returned.
  Result<HttpResponse> Post(const base::Context& ctx, std::string_view url,
                            std::string_view payload, bool use_jwk = false,
                            std::string_view accept = {}, bool any_status = false) {
    if (!options.key) return Fail(kErrNoAccountKey);
    JWSHeader header{.url = std::string(url)};
    // The account URL is copied once, so all retries of this request name the same account even if
    // set_account_url runs meanwhile. The guard must end with this block, because Nonce locks the
    // same non-recursive mutex.
    if (!use_jwk) {
      std::lock_guard lock(mu);
      header.kid = account_url;
    }
    if (!use_jwk && header.kid.empty()) return Fail(kErrNoAccount);
    std::string refusal_nonce;
    // The first pass has retries at 0 and passes 0 to 9 may continue, so a request is sent at most
    // 11 times. Each pass signs anew because the nonce is part of the signed header.
    for (int retries = 0;; retries++) {
      if (!refusal_nonce.empty()) {
        header.nonce = std::move(refusal_nonce);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        refusal_nonce.clear();
      } else {
        auto nonce = Nonce(ctx);
        if (!nonce) return Fail(nonce.error());
        header.nonce = std::move(*nonce);
      }
      auto body = SignJWS(*options.key, header, payload);
      if (!body) return Fail(body.error());
      // The nonce is not pooled by Send, since a badNonce refusal needs it for the next pass. The
      // exits below that return the answer or its problem pool it instead.
      auto answer = Send(ctx, "POST", url, *body, accept, /*keep_nonce=*/false);
      if (!answer) return Fail(answer.error());
      if (Success(answer->status)) {
        KeepNonce(*answer);
        return answer;
      }
      Problem problem = internal::ProblemFromAnswer(*answer, "POST", url, Now());
      // Other problems, spent retries and a finished context fall through to the normal refusal
      // handling, so the caller sees the CA's last problem.
      if (problem.Is("badNonce") && retries < kBadNonceRetries && !ctx.Done()) {
        refusal_nonce = answer->headers.Get("Replay-Nonce");
        // Without a usable nonce in the refusal the next pass goes back to Nonce, to the pool or a
        // HEAD request.
        if (!internal::ValidNonce(refusal_nonce)) refusal_nonce.clear();
        continue;
      }
      KeepNonce(*answer);
      if (any_status) return answer;
      return Fail(internal::AnswerError(std::move(problem)));
    }
  }

  // Resolves the Location header against the URL the request went to, so a relative value becomes
  // usable for later requests.
  std::string Location(const HttpResponse& answer, std::string_view request_url) const {
    return internal::ResolveURL(answer.headers.Get("Location"), request_url);
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

// Fails unless the directory can be fetched and parsed, so an existing Client always has one. A
// null clock in the options selects the system clock.
Result<std::unique_ptr<Client>> Client::New(const base::Context& ctx, ClientOptions options) {
  if (!options.http) return Fail("ACME client needs an HTTP client");
  auto state = std::make_unique<State>();
  state->clock = options.clock != nullptr ? options.clock : &base::SystemClock();
  // Copied before the options are moved from on the next line.
  state->account_url = options.account_url;
  state->options = std::move(options);
  // Refers to the stored options, not to the parameter, which has been moved from by now.
  const std::string& url = state->options.directory_url;
  // An unsigned GET. If the answer carries a nonce, it is pooled and can save the first signed
  // request a HEAD.
  auto answer = state->Send(ctx, "GET", url, std::nullopt);
  if (!answer) return Fail(answer.error());
  if (!Success(answer->status)) {
    return Fail(
        internal::AnswerError(internal::ProblemFromAnswer(*answer, "GET", url, state->Now())));
  }
  auto directory = Unexpected(internal::ParseDirectory(answer->body.view()));
  if (!directory) return Fail(directory.error());
  state->directory = std::move(*directory);
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

const Directory& Client::directory() const { return state_->directory; }

const std::string& Client::directory_url() const { return state_->options.directory_url; }

// Null when the options held no key. The pointer refers into the Client's state and is valid only
// as long as the Client.
const AccountKey* Client::key() const {
  return state_->options.key ? &*state_->options.key : nullptr;
}

// Returns a copy, because another thread may replace the string once the lock is released.
std::string Client::account_url() const {
  std::lock_guard lock(state_->mu);
  return state_->account_url;
}

void Client::set_account_url(std::string url) {
  std::lock_guard lock(state_->mu);
  state_->account_url = std::move(url);
}

// Registers the key, or looks up its account when only_return_existing is set, and stores the
// resulting URL for later signed calls. Optional members are left out of the payload when unset
// rather than sent as empty or false.
Result<Account> Client::NewAccount(const base::Context& ctx, const NewAccountRequest& request) {
  if (!state_->options.key) return Fail(kErrNoAccountKey);
  const std::string& url = state_->directory.new_account;
  base::json::Writer w;
  w.BeginObject();
  if (!request.contact.empty()) {
    w.Key("contact");
    w.BeginArray();
    for (const auto& c : request.contact) w.String(c);
    w.EndArray();
  }
  if (request.terms_of_service_agreed) {
    w.Key("termsOfServiceAgreed");
    w.Bool(true);
  }
  if (request.only_return_existing) {
    w.Key("onlyReturnExisting");
    w.Bool(true);
  }
  if (!request.eab_key_id.empty()) {
    if (request.eab_hmac_key == nullptr) return Fail("EAB HMAC key is empty");
    auto binding = SignExternalAccountBinding(*state_->options.key, request.eab_key_id,
                                              *request.eab_hmac_key, url);
    if (!binding) return Fail(binding.error());
    // The binding arrives as JSON text. It is parsed and written as a value so that it nests as an
    // object; w.String would embed it as a quoted string.
    auto value = base::json::Parse(*binding);
    if (!value) return Fail(value.error());
    w.Key("externalAccountBinding");
    w.WriteValue(*value);
  }
  w.EndObject();
  // Signed with the key itself, since the account URL is what this request is meant to find out.
  auto answer = state_->Post(ctx, url, w.text(), /*use_jwk=*/true);
  if (!answer) return Fail(answer.error());
  auto account = Unexpected(internal::ParseAccount(answer->body.view()));
  if (!account) return Fail(account.error());
  account->url = state_->Location(*answer, url);
  // An answer without a Location leaves the previously stored account URL in place.
  if (!account->url.empty()) set_account_url(account->url);
  return account;
}

Result<Order> Client::NewOrder(const base::Context& ctx, const NewOrderRequest& request) {
  const std::string& url = state_->directory.new_order;
  base::json::Writer w;
  w.BeginObject();
  w.Key("identifiers");
  w.BeginArray();
  for (const auto& id : request.identifiers) {
    w.BeginObject();
    w.Key("type");
    w.String(id.type);
    w.Key("value");
    w.String(id.value);
    w.EndObject();
  }
  w.EndArray();
  if (!request.profile.empty()) {
    w.Key("profile");
    w.String(request.profile);
  }
  if (!request.replaces.empty()) {
    w.Key("replaces");
    w.String(request.replaces);
  }
  w.EndObject();
  auto answer = state_->Post(ctx, url, w.text());
  if (!answer) return Fail(answer.error());
  auto order = Unexpected(internal::ParseOrder(answer->body.view()));
  if (!order) return Fail(order.error());
  order->url = state_->Location(*answer, url);
  // The wait hint comes from the HTTP header, not the JSON body, and is interpreted relative to
  // the client's clock.
  order->retry_after = internal::ParseRetryAfter(answer->headers.Get("Retry-After"), state_->Now());
  return order;
}

Result<Order> Client::GetOrder(const base::Context& ctx, std::string_view url) {
  // An empty payload is ACME's POST-as-GET: a signed read that changes nothing. The other read
  // calls below do the same.
  auto answer = state_->Post(ctx, url, "");
  if (!answer) return Fail(answer.error());
  auto order = Unexpected(internal::ParseOrder(answer->body.view()));
  if (!order) return Fail(order.error());
  order->url = std::string(url);
  order->retry_after = internal::ParseRetryAfter(answer->headers.Get("Retry-After"), state_->Now());
  return order;
}

Result<Authorization> Client::GetAuthorization(const base::Context& ctx, std::string_view url) {
  auto answer = state_->Post(ctx, url, "");
  if (!answer) return Fail(answer.error());
  auto authz = Unexpected(internal::ParseAuthorization(answer->body.view()));
  if (!authz) return Fail(authz.error());
  authz->url = std::string(url);
  authz->retry_after = internal::ParseRetryAfter(answer->headers.Get("Retry-After"), state_->Now());
  return authz;
}

Result<Challenge> Client::GetChallenge(const base::Context& ctx, std::string_view url) {
  auto answer = state_->Post(ctx, url, "");
  if (!answer) return Fail(answer.error());
  auto challenge = Unexpected(internal::ParseChallenge(answer->body.view()));
  if (!challenge) return Fail(challenge.error());
  // The URL in the body wins; the requested one only fills the gap.
  if (challenge->url.empty()) challenge->url = std::string(url);
  return challenge;
}

Result<Challenge> Client::AnswerChallenge(const base::Context& ctx, std::string_view url) {
  // The empty JSON object, unlike the empty payload of GetChallenge, tells the CA that the
  // challenge is ready to be validated.
  auto answer = state_->Post(ctx, url, "{}");
  if (!answer) return Fail(answer.error());
  auto challenge = Unexpected(internal::ParseChallenge(answer->body.view()));
  if (!challenge) return Fail(challenge.error());
  if (challenge->url.empty()) challenge->url = std::string(url);
  return challenge;
}

Result<Order> Client::Finalize(const base::Context& ctx, std::string_view finalize_url,
                               std::span<const uint8_t> csr_der, std::string_view order_url) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("csr");
  w.String(Base64URL(csr_der));
  w.EndObject();
  auto answer = state_->Post(ctx, finalize_url, w.text());
  if (!answer) return Fail(answer.error());
  auto order = Unexpected(internal::ParseOrder(answer->body.view()));
  if (!order) return Fail(order.error());
  // A caller that knows the order's URL should pass it, as it takes precedence; otherwise the URL
  // depends on the answer's Location header.
  order->url = order_url.empty() ? state_->Location(*answer, finalize_url) : std::string(order_url);
  order->retry_after = internal::ParseRetryAfter(answer->headers.Get("Retry-After"), state_->Now());
  return order;
}

Result<CertificateChain> Client::GetCertificate(const base::Context& ctx, std::string_view url) {
  auto answer = state_->Post(ctx, url, "", false, "application/pem-certificate-chain");
  if (!answer) return Fail(answer.error());
  CertificateChain chain;
  chain.url = std::string(url);
  chain.pem = std::string(answer->body.view());
  // Only the presence of a PEM header is checked; the certificates themselves are not parsed here.
  if (chain.pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail(base::Errorf("ACME certificate answer from {} holds no PEM certificate", url)
                    .WithIdentity(kErrUnexpectedAnswer));
  }
  chain.alternates = internal::LinkTargets(answer->headers, "alternate", url);
  return chain;
}

// Returns the default chain first, then the alternates in link order. One failed download fails
// the whole call, and links found in the alternates' own answers are not followed.
Result<std::vector<CertificateChain>> Client::GetCertificateChains(const base::Context& ctx,
                                                                   std::string_view url) {
  auto first = GetCertificate(ctx, url);
  if (!first) return Fail(first.error());
  // Copied out because `first` is moved into the result on the next line.
  std::vector<std::string> alternates = first->alternates;
  std::vector<CertificateChain> chains{std::move(*first)};
  std::set<std::string, std::less<>> fetched{std::string(url)};
  for (const std::string& alternate : alternates) {
    // The first chain does not count towards the limit: with a limit of 2, the loop stops once 3
    // chains are held.
    if (chains.size() > kMaxAlternateChains) break;
    // A CA that links the same chain twice, or back to the first, gets one request per chain.
    if (!fetched.insert(alternate).second) continue;
    auto chain = GetCertificate(ctx, alternate);
    if (!chain) return Fail(chain.error());
    chains.push_back(std::move(*chain));
  }
  return chains;
}

base::Status Client::Revoke(const base::Context& ctx, std::span<const uint8_t> certificate_der,
                            std::optional<int> reason) {
  if (state_->directory.revoke_cert.empty()) {
    return Fail(
        base::Error("ACME directory names no revokeCert URL").WithIdentity(kErrUnexpectedAnswer));
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("certificate");
  w.String(Base64URL(certificate_der));
  // An absent reason is omitted, whereas an explicit 0 is sent.
  if (reason) {
    w.Key("reason");
    w.Int(*reason);
  }
  w.EndObject();
  auto answer = state_->Post(ctx, state_->directory.revoke_cert, w.text());
  if (!answer) return Fail(answer.error());
  return base::Ok();
}

Result<RenewalInfo> Client::GetRenewalInfo(const base::Context& ctx, std::string_view cert_id) {
  const std::string& base = state_->directory.renewal_info;
  if (base.empty()) {
    return Fail(
        base::Error("ACME directory names no renewalInfo URL").WithIdentity(kErrUnexpectedAnswer));
  }
  // These characters would change the meaning of the URL the identifier is appended to, by
  // starting a new path segment, query, fragment or escape.
  if (cert_id.empty() || cert_id.find_first_of("/?#%") != std::string_view::npos) {
    return Fail("invalid ACME renewal information certificate identifier");
  }
  std::string url = base;
  // Exactly one slash is ensured: a base ending in /info or /info/ gives /info/ID for both.
  if (!url.ends_with('/')) url += '/';
  url += cert_id;
  auto answer = state_->Send(ctx, "GET", url, std::nullopt);
  if (!answer) return Fail(answer.error());
  if (!Success(answer->status)) {
    return Fail(
        internal::AnswerError(internal::ProblemFromAnswer(*answer, "GET", url, state_->Now())));
  }
  auto info = Unexpected(internal::ParseRenewalInfo(answer->body.view()));
  if (!info) return Fail(info.error());
  info->retry_after = internal::ParseRetryAfter(answer->headers.Get("Retry-After"), state_->Now());
  return info;
}

// Returns refused answers too, so the caller must check the status. Signing and transport failures
// still come back as errors, and refused nonces are retried first.
Result<HttpResponse> Client::PostAsGet(const base::Context& ctx, std::string_view url) {
  return state_->Post(ctx, url, "", false, {}, /*any_status=*/true);
}

// Builds the identifier as base64url of the authority key identifier, a dot, and base64url of the
// serial number's DER content bytes.
Result<std::string> RenewalInfoID(std::span<const uint8_t> certificate_der) {
  using X509Ptr = std::unique_ptr<X509, base::OpenSSLDeleter<X509_free>>;
  const uint8_t* p = certificate_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  if (!cert) return Fail("certificate could not be parsed");
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert.get());
  if (aki == nullptr || ASN1_STRING_length(aki) <= 0) return Fail(kErrNoAuthorityKeyID);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(serial, &der);
  // Covers both a failed encoding and one without content, and guarantees that der[1] below can be
  // read.
  if (len <= 2) {
    OPENSSL_free(der);
    return Fail("certificate serial number could not be encoded");
  }
  std::unique_ptr<unsigned char, base::OpenSSLFree> owned(der);
  // Skip the tag and the length octets: the identifier holds the INTEGER's content only.
  size_t header = 2;
  // In the long form the low seven bits count the length octets that follow. Content of 200 bytes
  // starts 02 81 C8, so the header is 2 + 1 = 3 bytes.
  if (der[1] & 0x80) header += der[1] & 0x7f;
  if (static_cast<size_t>(len) <= header) return Fail("certificate serial number is malformed");
  std::string out = Base64URL(std::span<const uint8_t>(
      ASN1_STRING_get0_data(aki), static_cast<size_t>(ASN1_STRING_length(aki))));
  out += '.';
  // A leading zero byte belongs to the content and must stay: serial 0x80 is encoded 02 02 00 80,
  // and the bytes 00 80 go into the identifier.
  out += Base64URL(std::span<const uint8_t>(der + header, static_cast<size_t>(len) - header));
  return out;
}

}  // namespace corvane::acme
