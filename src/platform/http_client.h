// Outgoing HTTPS requests: one request, one answer, under the caller's context. Every client the
// agent builds verifies the server with TLS 1.2 or later, never follows a redirect, and refuses an
// answer longer than the request's limit instead of cutting it short (an answer that declares a
// longer body is refused before any of it is read). Plain http is sent only by a client made for
// it (allow_plain_http), for public documents that are published that way.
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
// The request could not be built: a malformed URL, method or header, or a scheme other than https
// (or http, for a client that allows it).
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

// Receives an answer's body as it arrives, in place of HttpResponse::body, for answers too large
// to hold in memory. Called on the thread inside Do; the request's response_limit still bounds
// the bytes handed over.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // The final answer's status and headers, once, before any of its body. False ends the
  // transfer: Do then fails with kErrHttpResponseBody.
  virtual bool Begin(int status, const HttpHeaders& headers) = 0;
  // The next bytes of the body. False ends the transfer the same way.
  virtual bool Write(std::span<const uint8_t> bytes) = 0;
};

struct HttpRequest {
  std::string method = "GET";  // an HTTP token: "GET", "POST", "PUT", "DELETE"
  std::string url{};           // absolute https URL (or http, see allow_plain_http)
  // Sent in this order after the secret headers. A header given twice is sent twice; callers that
  // want one value give it once. An empty value is sent as an empty value.
  std::vector<HttpHeader> headers{};
  std::vector<SecretHttpHeader> secret_headers{};
  // Borrowed for the duration of Do. Absent: no body (a POST or PUT then sends Content-Length 0).
  std::optional<std::string_view> body{};
  // Largest answer body accepted; one byte more fails with kErrHttpResponseTooLarge.
  size_t response_limit = 1 << 20;
  // When set, the body goes to this sink and HttpResponse::body stays empty. Borrowed for the
  // duration of Do.
  HttpBodySink* body_sink = nullptr;
  // For callers that judge the status before the length: only a 2xx answer's body is read. Any
  // other answer, and a 2xx answer whose Content-Length exceeds response_limit, is returned with
  // its status, headers and redirect target, no body and `body_unread` set.
  bool status_before_body = false;
};

struct HttpResponse {
  int status = 0;
  // The reason phrase of the status line ("Not Found"); empty when the server sent none (HTTP/2).
  std::string reason;
  HttpHeaders headers;
  // For an answer with a Location header, that location resolved against the request's URL, as
  // a client following it would request it; empty otherwise.
  std::string redirect_url;
  // At most the request's response_limit bytes. Held in a wiping buffer because some answers carry
  // secrets (delivered credentials); the bytes are overwritten when the response is destroyed.
  base::SecretBuffer body;
  // The body was left unread (see HttpRequest::status_before_body).
  bool body_unread = false;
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

// The addresses a request may connect to for `host` (the URL's host; an IP literal is passed too,
// IPv6 without brackets), as literal texts in the order to try them. An error refuses the host.
// Called on the requesting thread before every request, also when a pooled connection would be
// reused. A host that is an IP literal is connected to as written once the resolver approves it.
using ResolveFunc = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx,
                                                                         std::string_view host)>;
struct HttpClientOptions {
  // Time from the start of an attempt until the answer's headers are complete.
  base::Duration header_timeout = base::kSecond * 20;
  // Time for the whole attempt: connecting, sending, waiting and reading the body.
  base::Duration request_timeout = base::kSecond * 30;
  // Time to establish a connection (TCP and TLS); zero leaves the HTTP stack's own limit.
  base::Duration connect_timeout{};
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
  // Accept http URLs as well as https. Only for clients that fetch public documents which are
  // served over plain HTTP by design (CRL distribution points); never for a request that carries
  // a credential.
  bool allow_plain_http = false;
  // When set, the client connects only to the addresses this returns for each request's host,
  // never resolving names itself; an error fails the request with kErrHttpTransport whose
  // Cause() is the resolver's error. Without it, the host's resolver is used.
  ResolveFunc resolve{};
  // How the server's certificate is judged. kStandard: chain and name verification, then
  // verify_connection when set. kHookOnly: no chain, expiry or name verification; verify_connection
  // alone decides, on every new connection (sessions are not resumed), and sees the certificates
  // the server sent with an empty verified_chain; it must be set. kNone: nothing is verified.
  enum class PeerVerification { kStandard, kHookOnly, kNone };
  PeerVerification peer_verification = PeerVerification::kStandard;
  // Speak HTTP/1.1 only, never offering a newer version.
  bool http1_only = false;
  // Interval of TCP keep-alive probes on idle connections; zero leaves keep-alive off.
  base::Duration tcp_keepalive{};
  // Idle connections kept for reuse across all hosts, and how long each may stay idle.
  size_t max_idle_connections = 32;
  base::Duration idle_lifetime = base::kSecond * 90;
  // Keep the cookies servers set and send them back on later requests of this client, as a
  // browser session would. The store lives in memory with the client.
  bool cookie_store = false;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request and reads its answer. Any status is an answer (3xx included: redirects are
  // never followed). Fails with the context's error when `ctx` is done before or during the
  // request, else with one of the kErrHttp* kinds.
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) = 0;
};

// The reason of a failed request without the client's own prefix: for a transport failure the
// connection's or TLS layer's text ("Connection refused", a verification hook's message), for
// other failures the error's own text.
std::string HttpFailureReason(const base::Error& error);

// A client with the host's HTTP stack. Fails only when extra_roots_pem holds no certificate or
// cannot be read.
base::Result<std::unique_ptr<HttpClient>> NewHttpClient(HttpClientOptions options);

}  // namespace corvane::platform
