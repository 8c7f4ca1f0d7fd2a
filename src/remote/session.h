// The HTTPS session of one appliance step attempt: a client bound to one management endpoint with
// fixed limits (HTTP/1.1, no proxy, no redirects, answers of at most 4 MiB), the headers a driver
// adds after logging in, and error texts that never carry a secret: everything the appliance or
// the network says passes through the step's Redactor before it enters an error.
//
// A session is used by one driver call on one thread; the client's connection pool is its own.
#pragma once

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
#include "platform/http_client.h"
#include "remote/driver.h"
#include "remote/redactor.h"

namespace corvane::remote {

// Largest answer body a session accepts; one byte more is refused whole.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

// An answer outside 200-299, carried as the payload of the error Do returns: drivers test Status
// with err.As<APIError>() (404 for an absent object).
struct APIError {
  std::string Operation{};
  int Status = 0;
  std::string Detail{};  // the cleaned answer body (Session::Detail)
};

// Header fields by name (names compare without regard to ASCII case), values in wiping buffers
// since they carry tokens, cookies and keys. Insertion order is kept.
class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  HeaderMap(HeaderMap&&) = default;
  HeaderMap& operator=(HeaderMap&&) = default;

  // Replaces the value of `name`, or adds it.
  void Set(std::string_view name, std::string_view value);
  void Set(std::string_view name, base::SecretBuffer value);
  void Delete(std::string_view name);
  bool Has(std::string_view name) const;
  // The value, or nullopt; valid until the map changes.
  std::optional<std::string_view> Get(std::string_view name) const;
  // A copy (the values copied into new wiping buffers), for a request's own additions.
  HeaderMap Clone() const;
  const std::vector<std::pair<std::string, base::SecretBuffer>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, base::SecretBuffer>> fields_;
};

// A successful answer (200-299).
struct Response {
  int Status = 0;
  platform::HttpHeaders Header{};
  base::SecretBuffer Body{};  // at most kMaxAnswerBytes

  std::string_view Text() const { return Body.view(); }
  // Zeroes the body and drops it; for answers that may hold a secret.
  void Clear();
};

class Session {
 public:
  // The https URL of the target's Address(), without a path; the target host for messages.
  std::string BaseURL;
  std::string Host;
  // Sent with every request; drivers put their authentication here and remove it at logout.
  HeaderMap Header;
  // Told the byte count each time the redaction of an answer in Detail reached its bound on work
  // and withheld the rest of the answer unchecked (Redactor::Scrub), so that the step can say so;
  // may be empty. Called on the thread that calls Detail.
  std::function<void(size_t withheld)> AnswerWithheld;

  // One request to BaseURL + `path` (which starts with "/" and may hold a query). Headers:
  // Header's entries, then `header`'s (replacing equal names), then User-Agent "CorvaneAgent".
  // Errors: "%s: invalid request"; "%s: <context error>" when `ctx` ended; "%s: the connection to
  // %s failed: %s" with the redacted transport reason; "%s: the response from %s was unreadable or
  // too large"; an APIError "%s: the device answered HTTP %d[: detail]" for another status.
  base::Result<Response> Do(const base::Context& ctx, std::string_view operation,
                            std::string_view method, std::string_view path,
                            const HeaderMap* header = nullptr,
                            std::optional<std::span<const uint8_t>> body = std::nullopt);

  // An answer body for a message: redacted, invalid UTF-8 as "?", control characters as spaces,
  // white space collapsed, at most 300 characters followed by "…". Tells AnswerWithheld when the
  // redaction withheld bytes.
  std::string Detail(std::string_view body) const;

  // The step's redactor (or the session's own, when none was given).
  remote::Redactor& Redactor() { return *redactor_; }

  // Keeps the cookies the device sets for the rest of the session; a no-op when already on.
  // Call before the first request: it replaces the client.
  base::Status AttachCookieStore();
  bool HasCookieStore() const { return options_.cookie_store; }

  // Drops idle connections.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Session>> NewSession(const Target& target,
                                                           remote::Redactor* redactor);
  Session() = default;

  platform::HttpClientOptions options_;
  std::unique_ptr<platform::HttpClient> client_;
  std::unique_ptr<remote::Redactor> own_redactor_;
  remote::Redactor* redactor_ = nullptr;
};

// A session to `target` under its TLS mode; the only error is TLSConfig's. `redactor` is borrowed
// for the session's life; null gives the session an empty one of its own. No connection is made
// until the first request.
base::Result<std::unique_ptr<Session>> NewSession(const Target& target,
                                                  remote::Redactor* redactor);

// The standard JSON header set for requests with a body.
HeaderMap JSONHeader();

}  // namespace corvane::remote
