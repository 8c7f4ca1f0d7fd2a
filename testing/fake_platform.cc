/*
 * Runs an HTTPS server whose answers tests script per method and path, and records what arrives.
 * Each request goes through State::Handle on a server thread: it is copied into a FakeRequest,
 * checked for the fixed headers, matched to a route and logged under the lock, then delayed or
 * held if the answer says so, and finally sent in one of several body styles. Test threads and
 * server threads share State through one mutex and one condition variable. Release and Stop set
 * flags that the waiting server threads watch.
 */
#include "testing/fake_platform.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/fake_tls_server.h"
#include "testing/pki.h"

namespace corvane::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
  // casts matter because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Far above any body a test sends; a longer one is answered 413 without being read.
constexpr size_t kMaxRequestBody = 16 << 20;

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

size_t FakeRequest::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); }));
}

// The fields above mu are written only by the constructor, so they are read without the lock;
// those below it need the lock.
struct FakePlatform::State {
  struct Route {
    std::vector<FakeAnswer> answers;
    // Counts the requests answered from the script and may run past its end; Handle limits the
    // index.
    size_t next = 0;
    Handler handler;  // when set, answers instead of `answers`
  };

  FakePlatformOptions options;
  std::optional<Cert> ca;
  std::optional<Cert> leaf;
  std::string root_pem;
  std::unique_ptr<FakeTlsServer> server;
  int port = 0;

  // Lock order: mu is a leaf lock.
  mutable std::mutex mu;
  // Shared by waits for different things: a logged request, Release and Stop. Wake-ups therefore
  // use notify_all, and each wait tests its own condition.
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Route> routes;  // guarded by mu
  std::vector<FakeRequest> log;                                 // guarded by mu
  std::vector<std::string> faults;                              // guarded by mu
  bool stopping = false;                                        // guarded by mu
  bool released = false;                                        // guarded by mu

  // Returns the first fault found, or empty text if there is none. An empty api_key turns the
  // whole check off.
  std::string CheckFixedHeaders(const FakeRequest& r) const {
    if (options.api_key.empty()) return {};
    auto exactly_once = [&](std::string_view name, std::string_view want) -> std::string {
      // The count comes first because Header returns just the first value and would hide a
      // repeated header.
      if (r.HeaderCount(name) != 1) {
        return fmt::format("{} sent {} times", name, r.HeaderCount(name));
      }
      if (r.Header(name) != want) return fmt::format("{} is \"{}\"", name, r.Header(name));
      return {};
    };
    // Version "1.2.3" gives "corvane-agent/1.2.3 (windows; amd64)" here and "CorvaneAgent/1.2.3"
    // below. Both are named variables because the list in the loop holds only views of them.
    std::string agent = fmt::format("corvane-agent/{} (windows; amd64)", options.version);
    std::string user_agent = "CorvaneAgent/" + options.version;
    for (auto [name, want] :
         {std::pair<std::string_view, std::string_view>{"X-Api-Key", options.api_key},
          {"X-Corvane-Agent", agent},
          {"User-Agent", user_agent},
          {"Accept", "application/json"}}) {
      std::string fault = exactly_once(name, want);
      // The key itself never appears in a fault line.
      if (!fault.empty()) return name == "X-Api-Key" ? "X-Api-Key is missing or wrong" : fault;
    }
    if (!r.body.empty()) return exactly_once("Content-Type", "application/json");
    if (r.HeaderCount("Content-Type") != 0) return "Content-Type sent without a body";
    return {};
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    FakeRequest r;
    r.method = req.method;
    r.path = req.path;
    // Taken from the raw target, since req.path is already decoded and has no query.
    if (size_t q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these to what it received.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    std::string fault = CheckFixedHeaders(r);

    FakeAnswer answer{.status = 404, .body = R"({"detail":"no such route"})"};
    Handler handler;
    // A second copy, because r may be moved into the log before the handler needs the request.
    FakeRequest seen = r;
    {
      // Picking the answer and logging happen under one lock, so a route's scripted answers are
      // given out in the order in which its requests are logged. A request with a header fault is
      // logged too but uses up no answer.
      std::lock_guard lock(mu);
      if (!fault.empty()) faults.push_back(fmt::format("{} {}: {}", r.method, r.path, fault));
      auto it = routes.find({r.method, r.path});
      if (fault.empty() && it != routes.end()) {
        Route& route = it->second;
        if (route.handler) {
          handler = route.handler;
        } else if (!route.answers.empty()) {
          // With two answers the index runs 0, 1, 1 and so on. The empty check above keeps size()
          // - 1 from wrapping; an empty script leaves the 404.
          answer = route.answers[std::min(route.next, route.answers.size() - 1)];
          route.next++;
        }
      }
      if (options.keep_requests) log.push_back(std::move(r));
    }
    // Comes before any delay or hold, so WaitForRequests can return while the client is still
    // waiting for its answer.
    cv.notify_all();
    // Runs on a copy of the handler with the lock released: a handler that calls Requests() locks
    // mu itself, and replacing the route meanwhile does not affect this call.
    if (handler) answer = handler(seen);
    if (!fault.empty()) {
      res.status = 400;
      res.set_content(fmt::format(R"({{"detail":"fixed headers: {}"}})", fault),
                      "application/json");
      return;
    }
    if (answer.delay > base::Duration()) {
      std::unique_lock lock(mu);
      // When Stop ends the wait early, the answer is still prepared below.
      cv.wait_for(lock, answer.delay.Chrono(), [&] { return stopping; });
    }
    if (answer.held) {
      std::unique_lock lock(mu);
      // released is never cleared, so after one Release later held answers pass straight through.
      cv.wait(lock, [&] { return released || stopping; });
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
    if (!answer.date.empty()) res.set_header("Date", answer.date);
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    // The body styles are tried in a fixed order and the first that applies wins: trickle, then
    // chunked or shared_body, then close_after, then a plain body.
    if (answer.trickle > base::Duration()) {
      // The provider runs after Handle has returned, so it shares ownership of the body instead of
      // referring to the local answer.
      auto body = std::make_shared<std::string>(std::move(answer.body));
      std::string type =
          answer.content_type.empty() ? "application/octet-stream" : answer.content_type;
      res.set_content_provider(
          body->size(), type,
          [this, body, pause = answer.trickle](size_t offset, size_t, httplib::DataSink& sink) {
            // httplib calls the provider again with a higher offset until the announced length is
            // written. "abc" with a one-second trickle takes about three seconds, as the last byte
            // is followed by a pause too.
            if (!sink.write(body->data() + offset, 1)) return false;
            std::unique_lock lock(mu);
            cv.wait_for(lock, pause.Chrono(), [&] { return stopping; });
            return !stopping;
          });
      return;
    }
    if (answer.chunked || answer.shared_body) {
      std::shared_ptr<const std::string> body =
          answer.shared_body ? answer.shared_body
                             : std::make_shared<const std::string>(std::move(answer.body));
      std::string type =
          answer.content_type.empty() ? "application/octet-stream" : answer.content_type;
      res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
        constexpr size_t kChunk = 1 << 16;
        if (offset < body->size()) {
          // Sends at most 65536 bytes a call: a body of 100000 goes out as 65536, then 34464, and
          // the next call ends the stream.
          return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
        }
        sink.done();
        return true;
      });
      return;
    }
    if (answer.close_after) {
      auto body = std::make_shared<std::string>(std::move(answer.body));
      // Limited to the body's size: with close_after 10 and a body of 4 bytes all 4 are sent, and
      // the connection still closes.
      size_t cut = std::min(*answer.close_after, body->size());
      std::string type =
          answer.content_type.empty() ? "application/octet-stream" : answer.content_type;
      res.set_content_provider(body->size(), type,
                               [body, cut](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body->data(), cut);
                                 return false;  // ends the connection mid-body
                               });
      return;
    }
    if (!answer.content_type.empty()) {
      res.set_content(answer.body, answer.content_type);
    } else {
      // Sets the body directly because set_content would also add a Content-Type header.
      res.body = std::move(answer.body);
    }
  }
};

FakePlatform::FakePlatform(FakePlatformOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.ca = MakeCA("Corvane Test Platform CA");
  s.leaf = MakeCert({.subject = {{"CN", "127.0.0.1"}},
                     .dns_names = s.options.server_dns_names,
                     .ip_addresses = s.options.server_ip_addresses,
                     .ext_key_usage = "serverAuth"},
                    &*s.ca);
  s.root_pem = s.ca->PEM();
  // Started last, since a request may reach Handle as soon as the server listens. The callback's
  // reference stays valid because State lives on the heap at a fixed address.
  s.server = std::make_unique<FakeTlsServer>(
      *s.leaf, "127.0.0.1", kMaxRequestBody,
      [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); },
      "fake platform");
  s.port = s.server->port();
}

// Stop has to come first: server is declared before mu and cv, so it is destroyed after the lock
// and tables that its threads use.
FakePlatform::~FakePlatform() { Stop(); }

void FakePlatform::Release() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock so that a thread between testing the flag and going to sleep cannot miss
    // the wake-up.
    state_->released = true;
  }
  state_->cv.notify_all();
}

void FakePlatform::Stop() {
  {
    std::lock_guard lock(state_->mu);
    // The flag is set and the waits are woken before the server is stopped; otherwise a held
    // answer would keep its server thread blocked.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server->Stop();
}

std::string FakePlatform::Origin() const {
  return fmt::format("https://127.0.0.1:{}", state_->port);
}

std::string FakePlatform::URL(std::string_view path) const { return Origin() + std::string(path); }

int FakePlatform::port() const { return state_->port; }

const std::string& FakePlatform::RootPEM() const { return state_->root_pem; }

void FakePlatform::Answer(std::string method, std::string path, FakeAnswer answer) {
  Script(std::move(method), std::move(path), {std::move(answer)});
}

void FakePlatform::Script(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(state_->mu);
  // Replaces the whole route, so a script set again starts from its first answer and an earlier
  // handler is dropped.
  state_->routes[{std::move(method), std::move(path)}] = State::Route{std::move(answers), 0, {}};
}

void FakePlatform::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes[{std::move(method), std::move(path)}] = State::Route{{}, 0, std::move(handler)};
}

std::vector<FakeRequest> FakePlatform::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<FakeRequest> FakePlatform::Requests(std::string_view method,
                                                std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<FakeRequest> out;
  for (const auto& r : state_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakePlatform::Handshakes() const { return state_->server->Handshakes(); }

bool FakePlatform::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts every logged request, whatever its route and including those with header faults. Gives
  // false if the timeout passes first.
  return state_->cv.wait_for(lock, timeout.Chrono(), [&] { return state_->log.size() >= n; });
}

std::vector<std::string> FakePlatform::HeaderFaults() const {
  std::lock_guard lock(state_->mu);
  return state_->faults;
}

}  // namespace corvane::testing
