/*
 * Plays an ACME certificate authority inside the test process, from the directory to revocation. A
 * request to a route made by Route() first takes an injected answer if one is queued, then has its
 * JWS checked and its nonce spent, and then reaches the route's own body; every answer from there
 * carries a new nonce. The server holds one order at a time, which goes from pending to ready as
 * challenges are posted and to valid once finalized. Handlers and test setters share this state
 * under one mutex.
 */
#include "testing/fake_acme.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "testing/pki.h"

namespace corvane::testing {
namespace {

constexpr std::string_view kPrefix = "urn:ietf:params:acme:error:";

// JWS parts are base64url without padding. Text that cannot be decoded gives "", which
// CheckSigned() then refuses as a header because it is not JSON.
std::string Decode(std::string_view b64) {
  auto bytes = base::DecodeBase64(b64, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  return bytes ? std::string(bytes->view()) : std::string();
}

// A missing or non-string member gives "", so results of Find() can be passed in unchecked. A
// header without a nonce thus ends as badNonce, since "" is not among the issued ones.
std::string Str(const base::json::Value* v) {
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

}  // namespace

// The route handlers capture the address of this object, so it lives on the heap and must stay in
// place while the server runs.
struct FakeAcme::State {
  FakePlatform server;

  // Lock order: mu is taken without the server's lock; it is a leaf lock.
  mutable std::mutex mu;
  uint64_t next_nonce = 1;                                                         // guarded by mu
  // Nonces issued and not yet spent. CheckSigned() erases one on use, so a replayed nonce is no
  // longer found.
  std::set<std::string> nonces;                                                    // guarded by mu
  int reject_nonces = 0;                                                           // guarded by mu
  // Answers queued by method and path, used up one per request from the front. Once a queue is
  // empty, the route answers normally again.
  std::map<std::pair<std::string, std::string>, std::deque<FakeAnswer>> injected;  // mu
  std::vector<std::pair<std::string, std::string>> profiles;                       // guarded by mu
  bool renewal_info = true;                                                        // guarded by mu
  // Keyed by request path, in order of arrival.
  std::map<std::string, std::vector<Signed>> signed_requests;                      // guarded by mu
  std::vector<std::string> identifiers;                                            // guarded by mu
  // Holds challenge paths such as /chall/0. The order is ready when there are as many of them as
  // identifiers.
  std::set<std::string> valid_challenges;                                          // guarded by mu
  // The decoded request from /finalize/1. While it is empty, ChainFor() sets no key for the leaf.
  std::vector<uint8_t> csr;                                                        // guarded by mu
  bool finalized = false;                                                          // guarded by mu
  std::string leaf_serial;                                                         // guarded by mu

  // Takes mu itself, so the caller must not hold it. The counter keeps the values distinct:
  // fakeNonce1, fakeNonce2 and so on.
  std::string NewNonce() {
    std::lock_guard lock(mu);
    std::string nonce = fmt::format("fakeNonce{}", next_nonce++);
    nonces.insert(nonce);
    return nonce;
  }

  // Refusals get a nonce as well, so a client told badNonce can retry with the one in that answer.
  FakeAnswer WithNonce(FakeAnswer answer) {
    answer.headers.emplace_back("Replay-Nonce", NewNonce());
    return answer;
  }

  // Runs before the body is looked at, so a request met by an injected answer is not recorded and
  // does not spend its nonce.
  std::optional<FakeAnswer> Injected(const FakeRequest& r) {
    std::lock_guard lock(mu);
    auto it = injected.find({r.method, r.path});
    if (it == injected.end() || it->second.empty()) return std::nullopt;
    FakeAnswer answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
  }

  // Checks the request's JWS the way a CA would, and records it. Returns a problem answer when
  // the request must be refused, else nothing (and the payload in `payload`).
  std::optional<FakeAnswer> CheckSigned(const FakeRequest& r, std::string& payload) {
    auto body = base::json::Parse(r.body);
    if (!body || !body->is_object()) return Problem(400, "malformed", "body is not a JWS");
    std::string header = Decode(Str(body->Find("protected")));
    payload = Decode(Str(body->Find("payload")));
    auto parsed = base::json::Parse(header);
    if (!parsed || !parsed->is_object()) return Problem(400, "malformed", "bad protected header");
    std::string nonce = Str(parsed->Find("nonce"));
    std::string url = Str(parsed->Find("url"));
    std::lock_guard lock(mu);
    // Recorded before the nonce and url checks, so SignedRequests() also lists requests refused by
    // them. A call retried once after badNonce leaves two entries.
    signed_requests[r.path].push_back({header, payload});
    // erase() returns 0 for a nonce that was not issued or is already used. A nonce found here is
    // spent even if a later check refuses the request.
    if (nonces.erase(nonce) == 0) return Problem(400, "badNonce", "unknown or used nonce");
    // Only requests with a good nonce count: after RejectNonces(2), the next two of these fail and
    // the third goes on.
    if (reject_nonces > 0) {
      reject_nonces--;
      return Problem(400, "badNonce", "nonce rejected on purpose");
    }
    // The signed url must name the address that was really called, which ties a signed request to
    // one route.
    if (url != server.URL(r.path)) return Problem(401, "unauthorized", "url header mismatch");
    return std::nullopt;
  }

  // Takes mu, so callers work out the status under the lock and release it before calling. Two
  // identifiers give the authorizations /authz/0 and /authz/1.
  std::string OrderJSON(std::string_view status) {
    std::lock_guard lock(mu);
    base::json::Writer w;
    w.BeginObject();
    w.Key("status");
    w.String(status);
    w.Key("identifiers");
    w.BeginArray();
    for (const auto& id : identifiers) {
      w.BeginObject();
      w.Key("type");
      w.String("dns");
      w.Key("value");
      w.String(id);
      w.EndObject();
    }
    w.EndArray();
    w.Key("authorizations");
    w.BeginArray();
    for (size_t i = 0; i < identifiers.size(); i++)
      w.String(server.URL(fmt::format("/authz/{}", i)));
    w.EndArray();
    w.Key("finalize");
    w.String(server.URL("/finalize/1"));
    // The certificate address appears only in a valid order; a client learns from it where to
    // download.
    if (status == "valid") {
      w.Key("certificate");
      w.String(server.URL("/cert/1"));
    }
    w.EndObject();
    return w.Take();
  }

  // One ACME route: injected answers first, then the signature checks, then `body`.
  void Route(std::string method, std::string path,
             std::function<FakeAnswer(const FakeRequest&, const std::string& payload)> body,
             bool is_signed = true) {
    // The handler outlives this call, so it keeps its own copies of body and is_signed.
    server.Handle(method, path, [this, body, is_signed](const FakeRequest& r) {
      if (auto answer = Injected(r)) return WithNonce(std::move(*answer));
      std::string payload;
      if (is_signed) {
        if (auto refused = CheckSigned(r, payload)) return WithNonce(std::move(*refused));
      }
      return WithNonce(body(r, payload));
    });
  }

  // Adds one authorization and one challenge route per identifier, paired by index. The handlers
  // look up names and status when a request arrives, not when they are registered.
  void RegisterAuthorizations(size_t count) {
    for (size_t i = 0; i < count; i++) {
      std::string authz = fmt::format("/authz/{}", i);
      std::string chall = fmt::format("/chall/{}", i);
      Route("POST", authz, [this, i, chall](const FakeRequest&, const std::string&) {
        std::string id, status;
        {
          std::lock_guard lock(mu);
          // A later order may have replaced the list with a shorter one, so an index past the end
          // gives an empty name.
          id = i < identifiers.size() ? identifiers[i] : "";
          status = valid_challenges.count(chall) != 0 ? "valid" : "pending";
        }
        return FakeAnswer{
            .body = fmt::format(
                R"({{"status":"{}","identifier":{{"type":"dns","value":"{}"}},)"
                R"("challenges":[{{"type":"dns-01","url":"{}","status":"{}","token":"tok{}"}}]}})",
                status, id, server.URL(chall), status, i)};
      });
      Route("POST", chall, [this, i, chall](const FakeRequest&, const std::string& payload) {
        std::string status = "pending";
        {
          std::lock_guard lock(mu);
          // An ACME client posts {} to say the challenge is ready, and it becomes valid at once,
          // with no DNS query made. A post with an empty payload only reads the status.
          if (payload == "{}") valid_challenges.insert(chall);
          if (valid_challenges.count(chall) != 0) status = "valid";
        }
        return FakeAnswer{
            .body = fmt::format(R"({{"type":"dns-01","url":"{}","status":"{}","token":"tok{}"}})",
                                server.URL(chall), status, i)};
      });
    }
  }

  // A chain for the finalized request's key (a key of its own before any finalize), with the
  // authority key identifier that renewal information needs.
  std::string ChainFor(std::string_view root_name) {
    std::vector<std::string> names;
    std::vector<uint8_t> request;
    std::string serial;
    {
      // Copies what is needed, so the certificates are made without holding the lock.
      std::lock_guard lock(mu);
      names = identifiers;
      request = csr;
      serial = leaf_serial;
    }
    Cert root = MakeCA(root_name);
    Cert intermediate = MakeCA("Fake ACME Intermediate", &root);
    CertOptions leaf_options{.subject = {}, .dns_names = names, .serial_hex = serial};
    // Only the key comes from the request; the names in the leaf come from the order.
    if (!request.empty()) leaf_options.key = Key::FromRequest(request);
    const std::vector<uint8_t> key_id(FakeAcme::kAuthorityKeyID.begin(),
                                      FakeAcme::kAuthorityKeyID.end());
    leaf_options.extensions.push_back(
        {.oid = "2.5.29.35", .value = DERElement(0x30, DERElement(0x80, key_id))});
    Cert leaf = MakeCert(leaf_options, &intermediate);
    // The root is left out, so a client has to get it elsewhere to verify the chain.
    return ChainPEM({leaf, intermediate});
  }
};

FakeAcme::FakeAcme() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Registered directly on the server and not through Route(), so the directory carries no nonce
  // and answers queued with Inject() do not apply to it.
  s.server.Handle("GET", "/dir", [&s](const FakeRequest&) {
    std::vector<std::pair<std::string, std::string>> profiles;
    bool renewal_info;
    {
      std::lock_guard lock(s.mu);
      profiles = s.profiles;
      renewal_info = s.renewal_info;
    }
    base::json::Writer w;
    w.BeginObject();
    for (auto [key, path] : {std::pair{"newNonce", "/nonce"},
                             {"newAccount", "/account"},
                             {"newOrder", "/order"},
                             {"revokeCert", "/revoke"},
                             {"keyChange", "/key-change"}}) {
      w.Key(key);
      w.String(s.server.URL(path));
    }
    // A client learns from this entry whether renewal information is offered, so leaving it out
    // stands for a CA without it.
    if (renewal_info) {
      w.Key("renewalInfo");
      w.String(s.server.URL("/renewal-info"));
    }
    w.Key("meta");
    w.BeginObject();
    w.Key("termsOfService");
    w.String(s.server.URL("/terms"));
    if (!profiles.empty()) {
      w.Key("profiles");
      w.BeginObject();
      for (const auto& [name, description] : profiles) {
        w.Key(name);
        w.String(description);
      }
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    return FakeAnswer{.body = w.Take()};
  });
  // Needs no signature, since a client has no nonce for its first signed request until this
  // answer. It still honours injected answers.
  s.server.Handle("HEAD", "/nonce", [&s](const FakeRequest& r) {
    if (auto answer = s.Injected(r)) return s.WithNonce(std::move(*answer));
    return s.WithNonce({.status = 200, .content_type = ""});
  });
  // Returns the same account address each time and echoes the contact list as JSON, or [] when the
  // payload has none.
  s.Route("POST", "/account", [&s](const FakeRequest&, const std::string& payload) {
    std::string contact = "[]";
    if (auto v = base::json::Parse(payload); v && v->Find("contact") != nullptr) {
      contact = base::json::Write(*v->Find("contact"));
    }
    return FakeAnswer{.status = 201,
                      .body = fmt::format(R"({{"status":"valid","contact":{},"orders":"{}"}})",
                                          contact, s.server.URL("/account/1/orders")),
                      .location = s.server.URL("/account/1")};
  });
  s.Route("POST", "/order", [&s](const FakeRequest&, const std::string& payload) {
    std::vector<std::string> ids;
    if (auto v = base::json::Parse(payload); v && v->Find("identifiers") != nullptr) {
      for (const auto& item : v->Find("identifiers")->items())
        ids.push_back(Str(item.Find("value")));
    }
    {
      // Replaces the previous order. Without clearing the challenges, validations from the old
      // order would count towards the new one.
      std::lock_guard lock(s.mu);
      s.identifiers = ids;
      s.valid_challenges.clear();
      s.finalized = false;
    }
    // Done before the answer is built, so the routes exist by the time the client learns their
    // addresses.
    s.RegisterAuthorizations(ids.size());
    return FakeAnswer{
        .status = 201, .body = s.OrderJSON("pending"), .location = s.server.URL("/order/1")};
  });
  s.Route("POST", "/order/1", [&s](const FakeRequest&, const std::string&) {
    bool all_valid, finalized;
    {
      std::lock_guard lock(s.mu);
      // Comparing sizes is enough, because the set holds each challenge path once and is emptied
      // by a new order. With two names and one valid challenge, 1 is not 2 and the order stays
      // pending.
      all_valid = s.valid_challenges.size() == s.identifiers.size();
      finalized = s.finalized;
    }
    return FakeAnswer{.body = s.OrderJSON(finalized ? "valid" : all_valid ? "ready" : "pending")};
  });
  // The answer already says valid, so a client need not poll the order after finalizing.
  s.Route("POST", "/finalize/1", [&s](const FakeRequest&, const std::string& payload) {
    if (auto v = base::json::Parse(payload); v && v->Find("csr") != nullptr) {
      auto der = base::DecodeBase64(Str(v->Find("csr")), base::Base64Alphabet::kURL,
                                    base::Base64Padding::kUnpadded);
      std::lock_guard lock(s.mu);
      if (der) s.csr.assign(der->span().begin(), der->span().end());
      s.finalized = true;
    }
    return FakeAnswer{.body = s.OrderJSON("valid"), .location = s.server.URL("/order/1")};
  });
  // This route and the next name each other as alternate, so a client can reach both chains from
  // either one. They differ in the root name, which shows as the issuer of the intermediate.
  s.Route("POST", "/cert/1", [&s](const FakeRequest&, const std::string&) {
    return FakeAnswer{
        .body = s.ChainFor("Fake ACME Root"),
        .content_type = "application/pem-certificate-chain",
        .headers = {{"Link", fmt::format("<{}>;rel=\"alternate\"", s.server.URL("/cert/1/alt"))},
                    {"Link", fmt::format("<{}>;rel=\"index\"", s.server.URL("/dir"))}}};
  });
  s.Route("POST", "/cert/1/alt", [&s](const FakeRequest&, const std::string&) {
    return FakeAnswer{
        .body = s.ChainFor("Fake ACME Alternate Root"),
        .content_type = "application/pem-certificate-chain",
        .headers = {{"Link", fmt::format("<{}>;rel=\"alternate\"", s.server.URL("/cert/1"))}}};
  });
  s.Route("POST", "/revoke", [](const FakeRequest&, const std::string&) {
    return FakeAnswer{.body = "", .content_type = ""};
  });
}

// Defined here because unique_ptr needs the complete State to destroy it.
FakeAcme::~FakeAcme() = default;

std::string FakeAcme::DirectoryURL() const { return state_->server.URL("/dir"); }
std::string FakeAcme::Origin() const { return state_->server.Origin(); }
std::string FakeAcme::URL(std::string_view path) const { return state_->server.URL(path); }
const std::string& FakeAcme::RootPEM() const { return state_->server.RootPEM(); }
FakePlatform& FakeAcme::server() { return state_->server; }

FakeAnswer FakeAcme::Problem(int status, std::string_view type, std::string_view detail,
                             std::string retry_after) {
  // A type without a colon gets the ACME prefix, so badNonce becomes
  // urn:ietf:params:acme:error:badNonce. A full URN is passed through unchanged.
  std::string full = type.find(':') == std::string_view::npos
                         ? std::string(kPrefix) + std::string(type)
                         : std::string(type);
  base::json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(full);
  if (!detail.empty()) {
    w.Key("detail");
    w.String(detail);
  }
  w.Key("status");
  w.Int(status);
  w.EndObject();
  return FakeAnswer{.status = status,
                    .body = w.Take(),
                    .content_type = "application/problem+json",
                    .retry_after = std::move(retry_after)};
}

// Adds to answers still queued for the same method and path. Both must match the request exactly.
void FakeAcme::Inject(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(state_->mu);
  auto& queue = state_->injected[{std::move(method), std::move(path)}];
  for (auto& a : answers) queue.push_back(std::move(a));
}

void FakeAcme::SetLeafSerial(std::string serial_hex) {
  std::lock_guard lock(state_->mu);
  state_->leaf_serial = std::move(serial_hex);
}

// Sets the number still to refuse and does not add to it; 0 ends the refusals.
void FakeAcme::RejectNonces(int count) {
  std::lock_guard lock(state_->mu);
  state_->reject_nonces = count;
}

void FakeAcme::SetProfiles(std::vector<std::pair<std::string, std::string>> profiles) {
  std::lock_guard lock(state_->mu);
  state_->profiles = std::move(profiles);
}

void FakeAcme::SetRenewalInfo(bool offered) {
  std::lock_guard lock(state_->mu);
  state_->renewal_info = offered;
}

// Returns a copy, because the server's handlers may add requests while the test reads the list. A
// path with no requests gives an empty list.
std::vector<FakeAcme::Signed> FakeAcme::SignedRequests(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->signed_requests.find(std::string(path));
  return it == state_->signed_requests.end() ? std::vector<Signed>{} : it->second;
}

}  // namespace corvane::testing
