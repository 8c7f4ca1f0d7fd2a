// A small URL parser for the URLs the agent is configured with and talks to: https origins of
// the platform API, ACME directory URLs, delegation API bases, CRL sources.
//
// It reads RFC 3986 URLs the way common URL libraries do (the scheme is lower-cased; a rootless
// text after "scheme:" is an opaque part; "//" starts an authority with optional user
// information and port; percent escapes are decoded into `path` and `fragment`, and the exact
// escaping written is kept so it can be reproduced), and it refuses what no valid URL contains:
// control characters, malformed percent escapes, characters that cannot appear in a host name,
// a colon in a host outside IPv6 brackets, and brackets around anything but an IPv6 address.
//
// Values are plain data; parsing has no state and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::config {

struct UserInfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool password_set = false;
};

struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  std::string opaque;  // the rootless part of "scheme:opaque" (then host and path are empty)
  std::optional<UserInfo> user;
  std::string host;             // host or host:port as written, IPv6 addresses in brackets
  std::string path;             // decoded
  std::string raw_path;         // the path as written, kept only when it differs from EscapedPath()
  bool omit_host = false;       // "scheme:/path": a scheme and a rooted path, no authority
  bool force_query = false;     // the text had a "?" with nothing after it
  std::string raw_query;        // the query as written, without "?"
  bool force_fragment = false;  // the text had a "#" with nothing after it
  std::string fragment;         // decoded
  std::string raw_fragment;     // the fragment as written, kept only when it differs

  // The host without port and without IPv6 brackets, as written (not lower-cased).
  std::string Hostname() const;
  // The port as written, without ":"; empty when there is none.
  std::string Port() const;
  // The path in escaped form: the spelling of the parsed text when that is a valid escaping of
  // `path`, else the standard escaping.
  std::string EscapedPath() const;
  // The fragment in escaped form, chosen like EscapedPath().
  std::string EscapedFragment() const;
  // The URL as text. For a parsed URL this is its normalised spelling (lower-case scheme,
  // escaping as in EscapedPath()).
  std::string String() const;
};

// Parses an absolute URL or a relative reference. An empty text gives an empty URL.
base::Result<URL> ParseURL(std::string_view raw);

}  // namespace corvane::config
