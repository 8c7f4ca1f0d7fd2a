/*
 * Reduces ACME URLs to a canonical host and port, and passes a request on only when its origin
 * equals the directory's. The engine builds a client by running the directory URL through
 * originForACMEURL and storing the result. Each later request goes through the same function, so
 * two spellings of one server compare equal. The URL checks come before the wrapped client is
 * called, the body size check after it.
 */
#include "acmeengine/transport.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "acmeengine/engine.h"
#include "acmeengine/failure.h"
#include "base/strings.h"
#include "config/idna.h"
#include "config/ip_literal.h"

namespace corvane::acmeengine {

namespace {

constexpr std::string_view kNotHTTPS =
    "ACME endpoint must be an absolute HTTPS URL without credentials or fragment";

// Five digits reach at most 99999, so the sum cannot overflow before the range check. Leading
// zeros count towards the length: "08443" gives 8443, "008443" is refused.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

base::Result<acmeOrigin> originForACMEURL(const config::URL& url) {
  const std::string hostname = url.Hostname();
  // A bare trailing "#" leaves the fragment empty and shows only in force_fragment.
  if (url.scheme != "https" || hostname.empty() || url.user.has_value() || !url.fragment.empty() ||
      url.force_fragment || !url.opaque.empty()) {
    return base::Fail(std::string(kNotHTTPS));
  }
  acmeOrigin origin;
  // Address literals are tried first, so 2001:DB8:0:0::0001 and 2001:db8::1 give the same text and
  // only names reach the IDNA lookup.
  if (auto ip = config::ParseIPLiteral(hostname)) {
    origin.host = ip->String();
  } else if (auto ascii = config::ToASCIILookup(hostname); ascii && !ascii->empty()) {
    origin.host = base::ToLowerASCII(*ascii);
  } else {
    return base::Fail("ACME endpoint host is invalid");
  }
  const std::string port = url.Port();
  // Filling in 443 makes a URL without a port equal to one that spells out :443.
  if (port.empty()) {
    origin.port = 443;
  } else if (auto p = parsePort(port)) {
    origin.port = *p;
  } else {
    return base::Fail("ACME endpoint port is invalid");
  }
  return origin;
}

base::Result<platform::HttpResponse> secureTransport::Do(const base::Context& ctx,
                                                         const platform::HttpRequest& request) {
  base::Result<config::URL> url = config::ParseURL(request.url);
  if (!url) return base::Fail(transportRefusal(std::string(kNotHTTPS)));
  base::Result<acmeOrigin> origin = originForACMEURL(*url);
  if (!origin) return base::Fail(transportRefusal(origin.error().message()));
  if (*origin != origin_) {
    return base::Fail(transportRefusal("ACME endpoint origin differs from configured directory"));
  }
  // The request is const, so the limit is lowered on a copy: 1 GiB becomes 2097152, while 100
  // stays 100.
  platform::HttpRequest bounded = request;
  bounded.response_limit = std::min(request.response_limit, kMaxACMEResponseBytes);
  // Keeping the identity lets callers still recognise kErrHttpResponseTooLarge behind the new
  // message.
  const base::Error tooLong =
      base::Error("ACME response exceeds limit").WithIdentity(platform::kErrHttpResponseTooLarge);
  base::Result<platform::HttpResponse> answer = next_->Do(ctx, bounded);
  if (!answer) {
    if (answer.error().Is(platform::kErrHttpResponseTooLarge)) return base::Fail(tooLong);
    return answer;
  }
  // The platform clients enforce the limit while reading; a client that does not is held to it
  // here.
  if (answer->body.size() > bounded.response_limit) return base::Fail(tooLong);
  return answer;
}

base::Result<std::shared_ptr<platform::HttpClient>> Engine::httpClient(
    std::string_view directory) const {
  base::Result<config::URL> url = config::ParseURL(directory);
  if (!url) return base::Fail("ACME directory URL is invalid");
  base::Result<acmeOrigin> origin = originForACMEURL(*url);
  if (!origin) return base::Fail(std::move(origin.error()));
  // A configured client is shared; otherwise each call creates one with default options.
  std::shared_ptr<platform::HttpClient> next = o_.HTTP;
  if (next == nullptr) {
    base::Result<std::unique_ptr<platform::HttpClient>> made =
        platform::NewHttpClient(platform::HttpClientOptions{});
    if (!made) return base::Fail(std::move(made.error()));
    next = std::move(*made);
  }
  return std::make_shared<secureTransport>(std::move(next), std::move(*origin));
}

}  // namespace corvane::acmeengine
