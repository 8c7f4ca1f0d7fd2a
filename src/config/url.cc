#include "config/url.h"

#include "base/format.h"
#include "base/strings.h"
#include "config/ip_literal.h"

namespace corvane::config {
namespace {

// The URL component a text belongs to; it decides which bytes must be escaped.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when `c` is one of `set`.
bool In(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether byte `c` is written percent-escaped in `part`.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  // Sub-delimiters, ":" (port) and "[" "]" (IPv6) appear in hosts as they are; "<", ">" and '"'
  // are left alone too, since hosts may not escape ASCII and parsing refuses them anyway.
  if ((part == Part::kHost || part == Part::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;  // unreserved
  if (In(c, "$&+,/:;=?@")) {        // reserved: each part allows some of them as they are
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return In(c, "@/?:");
      case Part::kFragment:
        return false;
      default:
        return true;
    }
  }
  if (part == Part::kFragment && In(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes the percent escapes of `s`. Hosts may escape only non-ASCII bytes (and "%25", the
// IPv6 zone separator), and may not contain bytes that would need escaping.
base::Result<std::string> Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !base::IsHexDigit(s[i + 1]) || !base::IsHexDigit(s[i + 2])) {
        return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      const std::string_view esc = s.substr(i, 3);
      if (part == Part::kHost && base::HexValue(s[i + 1]) < 8 && esc != "%25") {
        return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(esc)));
      }
      if (part == Part::kZone) {
        const auto v =
            static_cast<unsigned char>(base::HexValue(s[i + 1]) << 4 | base::HexValue(s[i + 2]));
        // Escapes may write what the zone could hold as it is (non-ASCII bytes too), or a space.
        if (esc != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Part::kHost)) {
          return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(esc)));
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
      return base::Fail(
          base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(base::HexValue(s[i + 1]) << 4 | base::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// True when `s` is a correct escaping in `part`, possibly with more escapes than needed.
bool ValidEncoded(std::string_view s, Part part) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (In(c, "!$&'()*+,;=:@[]%")) continue;
    if (ShouldEscape(c, part)) return false;
  }
  return true;
}

// ":" followed by decimal digits, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !In(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
    std::string_view inside = host.substr(1, close - 1);
    std::string_view zone;
    if (const size_t z = inside.find("%25"); z != std::string_view::npos) {
      zone = inside.substr(z);
      inside = inside.substr(0, z);
    }
    auto address = Unescape(inside, Part::kHost);
    if (!address) return base::Fail(address.error());
    // Brackets hold an IPv6 address and nothing else.
    if (address->find(':') == std::string::npos || !ParseIPLiteral(*address)) {
      return base::Fail(base::Errorf("invalid IPv6 address {} in host", base::Quote(*address)));
    }
    std::string out = "[" + *address;
    if (!zone.empty()) {
      auto z = Unescape(zone, Part::kZone);
      if (!z) return base::Fail(z.error());
      out += *z;
    }
    out += "]";
    out += colon_port;
    return out;
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
    // Outside brackets a colon only separates the port.
    if (host.substr(0, colon).find(':') != std::string_view::npos) {
      return base::Fail("invalid character \":\" in host name");
    }
  }
  return Unescape(host, Part::kHost);
}

base::Status ParseAuthority(std::string_view authority, URL& url) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return base::Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return base::Ok();
  const std::string_view userinfo = authority.substr(0, at);
  // The user information may hold a password: errors about it never quote it.
  if (!ValidUserinfo(userinfo)) return base::Fail("invalid user information");
  UserInfo user;
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!name) return base::Fail("invalid user information");
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!password) return base::Fail("invalid user information");
    user.password = std::move(*password);
    user.password_set = true;
  }
  url.user = std::move(user);
  return base::Ok();
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
base::Status SplitScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return base::Ok();
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return base::Ok();
  }
  return base::Ok();
}

base::Status SetPath(URL& url, std::string_view p) {
  auto path = Unescape(p, Part::kPath);
  if (!path) return base::Fail(path.error());
  url.path = std::move(*path);
  url.raw_path = Escape(url.path, Part::kPath) == p ? std::string() : std::string(p);
  return base::Ok();
}

base::Status SetFragment(URL& url, std::string_view f) {
  auto fragment = Unescape(f, Part::kFragment);
  if (!fragment) return base::Fail(fragment.error());
  url.fragment = std::move(*fragment);
  url.raw_fragment = Escape(url.fragment, Part::kFragment) == f ? std::string() : std::string(f);
  return base::Ok();
}

base::Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail("invalid control character in URL");
    }
  }
  URL url;
  std::string_view fragment;
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    url.force_fragment = fragment.empty();
    raw = raw.substr(0, hash);
  }
  if (!fragment.empty()) {
    if (auto st = SetFragment(url, fragment); !st) return base::Fail(st.error());
  }
  if (raw == "*") {
    url.path.assign(1, '*');  // assign(): g++ 12 warns falsely on a literal here
    return url;
  }
  std::string_view scheme, rest;
  if (auto st = SplitScheme(raw, scheme, rest); !st) return base::Fail(st.error());
  for (char c : scheme) url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);  // rootless: "mailto:x", "https:host"
      return url;
    }
    // A relative reference whose first segment has a colon would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, url); !st) return base::Fail(st.error());
  } else if (!url.scheme.empty() && rest.starts_with("/")) {
    url.omit_host = true;
  }
  if (auto st = SetPath(url, rest); !st) return base::Fail(st.error());
  return url;
}

// Splits "host:port" at a final ":digits" and drops IPv6 brackets.
void SplitHostPort(std::string_view host_port, std::string_view& host, std::string_view& port) {
  host = host_port;
  port = {};
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(p);
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Part::kPath)) {
    auto p = Unescape(raw_path, Part::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Part::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Part::kFragment)) {
    auto f = Unescape(raw_fragment, Part::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Part::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        authority = !host.empty() || !path.empty() || user;
        if (authority) out += "//";
        if (user) {
          out += Escape(user->username, Part::kUserPassword);
          if (user->password_set) {
            out += ':';
            out += Escape(user->password, Part::kUserPassword);
          }
          out += '@';
        }
        out += Escape(host, Part::kHost);
      }
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (!authority && p.starts_with("//")) {
      // Without an authority such a path would read as one (RFC 3986 section 3.3).
      out += "/.";
    } else if (out.empty()) {
      // A first segment with a colon would read as a scheme (RFC 3986 section 4.2).
      if (p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  } else if (force_fragment) {
    out += '#';
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  auto url = Parse(raw);
  if (!url) return base::Fail(url.error().Wrap("invalid URL"));
  return url;
}

}  // namespace corvane::config
