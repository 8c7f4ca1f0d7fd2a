#include "config/crl_source.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "config/rules.h"
#include "config/url.h"
#include "platform/host_path.h"

namespace corvane::config {
namespace {

constexpr size_t kMaxSourceBytes = 2048;
constexpr size_t kMaxCrlMonitors = 1000;

constexpr std::string_view kErrLength =
    "Enter a CRL distribution point URL or file path (1-2048 characters).";
constexpr std::string_view kErrControl = "A CRL source cannot contain control characters.";
constexpr std::string_view kErrScheme =
    "Enter an http(s):// or ldap(s):// URL, or an absolute file path.";
constexpr std::string_view kErrCredentials = "A CRL source URL cannot carry credentials.";

bool IsCrlURLScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ldap" || scheme == "ldaps";
}

}  // namespace

base::Result<CrlSource> NormalizeCrlSource(std::string_view value) {
  std::string text(base::TrimSpace(value));
  if (text.empty() || text.size() > kMaxSourceBytes) return Invalid(kErrLength);
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) return Invalid(kErrControl);
  }

  constexpr std::string_view kFileScheme = "file://";
  if (base::EqualFoldASCII(std::string_view(text).substr(0, kFileScheme.size()), kFileScheme)) {
    const std::string_view rest = std::string_view(text).substr(kFileScheme.size());
    const size_t separator = rest.find_first_of("/\\");
    const std::string_view host = rest.substr(0, separator);
    const std::string_view path =
        separator == std::string_view::npos ? std::string_view() : rest.substr(separator);
    std::optional<std::string> local = platform::FileURLPath(host, path);
    // A file on another machine that this host cannot name by path is no usable source.
    if (!local) return Invalid(kErrCrlSourceShape);
    text = std::move(*local);
  }

  if (text.find("://") == std::string::npos) {
    if (!platform::IsRootedPath(text)) return Invalid(kErrCrlSourceShape);
    return CrlSource{std::move(text), kCrlSourceFile};
  }

  base::Result<URL> url = ParseURL(text);
  if (!url || !IsCrlURLScheme(base::ToLowerASCII(url->scheme)) || url->Hostname().empty()) {
    return Invalid(kErrScheme);
  }
  if (url->user) return Invalid(kErrCredentials);
  url->scheme = base::ToLowerASCII(url->scheme);
  url->host = base::ToLowerUnicode(url->host);
  // Escaping lengthens the text; the stored form keeps to the same bound, so that it loads again.
  std::string source = url->String();
  if (source.size() > kMaxSourceBytes) return Invalid(kErrLength);
  return CrlSource{std::move(source), kCrlSourceURL};
}

std::string CrlSourceKey(std::string_view source) {
  const std::string_view trimmed = base::TrimSpace(source);
  // A path is compared as the host compares file names; a URL ignores letter case throughout.
  if (trimmed.find("://") == std::string_view::npos && platform::IsRootedPath(trimmed)) {
    return platform::PathKey(trimmed);
  }
  return base::ToLowerUnicode(trimmed);
}

base::Status validateCrlMonitors(Config& config) {
  if (config.crl_monitors.size() > kMaxCrlMonitors) {
    return base::Fail("configuration target limit");
  }
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> keys;
  for (CrlMonitor& monitor : config.crl_monitors) {
    if (!ValidID(monitor.id) || !ids.insert(monitor.id).second ||
        monitor.notes.size() > kMaxNotesBytes || hasNul(monitor.notes)) {
      return base::Fail("invalid CRL distribution point monitor");
    }
    base::Result<CrlSource> source = NormalizeCrlSource(monitor.source);
    if (!source) {
      return base::Fail("CRL distribution point " + monitor.id + ": " + source.error().message());
    }
    monitor.source = std::move(source->source);
    if (!keys.insert(CrlSourceKey(monitor.source)).second) {
      return base::Fail("duplicate CRL distribution point source");
    }
  }
  return base::Ok();
}

}  // namespace corvane::config
