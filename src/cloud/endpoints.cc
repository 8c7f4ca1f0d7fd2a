/*
 * Builds platform API URLs and decides which URLs may carry a query. allowedQueryEndpoint narrows
 * step by step: it parses the URL, refuses fragments and user information, checks scheme, host and
 * path, then decodes the query and holds it against the rule of one of three fixed paths. Whatever
 * fails to parse or matches no path is refused. The functions share no state beyond these
 * constants.
 */
#include "cloud/endpoints.h"

#include <map>
#include <optional>

#include "cloud/decimal.h"
#include "config/identifiers.h"
#include "config/url.h"

namespace corvane::cloud {
namespace {

constexpr std::string_view kCrlMonitorsPath = "/api/v1/crl-monitors/agent/all";
constexpr std::string_view kAdcsTemplatesPath = "/api/v1/adcs-templates/agent/all";
constexpr std::string_view kIgnoredPath = "/api/v1/trusted-cas/ignored.json";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component as form encoding writes it: "+" is a space, "%XX" a byte.
std::optional<std::string> QueryUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      // Two digits must follow: "%4" ends too early and is refused, while "%2F" gives 2 * 16 + 15
      // = 47, a "/".
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The first value of each key; nullopt when a part cannot be decoded or uses ";" as separator.
std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::string> values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    // Empty parts, as in "a=1&&b=2", are skipped; a part without "=" becomes a key with an empty
    // value.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    values.try_emplace(std::move(*key), std::move(*value));
  }
  return values;
}

bool PageQuery(const std::map<std::string, std::string>& q) {
  // Both keys must be known to exist here, because at() below throws for a missing one.
  if (q.size() != 2 || !q.contains("offset") || !q.contains("limit")) return false;
  // The values are already unescaped, so a literal "+5" arrives as " 5" and is refused, while
  // "%2B5" arrives as "+5" and counts as 5.
  std::optional<int64_t> offset = ParseDecimal(q.at("offset"));
  std::optional<int64_t> limit = ParseDecimal(q.at("limit"));
  return offset && *offset >= 0 && limit && *limit >= 1 && *limit <= 500;
}

}  // namespace

std::string API(std::string_view base, std::string_view route) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/api/v1/";
  url += route;
  return url;
}

std::string Route(const Endpoint& endpoint, std::string_view id) {
  std::string route(endpoint.route);
  // A route without the placeholder is returned unchanged and id is ignored; 4 is the length of
  // "<id>".
  if (size_t at = route.find("<id>"); at != std::string::npos) route.replace(at, 4, id);
  return route;
}

bool allowedQueryEndpoint(std::string_view endpoint) {
  auto url = config::ParseURL(endpoint);
  if (!url) return false;
  if (!url->fragment.empty() || !url->raw_fragment.empty() || url->force_fragment) return false;
  // Credentials in the URL would be sent along; the rule for scheme, host and path below does
  // not see them, so they are refused here.
  if (url->user.has_value() || !url->opaque.empty()) return false;
  // The query is left out of the text checked here, since it gets its own rule per path below.
  if (!config::HTTPS(url->scheme + "://" + url->host + url->path)) return false;
  auto query = ParseQuery(url->raw_query);
  if (!query) return false;
  if (url->path == kCrlMonitorsPath || url->path == kAdcsTemplatesPath) return PageQuery(*query);
  if (url->path == kIgnoredPath) {
    return query->size() == 1 && query->contains("organization") &&
           config::ValidUUID(query->at("organization"));
  }
  return false;
}

}  // namespace corvane::cloud
