// A stand-in for the Corvane platform API in tests: an HTTPS server on 127.0.0.1 (port chosen by
// the system) with a certificate from a test CA made at start-up, answers scripted per route, and
// a log of every request it received.
//
// Typical use:
//   testing::FakePlatform platform({.api_key = "ck_test.key", .version = "1.2.3"});
//   platform.Answer("GET", "/api/v1/auth/me", {.body = R"({"tenant_id":"..."})"});
//   ... call the code under test with platform.Origin() and a client trusting platform.RootPEM()
//   EXPECT_EQ(platform.Requests().size(), 1u);
//   EXPECT_THAT(platform.HeaderFaults(), IsEmpty());
//
// Destroy (or Stop) the fake after the clients that talk to it: a client's pooled connection keeps
// a server thread waiting until it closes.
//
// Thread safety: every method may be called from any thread while the server runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace corvane::testing {

// One scripted answer.
struct FakeAnswer {
  int status = 200;
  std::string body{};
  // Sent as Content-Type when not empty.
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Shorthands for headers the platform client reads; each is sent when not empty.
  std::string retry_after{};
  std::string date{};      // an HTTP date, sent as Date
  std::string location{};  // a redirect target, sent as Location (pair with a 3xx status)
  // The server waits this long (in real time) before answering; Stop cuts the wait short. Tests
  // use it with a context they cancel, not to wait for time.
  base::Duration delay{};
  // The server answers only once the test calls Release (or Stop), so that a test can act while
  // the client waits, however long that takes on a busy machine.
  bool held = false;
  // Announce the whole body's length but send only this many bytes, then close the connection.
  std::optional<size_t> close_after{};
  // When positive: send the body one byte at a time, pausing this long (in real time) after each
  // byte; Stop cuts the pauses short. For the client's whole-attempt limit.
  base::Duration trickle{};
  // Send the body in chunks without a Content-Length, as a server that does not know the length
  // in advance does.
  bool chunked = false;
  // When set, sent chunked in place of `body` and never copied: for large bodies that a
  // benchmark downloads many times without the server's copies counting as the client's memory.
  std::shared_ptr<const std::string> shared_body{};
};

// One request as the server received it.
struct FakeRequest {
  std::string method;
  std::string path;   // decoded path, without the query
  std::string query;  // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (any letter case), or empty text.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

struct FakePlatformOptions {
  // When not empty, every request must carry the agent's fixed headers: X-Api-Key with this key,
  // X-Corvane-Agent and User-Agent with `version`, Accept "application/json", and Content-Type
  // "application/json" exactly when it has a body. A request that does not is answered 400 and
  // noted in HeaderFaults().
  std::string api_key{};
  std::string version{};
  // The subject alternative names of the server certificate (issued by the test CA).
  std::vector<std::string> server_dns_names = {"localhost"};
  std::vector<std::string> server_ip_addresses = {"127.0.0.1"};
  // Off: Requests() stays empty and WaitForRequests never succeeds, so that a fake serving for
  // a long time (as a program of its own) does not keep every request it ever received.
  bool keep_requests = true;
};

class FakePlatform {
 public:
  explicit FakePlatform(FakePlatformOptions options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "https://127.0.0.1:<port>", and that origin followed by `path` (which may hold a query).
  std::string Origin() const;
  std::string URL(std::string_view path) const;
  int port() const;
  // The test CA that issued the server certificate, as PEM.
  const std::string& RootPEM() const;

  // Every request to `method` `path` (exact path, query ignored) gets `answer`.
  void Answer(std::string method, std::string path, FakeAnswer answer);
  // Requests get the answers in turn; the last one repeats.
  void Script(std::string method, std::string path, std::vector<FakeAnswer> answers);
  // Every request to `method` `path` is answered by `handler`, called on a server thread without
  // the fake's lock held (it may call Requests()). Replaces scripted answers of that route. For
  // routes whose answer depends on the request: a signed certificate, a stored TXT value.
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;
  void Handle(std::string method, std::string path, Handler handler);
  // Requests to routes without answers get 404 with a JSON detail.

  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> Requests(std::string_view method, std::string_view path) const;
  // TLS handshakes the server has seen: connections that reached it.
  size_t Handshakes() const;
  // Blocks (in real time, up to `timeout`) until at least `n` requests have arrived.
  bool WaitForRequests(size_t n, base::Duration timeout = base::kSecond * 10) const;
  // Fixed-header faults, one line per faulty request: "<METHOD> <path>: <what>".
  std::vector<std::string> HeaderFaults() const;

  // Lets every held answer go, now and from now on.
  void Release();
  // Stops serving; pending delays end at once. Called by the destructor.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
