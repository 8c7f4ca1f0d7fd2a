/*
 * Sends requests to the platform API and turns each outcome into either the answer's date or an
 * error from a small fixed set. Call and callLimited are thin forms of callFull, which has
 * newRequest check and build the request once, then sends that same request through exchange until
 * it gets a final outcome. Transport failures and temporary HTTP errors are tried again after a
 * wait; other failures end the call at once. The exchange step also tells the observer about
 * answers, naming them by the route that answerRoute derives from the URL. The methods are const
 * and keep nothing between calls, so the attempt count and the waits live on the stack of
 * callFull.
 */
#include "cloud/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "cloud/http_date.h"
#include "config/identifiers.h"
#include "platform/platform_name.h"

namespace corvane::cloud {

const base::Error ErrInvalidCredential = base::Error::Sentinel("invalid authentication credential");
const base::Error ErrInvalidRequest = base::Error::Sentinel("invalid API request");
const base::Error ErrTransport = base::Error::Sentinel("Corvane transport failed");
const base::Error ErrInvalidResponse =
    base::Error::Sentinel("invalid or oversized Corvane response");
const base::Error ErrInvalidJSON = base::Error::Sentinel("invalid Corvane JSON response");

namespace {

// Counts the first attempt too, so a call with retries waits at most twice.
constexpr int kMaxAttempts = 3;
// A longer Retry-After is handed to the caller instead of waited out here.
constexpr base::Duration kMaxRetryAfterWait = std::chrono::seconds(60);

// The canonical form of a header name: the first letter and every letter after "-" upper case,
// the others lower case. A name with a character that cannot appear in one is left as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  // One character outside this set, such as a space or a colon, makes the function return the
  // whole name unchanged.
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), token)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The letters of each case lie 32 apart in ASCII, and the range checks leave digits and
    // symbols alone. So "if-none-match" becomes "If-None-Match", and "ETAG" becomes "Etag".
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// A CR or LF would end the header line in the middle of the key. A key read together with its
// trailing newline is therefore refused, not trimmed.
bool ValidKey(const base::SecretBuffer& key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  return std::none_of(key.span().begin(), key.span().end(),
                      [](uint8_t c) { return c == '\r' || c == '\n'; });
}

// Whether `path` is `route` with "<id>" standing for one non-empty path segment.
bool RouteMatches(std::string_view route, std::string_view path) {
  const size_t id = route.find("<id>");
  if (id == std::string_view::npos) return path == route;
  const std::string_view before = route.substr(0, id);
  const std::string_view after = route.substr(id + std::string_view("<id>").size());
  // Using <= demands at least one character for the identifier and keeps the two fixed parts from
  // overlapping. For "private-cas/<id>/issue" they take 12 and 6 characters, so the 18 of
  // "private-cas//issue" fail, while "private-cas/c1/issue" with 20 leaves "c1".
  if (path.size() <= before.size() + after.size() || !path.starts_with(before) ||
      !path.ends_with(after)) {
    return false;
  }
  const std::string_view segment =
      path.substr(before.size(), path.size() - before.size() - after.size());
  // In "private-cas/a/b/issue" the middle part is "a/b", which is two segments and so no match.
  return segment.find('/') == std::string_view::npos;
}

}  // namespace

std::string agentTag(std::string_view version) {
  return fmt::format("corvane-agent/{} ({}; {})", version, platform::kPlatformName,
                     platform::kProcessorName);
}

// An absent input has empty text, so it succeeds with an empty string.
base::Result<std::string> MarshalRequest(const Input& input) {
  if (input.text().size() > kMaxRequestBytes) {
    return base::Fail(ErrRequestLimitExceeded);
  }
  return std::string(input.text());
}

Client New(std::string version) {
  // Fails only for unreadable extra roots, and none are given.
  auto http = platform::NewHttpClient({.use_environment_proxy = true});
  return Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(http).value()),
                .Version = std::move(version)};
}

base::Result<base::Time> Client::Call(const base::Context& ctx, std::string_view method,
                                      std::string_view endpoint, const base::SecretBuffer& key,
                                      const Input& input, const Output& output, bool retry) const {
  return callFull(ctx, method, endpoint, key, input, output, retry, kDefaultResponseLimit, {}, {});
}

base::Result<base::Time> Client::callLimited(const base::Context& ctx, std::string_view method,
                                             std::string_view endpoint,
                                             const base::SecretBuffer& key, const Input& input,
                                             const Output& output, bool retry,
                                             size_t responseLimit) const {
  return callFull(ctx, method, endpoint, key, input, output, retry, responseLimit, {}, {});
}

base::Result<platform::HttpRequest> Client::newRequest(
    std::string_view method, std::string_view endpoint, const base::SecretBuffer& key,
    const Input& input, size_t responseLimit,
    const std::map<std::string, std::string>& headers) const {
  // A URL that fails the HTTPS check gets a second chance as one of the allowed query endpoints.
  // When both refuse it, the caller sees the error of the first check.
  if (base::Status https = config::HTTPS(endpoint); !https && !allowedQueryEndpoint(endpoint)) {
    return base::Fail(https.error());
  }
  if (!ValidKey(key)) return base::Fail(ErrInvalidCredential);
  if (input.text().size() > kMaxRequestBytes) return base::Fail(ErrRequestLimitExceeded);

  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(endpoint);
  request.response_limit = responseLimit;
  if (input.present()) request.body = input.text();
  request.secret_headers.push_back({"X-Api-Key", key.span()});
  request.headers = {{"X-Corvane-Agent", agentTag(Version)},
                     {"User-Agent", "CorvaneAgent/" + Version},
                     {"Accept", "application/json"}};
  if (input.present()) request.headers.push_back({"Content-Type", "application/json"});
  for (const auto& [name, value] : headers) {
    std::string canonical = CanonicalHeaderKey(name);
    // An extra header of this name takes the place of the key: the secret entry goes, and since no
    // ordinary header has the name yet, the given value is added below. Without the clearing, the
    // request would carry the header twice.
    if (canonical == "X-Api-Key") request.secret_headers.clear();
    // The fixed names above are already canonical, so an exact comparison finds them. An extra
    // "accept" thus overwrites the fixed Accept value instead of adding a second line.
    auto same = std::find_if(request.headers.begin(), request.headers.end(),
                             [&](const platform::HttpHeader& h) { return h.name == canonical; });
    if (same != request.headers.end()) {
      same->value = value;
    } else {
      request.headers.push_back({std::move(canonical), value});
    }
  }
  return request;
}

// The result points either into the endpoint table or into the text of `endpoint`, so it must not
// outlive that text.
std::string_view answerRoute(std::string_view endpoint) {
  std::string_view path = endpoint;
  if (const size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const size_t end = path.find_first_of("/?#");
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  path = path.substr(0, path.find_first_of("?#"));
  constexpr std::string_view kAPI = "/api/v1/";
  if (const size_t api = path.find(kAPI); api != std::string_view::npos) {
    path.remove_prefix(api + kAPI.size());
  } else {
    while (path.starts_with('/')) path.remove_prefix(1);
  }
  for (const Endpoint& known : kEndpoints) {
    if (RouteMatches(known.route, path)) return known.route;
  }
  return path;
}

Client Client::unobserved() const {
  // The copy shares the HTTP client through its shared_ptr, so no second transport is created.
  Client copy = *this;
  copy.observer = {};
  return copy;
}

base::Result<platform::HttpResponse> Client::exchange(const base::Context& ctx,
                                                      const platform::HttpRequest& request) const {
  if (observer.beforeRequest) observer.beforeRequest();
  base::Result<platform::HttpResponse> answer = HTTP->Do(ctx, request);
  // A failed exchange has no status to report, so the observer then sees only the beforeRequest
  // call.
  if (answer && observer.answered) observer.answered(answerRoute(request.url), answer->status);
  return answer;
}

base::Error exchangeError(const base::Context& ctx, const base::Error& err) {
  // The context is asked first because its end also makes the transport fail. Reported as
  // ErrTransport, a cancelled call would look worth another attempt.
  if (ctx.Done()) return ctx.Err().error();
  if (err.Is(platform::kErrHttpInvalidRequest)) return ErrInvalidRequest;
  if (err.Is(platform::kErrHttpResponseTooLarge) || err.Is(platform::kErrHttpResponseBody)) {
    return ErrInvalidResponse;
  }
  // The cause stays out of the error: transport texts are not for operators.
  return ErrTransport;
}

base::Result<base::Time> Client::callFull(const base::Context& ctx, std::string_view method,
                                          std::string_view endpoint, const base::SecretBuffer& key,
                                          const Input& input, const Output& output, bool retry,
                                          size_t responseLimit,
                                          const std::map<std::string, std::string>& headers,
                                          const HeaderCapture& capture) const {
  // Built once, outside the loop, so a bad endpoint, key or body size fails before anything is
  // sent and is not retried.
  base::Result<platform::HttpRequest> built =
      newRequest(method, endpoint, key, input, responseLimit, headers);
  if (!built) return base::Fail(built.error());
  const platform::HttpRequest& request = *built;

  for (int attempt = 0;; attempt++) {
    base::Result<platform::HttpResponse> answer = exchange(ctx, request);
    const base::Duration wait = Backoff(attempt, jitter);
    // Attempts count from 0, so with retries the one numbered 2 is the last.
    const bool last = !retry || attempt == kMaxAttempts - 1;

    if (!answer) {
      base::Error err = exchangeError(ctx, answer.error());
      if (last || !err.Is(ErrTransport)) return base::Fail(std::move(err));
      // Sleep fails when the context ends during the wait, and that error replaces the transport
      // failure.
      if (base::Status slept = clock->Sleep(ctx, wait); !slept) return base::Fail(slept.error());
      continue;
    }

    const platform::HttpResponse& res = *answer;
    const std::string_view content = res.body.view();
    if (res.status >= 200 && res.status <= 299) {
      base::Time date = ParseHTTPDate(res.headers.Get("Date")).value_or(base::Time());
      // Runs before decoding, so the caller has the headers even when the body is then refused.
      if (capture) capture(res.headers);
      // Without tolerate_empty an empty body still goes to the decoder, which decides whether it
      // is acceptable.
      if (output.present() && (!output.tolerate_empty() || !base::TrimSpace(content).empty())) {
        if (base::Status decoded = output.Decode(content); !decoded) {
          return base::Fail(ErrInvalidJSON);
        }
      }
      return date;
    }

    HTTPError refused{.Status = res.status,
                      .RetryAfter = RetryAfter(res.headers.Get("Retry-After"), clock->Now()),
                      .Detail = errorDetail(content)};
    // Exactly 60 s is still waited out; 61 s ends the call, and the error carries the wait so that
    // the caller can plan its own.
    if (last || !refused.Temporary() || refused.RetryAfter > kMaxRetryAfterWait) {
      return base::Fail(MakeHTTPError(std::move(refused)));
    }
    // The longer of the two wins: a back-off of 500 ms with a Retry-After of 30 s waits 30 s, and
    // one with no Retry-After waits the 500 ms.
    if (base::Status slept = clock->Sleep(ctx, std::max(wait, refused.RetryAfter)); !slept) {
      return base::Fail(slept.error());
    }
  }
}

}  // namespace corvane::cloud
