// The rules for sources the platform assigns: which sources may be read at all, and which
// addresses a URL's host may be dialled at.
#include <optional>

#include "base/strings.h"
#include "config/ip_literal.h"
#include "config/url.h"
#include "crl/errors.h"
#include "crl/reader.h"

namespace corvane::crl {
namespace {

base::Error Refused(std::string_view why) {
  return base::Error::Wrapping(ErrSourceRefused.message() + ": " + std::string(why),
                               ErrSourceRefused);
}

}  // namespace

base::Status CheckPlatformSource(std::string_view source_text, std::string_view kind) {
  const std::string_view source = base::TrimSpace(source_text);
  if (kind == kKindURL) {
    base::Result<config::URL> url = config::ParseURL(source);
    if (!url || url->Hostname().empty() || url->user) {
      return base::Fail(Refused("not an absolute URL with a host"));
    }
    const std::string scheme = base::ToLowerASCII(url->scheme);
    if (scheme != "http" && scheme != "https" && scheme != "ldap" && scheme != "ldaps") {
      return base::Fail(Refused("unsupported URL scheme"));
    }
    return base::Ok();
  }
  if (kind == kKindFile) {
    if (source.starts_with("\\\\") || source.starts_with("//")) {
      return base::Fail(
          Refused("network, namespace and device paths are not read for platform assignments"));
    }
    // Paths on this host begin with "/"; a drive-letter path names nothing here and is refused
    // below like any other relative path.
    if (source.size() >= 2 && source[0] == '/' && source[1] != '/') {
      return base::Ok();
    }
    return base::Fail(Refused("only absolute local paths are read for platform assignments"));
  }
  return base::Fail(Refused("unknown source kind"));
}

bool PlatformTarget(std::string_view ip) {
  std::optional<config::IPAddress> parsed = config::ParseIPLiteral(ip);
  if (!parsed) return false;
  const auto& b = parsed->bytes;
  if (parsed->Is4()) {
    // IPv4, written as such or IPv4-mapped: the same rules either way.
    const uint8_t a = b[12];
    if (a == 0 || a == 255 || a == 127) return false;  // this network, broadcast, loopback
    if (a == 169 && b[13] == 254) return false;        // link-local
    if (a >= 224 && a <= 239) return false;            // multicast
    return true;
  }
  bool zero_prefix = true;
  for (size_t i = 0; i < 15; i++) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;      // fe80::/10
  if (b[0] == 0xFF) return false;                               // multicast
  return true;
}

}  // namespace corvane::crl
