// The agent's one HTTPS client of the platform API. Every platform request goes through
// callFull: the endpoint and key checks, the fixed headers, the request and answer size caps,
// bounded retries of temporary failures, and the mapping of answers to results and errors.
//
// A Client keeps no per-call state: the API base and key come with every call, so one Client
// lives for the whole service and is never rebuilt when either changes. Calls run synchronously on
// the caller's thread; any number of threads may use one Client at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/backoff.h"
#include "cloud/endpoints.h"
#include "cloud/errors.h"
#include "platform/http_client.h"

namespace corvane::cloud {

// Failures of the request path other than HTTPError and ErrRequestLimitExceeded. Each is a fixed
// error compared by identity; the texts are the ones callers show.
extern const base::Error ErrInvalidCredential;  // "invalid authentication credential"
extern const base::Error ErrInvalidRequest;     // "invalid API request"
extern const base::Error ErrTransport;          // "Corvane transport failed"
extern const base::Error ErrInvalidResponse;    // "invalid or oversized Corvane response"
extern const base::Error ErrInvalidJSON;        // "invalid Corvane JSON response"

// A request body: absent, or JSON text.
class Input {
 public:
  // No body.
  Input() = default;
  // `value` written by the JSON writer (Go escaping, members in declaration order, optional
  // members left out when empty, maps sorted by key).
  template <class T>
  static Input JSON(const T& value) {
    return Input(base::json::Marshal(value));
  }
  // JSON text sent exactly as given, for documents already in their final form.
  static Input Raw(std::string text) { return Input(std::move(text)); }

  bool present() const { return text_.has_value(); }
  // The text; empty when absent.
  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }

 private:
  explicit Input(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

// An answer record that accepts an empty or blank 2xx body, which then leaves it at its initial
// value, declares the operation of this name: `void emptyBodyTolerant() const {}`.
template <class T>
concept emptyBodyTolerant = requires(const T& record) {
  record.emptyBodyTolerant();
};

// What becomes of a 2xx answer's body.
class Output {
 public:
  using DecodeFunc = std::function<base::Status(std::string_view body)>;

  // The body is read within the answer limit and dropped.
  Output() = default;

  // The body is read into `record` (borrowed until the call returns) by the ordinary lenient
  // rules: unknown members ignored, names matched exactly or else without regard to case, null
  // leaving a field at its initial value, trailing data refused.
  template <class T>
  static Output Into(T& record) {
    return Decoder(
        [&record](std::string_view body) { return base::json::DecodeLenient(body, record); },
        emptyBodyTolerant<T>);
  }

  // The body goes to `decode`; its failure becomes ErrInvalidJSON. With `tolerate_empty`, an
  // empty or blank body is accepted without calling it.
  static Output Decoder(DecodeFunc decode, bool tolerate_empty = false) {
    Output out;
    out.decode_ = std::move(decode);
    out.tolerate_empty_ = tolerate_empty;
    return out;
  }

  bool present() const { return static_cast<bool>(decode_); }
  bool tolerate_empty() const { return tolerate_empty_; }
  base::Status Decode(std::string_view body) const { return decode_(body); }

 private:
  DecodeFunc decode_;
  bool tolerate_empty_ = false;
};

// Called with the answer's headers on a 2xx answer.
using HeaderCapture = std::function<void(const platform::HttpHeaders&)>;

// Watches the requests of a Client made with the agent's own platform credential (see
// Client::observer). Both functions run on the thread that makes the request.
struct AnswerObserver {
  // Told of every answer: its route (answerRoute) and HTTP status, whatever the call then makes of
  // the answer (a failure to read or decode its body, a retry). Called after the answer arrived
  // and before the call returns.
  std::function<void(std::string_view route, int status)> answered{};
  // Called before each request is sent: a check that the thread may make a request whose answer
  // `answered` is told of (it holds no lock that `answered` takes); it may abort, never blocks.
  // Optional.
  std::function<void()> beforeRequest{};
};

// The route of a request to `endpoint`, as the observer sees it: the URL's path after "/api/v1/"
// (or after its leading "/" when it has no such part), without a query or fragment; the route of
// kEndpoints it is, with "<id>" in place of the identifier, when it is one of them.
std::string_view answerRoute(std::string_view endpoint);

struct Client {
  // Owned by the Client; shared so that the issuance engine can borrow a second Client's
  // transport as its own.
  std::shared_ptr<platform::HttpClient> HTTP{};
  // The agent's version, sent in the X-Corvane-Agent and User-Agent headers.
  std::string Version{};
  // Retry waits and the reading of Retry-After dates. Tests give a simulated clock and a fixed
  // jitter; neither changes after the Client is shared.
  base::Clock* clock = &base::SystemClock();
  Jitter jitter = DefaultJitter();
  // Told of every answer that reaches `exchange`; unset, nobody is. Set before the Client is
  // shared; copies of the Client tell the same observer. Its requests are made with the agent's
  // own credential: a request made with another (a DNS delegation's) goes through unobserved().
  AnswerObserver observer{};

  // This Client without the observer, for requests whose answers say nothing about the agent's
  // standing with the platform: those made with another credential than the agent's own, and
  // those that give up the agent's identity.
  Client unobserved() const;

  // The generic platform request with the default answer limit of 1048576 bytes. Returns the
  // answer's Date (zero when absent or unreadable) on success.
  base::Result<base::Time> Call(const base::Context& ctx, std::string_view method,
                                std::string_view endpoint, const base::SecretBuffer& key,
                                const Input& input, const Output& output, bool retry) const;

  // Call with another answer limit.
  base::Result<base::Time> callLimited(const base::Context& ctx, std::string_view method,
                                       std::string_view endpoint, const base::SecretBuffer& key,
                                       const Input& input, const Output& output, bool retry,
                                       size_t responseLimit) const;

  // The checked request of the request path, for the few operations that read their answer
  // themselves: the endpoint, key and body size checks of callFull, then the fixed headers and
  // `headers`. The request borrows `key` and the body of `input` until it has been sent.
  base::Result<platform::HttpRequest> newRequest(
      std::string_view method, std::string_view endpoint, const base::SecretBuffer& key,
      const Input& input, size_t responseLimit,
      const std::map<std::string, std::string>& headers = {}) const;

  // One attempt of `request` through HTTP, the observer asked before and told of its answer: the
  // way every request of the request path, and those that read their answer themselves, reach the
  // platform. (Enroll, which proves an install token before the agent has a key, sends its request
  // through HTTP.)
  base::Result<platform::HttpResponse> exchange(const base::Context& ctx,
                                                const platform::HttpRequest& request) const;

  // The request path. `method` is "GET", "POST", "PUT" or "DELETE"; `endpoint` an absolute
  // https URL (a query only for allowedQueryEndpoint); `key` the API key, read and never kept;
  // `retry` allows up to two more attempts after temporary failures. `headers` are extra request
  // headers (name to value, written under their canonical names), `capture` sees the headers of a
  // 2xx answer.
  base::Result<base::Time> callFull(const base::Context& ctx, std::string_view method,
                                    std::string_view endpoint, const base::SecretBuffer& key,
                                    const Input& input, const Output& output, bool retry,
                                    size_t responseLimit,
                                    const std::map<std::string, std::string>& headers,
                                    const HeaderCapture& capture) const;
};

// What a failed exchange of the request path becomes: the context's error once it is done,
// ErrInvalidRequest, ErrInvalidResponse, or ErrTransport (the one failure worth another attempt).
base::Error exchangeError(const base::Context& ctx, const base::Error& err);

// A Client on the host's HTTP stack: system trust, the standard proxy environment variables,
// pooled connections (at most 8 per host), 20 s for the answer's headers, 30 s per attempt, no
// redirects followed.
Client New(std::string version);

// The JSON text of a present `input`; ErrRequestLimitExceeded when longer than 1048576 bytes.
base::Result<std::string> MarshalRequest(const Input& input);
template <class T>
base::Result<std::string> MarshalRequest(const T& value) {
  return MarshalRequest(Input::JSON(value));
}

// "corvane-agent/<version> (windows; amd64)".
std::string agentTag(std::string_view version);

}  // namespace corvane::cloud
