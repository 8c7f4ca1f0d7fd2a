// Outgoing HTTPS requests: one request, one answer, under the caller's context. Every client the
// agent builds verifies the server with TLS 1.2 or later, never follows a redirect, and refuses an
// answer longer than the request's limit instead of cutting it short.
//
// Thread safety: an HttpClient may be used by any number of threads at once. Requests hold no
// state between calls except the pooled connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "base/time.h"

namespace corvane::platform {

// Failure kinds of Do, matched with Is(). Only the context's own errors come back without one of
// these identities.
//
// The request could not be built: a malformed URL, method or header, or a scheme other than https.
extern const base::Error kErrHttpInvalidRequest;
// No answer arrived: connection, TLS, time limit of the attempt or of the answer's headers.
extern const base::Error kErrHttpTransport;
// The answer's headers arrived, but its body could not be read to the end.
extern const base::Error kErrHttpResponseBody;
// The answer's body is longer than the request's response_limit.
extern const base::Error kErrHttpResponseTooLarge;

struct HttpHeader {
  std::string name{};
  std::string value{};
};

// A header whose value is a secret (an API key). The value is borrowed for the duration of Do,
// never copied into ordinary strings and never part of an error text.
struct SecretHttpHeader {
  std::string name{};
  std::span<const uint8_t> value{};
};

struct HttpRequest {
  std::string method = "GET";  // an HTTP token: "GET", "POST", "PUT", "DELETE"
  std::string url{};           // absolute https URL
  // Sent in this order after the secret headers. A header given twice is sent twice; callers that
  // want one value give it once. An empty value is sent as an empty value.
  std::vector<HttpHeader> headers{};
  std::vector<SecretHttpHeader> secret_headers{};
  // Borrowed for the duration of Do. Absent: no body (a POST or PUT then sends Content-Length 0).
  std::optional<std::string_view> body{};
  // Largest answer body accepted; one byte more fails with kErrHttpResponseTooLarge.
  size_t response_limit = 1 << 20;
};

// Answer headers in the order received. Names compare without regard to ASCII case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  // The first value of `name`, or empty text when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<HttpHeader>& all() const { return headers_; }
  void Clear() { headers_.clear(); }

 private:
  std::vector<HttpHeader> headers_;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  // At most the request's response_limit bytes. Held in a wiping buffer because some answers carry
  // secrets (delivered credentials); the bytes are overwritten when the response is destroyed.
  base::SecretBuffer body;
};

// What a connection-verification hook sees once the standard verification has succeeded: the
// certificates the server sent (leaf first) and the chain that verification built (leaf first,
// ending at a trusted root), all DER.
struct TlsPeer {
  std::string server_name;
  std::vector<std::vector<uint8_t>> peer_certificates;
  std::vector<std::vector<uint8_t>> verified_chain;
};

// Returns an error to refuse the connection; the request then fails with kErrHttpTransport
// wrapping that error. Called on the requesting thread, for new connections only (sessions are
// not resumed while a hook is set, so every connection is verified by it).
using VerifyConnectionFunc = std::function<base::Status(const TlsPeer&)>;

struct HttpClientOptions {
  // Time from the start of an attempt until the answer's headers are complete.
  base::Duration header_timeout = base::kSecond * 20;
  // Time for the whole attempt: connecting, sending, waiting and reading the body.
  base::Duration request_timeout = base::kSecond * 30;
  // Connections open at once to one scheme, host and port; further requests wait for a free one
  // within their own context.
  int max_connections_per_host = 8;
  // Extra trust anchors (PEM certificates) added to the system's trust store, or used alone when
  // only_extra_roots is set.
  std::string extra_roots_pem{};
  bool only_extra_roots = false;
  // Use the proxy named by the standard proxy environment variables (https_proxy, no_proxy...).
  // Off: every request goes directly to its host.
  bool use_environment_proxy = false;
  VerifyConnectionFunc verify_connection{};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request and reads its answer. Any status is an answer (3xx included: redirects are
  // never followed). Fails with the context's error when `ctx` is done before or during the
  // request, else with one of the kErrHttp* kinds.
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) = 0;
};

// A client with the host's HTTP stack. Fails only when extra_roots_pem holds no certificate or
// cannot be read.
base::Result<std::unique_ptr<HttpClient>> NewHttpClient(HttpClientOptions options);

}  // namespace corvane::platform
