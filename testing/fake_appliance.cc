/*
 * Runs a scripted HTTPS server in which State::Serve turns an incoming request into a log entry
 * and then an answer. The constructor makes a CA, issues the leaf the options ask for and starts
 * the server with a callback into State, so server threads and test threads meet in State's maps
 * and log, under mu. Serve chooses the answer while holding the lock but runs handlers without it.
 * Stop wakes delayed answers before it shuts the server down, and the destructor goes through
 * Stop.
 */
#include "testing/fake_appliance.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/json/writer.h"
#include "testing/fake_tls_server.h"
#include "testing/pki.h"

namespace corvane::testing {
namespace {

// Far above the largest body a driver sends (a PKCS#12 archive, a base64 file).
constexpr size_t kMaxRequestBody = 16 << 20;

}  // namespace

struct FakeAppliance::State {
  struct Fault {
    FakeAnswer answer;
    // Requests still to answer: a positive count drops by one per hit, 0 is used up (the entry
    // stays in the map but is skipped), and a negative count never changes.
    int times = -1;
  };
  FakeApplianceOptions options;
  std::optional<Cert> ca;
  std::optional<Cert> leaf;
  std::string root_pem;
  // Members are destroyed in reverse order, so mu, cv, the maps and the log go before the server.
  // Serve uses them, so Stop has to run first, as it does in the destructor.
  std::unique_ptr<FakeTlsServer> server;
  int port = 0;

  // Lock order: mu is a leaf lock.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, FakeAnswer> answers;  // guarded by mu
  std::map<std::pair<std::string, std::string>, Handler> handlers;    // guarded by mu
  std::map<std::pair<std::string, std::string>, Fault> faults;        // guarded by mu
  Handler fallback;                                                   // guarded by mu
  std::vector<ApplianceRequest> log;                                  // guarded by mu
  bool stopping = false;                                              // guarded by mu

  void Serve(const httplib::Request& req, httplib::Response& res) {
    ApplianceRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (size_t q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these four entries itself from the socket; the client did not send them, so
      // they stay out of the log.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    for (const auto& [name, part] : req.files) {
      r.parts.push_back({part.name, part.filename, part.content_type, part.content});
    }
    std::optional<FakeAnswer> answer;
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Logged before an answer is chosen, so faulted and unrouted requests are recorded too, and
      // a handler that calls Requests() finds its own request there.
      log.push_back(r);
      const auto key = std::make_pair(r.method, r.path);
      // Precedence is fault, fixed answer, handler, fallback. A fault set with times 2 answers two
      // requests (2 to 1, then 1 to 0); the third finds 0 and gets the route's own answer.
      if (auto f = faults.find(key); f != faults.end() && f->second.times != 0) {
        answer = f->second.answer;
        if (f->second.times > 0) f->second.times--;
      } else if (auto a = answers.find(key); a != answers.end()) {
        answer = a->second;
      } else if (auto h = handlers.find(key); h != handlers.end()) {
        handler = h->second;
      } else {
        handler = fallback;
      }
    }
    if (!answer) {
      // The handler is a copy and mu is released here, so it may itself call Answer, Fault or
      // Requests; with mu held those calls would deadlock.
      answer = handler ? handler(r)
                       : FakeAnswer{.status = 404, .body = R"({"message":"no such route"})"};
    }
    if (answer->delay > base::Duration()) {
      std::unique_lock lock(mu);
      // Waiting on cv releases mu for other requests and lets Stop cut the delay short; a plain
      // sleep would hold up shutdown.
      cv.wait_for(lock, answer->delay.Chrono(), [&] { return stopping; });
    }
    res.status = answer->status;
    for (const auto& [k, v] : answer->headers) res.set_header(k, v);
    if (!answer->location.empty()) res.set_header("Location", answer->location);
    if (!answer->content_type.empty()) {
      res.set_content(answer->body, answer->content_type);
    } else {
      res.body = std::move(answer->body);
    }
  }
};

FakeAnswer JSONAnswer(std::string body, int status) {
  return FakeAnswer{.status = status, .body = std::move(body)};
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

std::string JSONField(const base::json::Value* object, std::string_view key) {
  // A null object, a value that is not an object, a missing key and a member of another type, such
  // as a number, all end as the empty string.
  const base::json::Value* m =
      object != nullptr && object->is_object() ? object->Find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // An escape needs two characters after the percent sign, so a trailing "%4" is copied as it
    // stands. "a%2Fb+c" becomes "a/b c"; the extra step of 2 skips the digits.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

void OpenPKCS12(ApplianceImport& import) {
  // d2i_PKCS12 advances the pointer it is given, so it gets this local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(import.content.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(import.content.size()));
  if (p12 == nullptr) return;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12, import.passphrase.c_str(), &key, &cert, &ca) == 1 && cert != nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // data points into memory owned by the BIO, so the text must be copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    import.leaf_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    import.key_matches = key != nullptr && X509_check_private_key(cert, key) == 1;
    import.extra_certificates = ca != nullptr ? sk_X509_num(ca) : 0;
  }
  // These run whether or not the archive opened: the pointers start as null, and OpenSSL's free
  // functions accept null.
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(p12);
}

FakeAppliance::FakeAppliance(FakeApplianceOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.ca = MakeCA("Corvane Test Appliance CA");
  CertOptions leaf{.subject = {{"CN", "appliance.test"}},
                   .dns_names = {"localhost"},
                   .ip_addresses = {"127.0.0.1", "::1"},
                   .ext_key_usage = "serverAuth"};
  switch (s.options.leaf) {
    case ApplianceLeaf::kValid:
      s.leaf = MakeCert(leaf, &*s.ca);
      break;
    case ApplianceLeaf::kExpired: {
      const base::Time now = base::Time::FromChrono(std::chrono::system_clock::now());
      // The validity window runs from 30 days ago to 1 day ago, so the dates are in order and only
      // the expiry is wrong.
      leaf.not_before = now.Add(-base::kHour * 24 * 30);
      leaf.not_after = now.Add(-base::kHour * 24);
      s.leaf = MakeCert(leaf, &*s.ca);
      break;
    }
    case ApplianceLeaf::kWrongName:
      leaf.dns_names = {"other.test"};
      leaf.ip_addresses = {};
      s.leaf = MakeCert(leaf, &*s.ca);
      break;
    case ApplianceLeaf::kSelfSigned:
      // No issuer is passed, so this leaf does not chain to the CA that RootPEM() returns.
      s.leaf = MakeCert(leaf, nullptr);
      break;
  }
  s.root_pem = s.ca->PEM();
  // The callback keeps a reference to State, which lives on the heap behind state_ and so does not
  // move.
  s.server = std::make_unique<FakeTlsServer>(
      *s.leaf, s.options.listen, kMaxRequestBody,
      [&s](const httplib::Request& req, httplib::Response& res) { s.Serve(req, res); },
      "fake appliance");
  s.port = s.server->port();
}

FakeAppliance::~FakeAppliance() { Stop(); }

void FakeAppliance::Stop() {
  {
    std::lock_guard lock(state_->mu);
    // Set under mu so that a delayed request cannot test the flag, miss the notification and then
    // sleep out its whole delay.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server->Stop();
}

// The accessors from here to LeafSHA256 take no lock: the constructor sets what they read and
// nothing changes it later.
const std::string& FakeAppliance::host() const { return state_->options.listen; }
int FakeAppliance::port() const { return state_->port; }
const std::string& FakeAppliance::RootPEM() const { return state_->root_pem; }
std::vector<uint8_t> FakeAppliance::LeafDER() const { return state_->leaf->DER(); }

std::string FakeAppliance::LeafSHA256() const {
  const std::vector<uint8_t> der = LeafDER();
  uint8_t sum[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), sum, &n, EVP_sha256(), nullptr);
  return base::Hex(std::span<const uint8_t>(sum, n));
}

void FakeAppliance::Answer(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mu);
  // Replaces an earlier answer for the same method and path. A handler on that route stays
  // registered but is not reached, since fixed answers are looked up first.
  state_->answers[{std::move(method), std::move(path)}] = std::move(answer);
}

void FakeAppliance::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeAppliance::Fallback(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(handler);
}

void FakeAppliance::Fault(std::string method, std::string path, FakeAnswer answer, int times) {
  std::lock_guard lock(state_->mu);
  state_->faults[{std::move(method), std::move(path)}] = State::Fault{std::move(answer), times};
}

void FakeAppliance::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<ApplianceRequest> FakeAppliance::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<std::string> FakeAppliance::RequestLines() const {
  std::vector<std::string> out;
  // Requests() returns a copy of the log, so the lines are built without holding mu.
  for (const auto& r : Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

void FakeAppliance::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

size_t FakeAppliance::Handshakes() const { return state_->server->Handshakes(); }

}  // namespace corvane::testing
