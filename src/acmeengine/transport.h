// The HTTP client of one ACME directory. Every request of the engine to a CA goes through a client
// derived here for the account's configured directory: it only talks to the directory's own
// origin (https, host and port), never follows a redirect, and refuses an answer body longer than
// 2 MiB. The origin pin keeps a directory, or a CA answer naming URLs elsewhere, from steering the
// engine's signed requests and key material to another server.
//
// The derived client holds no mutable state of its own; it may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/url.h"
#include "platform/http_client.h"

namespace corvane::acmeengine {

// Largest answer body of an ACME request; one byte more fails with "ACME response exceeds
// limit".
inline constexpr size_t kMaxACMEResponseBytes = 2'097'152;

// The origin of an ACME URL: the host in canonical form (an IP address in its canonical text,
// IPv6 without brackets; a name in lower-case IDNA lookup form) and the port (443 when the URL
// names none).
struct acmeOrigin {
  std::string host{};
  uint16_t port = 0;
  friend bool operator==(const acmeOrigin&, const acmeOrigin&) = default;
};

// The origin of an https URL without user information, fragment or opaque part (a query is
// allowed). Errors: "ACME endpoint must be an absolute HTTPS URL without credentials or
// fragment", "ACME endpoint host is invalid", "ACME endpoint port is invalid".
base::Result<acmeOrigin> originForACMEURL(const config::URL& url);

// Sends requests through `next` only when their URL has the pinned origin, and caps each answer
// body at kMaxACMEResponseBytes. A redirect answer is returned as the answer itself (the platform
// clients never follow one). Refusals come before anything is sent; they are marked as failures
// of the exchange (transportRefusal) for failure recording.
class secureTransport final : public platform::HttpClient {
 public:
  secureTransport(std::shared_ptr<platform::HttpClient> next, acmeOrigin origin)
      : next_(std::move(next)), origin_(std::move(origin)) {}

  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          const platform::HttpRequest& request) override;

  const acmeOrigin& origin() const { return origin_; }

 private:
  std::shared_ptr<platform::HttpClient> next_;
  const acmeOrigin origin_;
};

}  // namespace corvane::acmeengine
