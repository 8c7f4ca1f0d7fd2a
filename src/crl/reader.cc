/*
 * Fetches the raw bytes of a CRL from a URL or a file, without parsing them. Read and ReadPlatform
 * both end in read, which sets the time limit and picks readURL or readFile by the kind of source.
 * ReadPlatform first checks the source and normally uses a second HTTP client, built on first use,
 * whose resolver refuses hosts with addresses that PlatformTarget does not accept. readURL follows
 * redirects itself, so that checkRedirect can judge each hop before it is requested. Failures from
 * the platform layer are turned into this package's own errors, by which callers tell the cases
 * apart.
 */
#include "crl/reader.h"

#include <algorithm>

#include "base/strings.h"
#include "config/url.h"
#include "crl/errors.h"
#include "platform/file.h"
#include "platform/guarded_path.h"
#include "platform/host_resolver.h"
#include "platform/regular_file.h"

namespace corvane::crl {
namespace {

using base::Error;

// The chain in readURL starts with the source itself, so checkRedirect still accepts a redirect
// when the chain holds four URLs and refuses one when it holds five: four redirects, five
// requests.
constexpr int kMaxRedirects = 4;
constexpr std::string_view kAccept = "application/pkix-crl, application/x-pkcs7-crl, */*";

// The text of the underlying failure is left out unless the caller puts it in `rest`; WrapBoth
// keeps both its text and its identity.
Error Wrapf(const Error& sentinel, std::string_view rest) {
  return Error::Wrapping(sentinel.message() + ": " + std::string(rest), sentinel);
}

// "%w: %w": the sentinel's text and the library error's text; Is() sees both.
Error WrapBoth(const Error& sentinel, const Error& cause) {
  return Error::Wrapping(sentinel.message() + ": " + cause.message(), cause).WithIdentity(sentinel);
}

// The settings that the ordinary and the restricted client share. Proxy use, the connect timeout
// and the resolver are left to the callers, because the two clients differ there.
platform::HttpClientOptions BaseOptions() {
  platform::HttpClientOptions o;
  o.header_timeout = base::kSecond * 20;
  // The read's deadline bounds the whole request.
  o.request_timeout = base::Duration::Max();
  o.max_connections_per_host = 4;
  o.allow_plain_http = true;
  return o;
}

// The standard reason phrase of a status, for answers whose status line carries none (HTTP/2).
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    // With no phrase to add, readURL reports the number alone, as in "GET returned 599".
    default:
      return "";
  }
}

// Other 3xx answers are not followed and end as a status error, for example "GET returned 304 Not
// Modified".
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Result<std::string> readFile(std::string_view path) {
  base::Result<std::string> data =
      platform::ReadRegularFile(path, static_cast<int64_t>(kMaxCRLBytes));
  if (!data) {
    const Error& e = data.error();
    if (e.Is(platform::kErrUnsafePath)) return base::Fail(fileUnsafe(e));
    // A missing file and one that cannot be opened both arrive as kErrEntryUnavailable;
    // kErrNotExist tells them apart. WrapBoth keeps the platform's text, which the cases below
    // replace by a fixed one.
    if (e.Is(platform::kErrEntryUnavailable)) {
      return base::Fail(WrapBoth(e.Is(platform::kErrNotExist) ? errFileMissing : errFileUnread, e));
    }
    if (e.Is(platform::kErrNotRegular)) {
      return base::Fail(Wrapf(errFileUnusable, "CRL path is not a regular file"));
    }
    if (e.Is(platform::kErrFileTooLarge)) return base::Fail(ErrTooLarge);
    if (e.Is(platform::kErrFileChanged)) {
      return base::Fail(Wrapf(errFileUnusable, "CRL file changed while being opened"));
    }
    if (e.Is(platform::kErrReadFailed)) {
      return base::Fail(Wrapf(errFileUnread, "CRL file could not be read"));
    }
    return base::Fail(WrapBoth(errFileUnread, e));
  }
  if (data->empty()) return base::Fail(Wrapf(errSourceEmpty, "CRL file is empty"));
  return data;
}

// Checks the source URL before anything is sent, then repeats the GET along the redirects until an
// answer is final. The result is a non-empty body or an error.
base::Result<std::string> readURL(const base::Context& ctx, std::string_view source,
                                  const std::string& user_agent, platform::HttpClient& client) {
  base::Result<config::URL> url = config::ParseURL(base::TrimSpace(source));
  if (!url || url->Hostname().empty()) {
    return base::Fail(Wrapf(errSourceInvalid, "invalid CRL source URL"));
  }
  const std::string scheme = base::ToLowerASCII(url->scheme);
  // LDAP locations are a known form of CRL distribution point, so they get an error of their own
  // rather than the one for unsupported schemes.
  if (scheme == "ldap" || scheme == "ldaps") return base::Fail(ErrLDAPUnsupported);
  if (scheme != "http" && scheme != "https") {
    return base::Fail(Wrapf(errSourceInvalid, "unsupported CRL source URL scheme"));
  }
  if (url->user) {
    return base::Fail(
        Wrapf(errSourceInvalid, "CRL source URLs with embedded credentials are not supported"));
  }

  platform::HttpRequest request;
  request.method = "GET";
  request.headers.push_back({"Accept", std::string(kAccept)});
  if (!user_agent.empty()) request.headers.push_back({"User-Agent", user_agent});
  request.response_limit = kMaxCRLBytes;
  // The status and redirects are judged before the declared length, which is judged before the
  // body is read.
  request.status_before_body = true;
  std::vector<std::string> chain = {url->String()};
  // chain.back() is the URL to request now and chain.front() the source. A pass that continues has
  // added one URL, and checkRedirect limits the length of the chain, so the loop ends.
  for (;;) {
    request.url = chain.back();
    base::Result<platform::HttpResponse> response = client.Do(ctx, request);
    if (!response) {
      const Error& e = response.error();
      // Looked at before the error itself, because an expired deadline can surface as any kind of
      // transport failure. A caller's cancelled context is reported the same way.
      if (ctx.Done()) return base::Fail(Wrapf(errFetchTimedOut, "GET timed out"));
      if (e.Is(platform::kErrHttpInvalidRequest)) {
        return base::Fail(Wrapf(errSourceInvalid, "invalid CRL source URL"));
      }
      // A host the restricted resolver refused: its own error, without the transport's words.
      if (e.Is(ErrSourceRefused) && e.Cause() != nullptr) return base::Fail(*e.Cause());
      if (e.Is(platform::kErrHttpResponseTooLarge)) return base::Fail(ErrTooLarge);
      if (e.Is(platform::kErrHttpResponseBody)) {
        return base::Fail(Wrapf(errFetchFailed, "GET response could not be read"));
      }
      return base::Fail(Wrapf(errFetchFailed, "GET failed: " + e.message()));
    }
    // A redirect status without a target falls through to the status check, and is reported as,
    // say, "GET returned 302 Found".
    if (IsRedirect(response->status) && !response->redirect_url.empty()) {
      if (base::Status allowed = checkRedirect(response->redirect_url, chain); !allowed) {
        return base::Fail(Wrapf(errFetchFailed, "GET failed: " + allowed.error().message()));
      }
      chain.push_back(response->redirect_url);
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      std::string status = std::to_string(response->status);
      const std::string_view reason =
          response->reason.empty() ? StatusText(response->status) : response->reason;
      if (!reason.empty()) status += " " + std::string(reason);
      return base::Fail(Wrapf(errFetchStatus, "GET returned " + status));
    }
    // This has to come before the test for an empty body: a body left unread because of its
    // declared length would otherwise be reported as empty.
    if (response->body_unread) return base::Fail(ErrTooLarge);
    if (response->body.empty()) {
      return base::Fail(Wrapf(errSourceEmpty, "GET returned an empty body"));
    }
    return std::string(response->body.view());
  }
}

}  // namespace

// Judges `next` before it is requested; `chain` holds the URLs requested so far, without `next`.
base::Status checkRedirect(std::string_view next, const std::vector<std::string>& chain) {
  if (chain.size() > static_cast<size_t>(kMaxRedirects)) return base::Fail("too many redirects");
  base::Result<config::URL> url = config::ParseURL(next);
  // A URL that does not parse gets an empty scheme and is refused below, so `url` holds a value
  // from there on.
  const std::string scheme = url ? base::ToLowerASCII(url->scheme) : "";
  if (scheme != "http" && scheme != "https") {
    return base::Fail("redirect to a non-HTTP location refused");
  }
  base::Result<config::URL> first =
      chain.empty() ? base::Result<config::URL>(*url) : config::ParseURL(chain.front());
  // The first URL sets the rule, not the previous hop: a chain begun on https stays on https to
  // its end.
  if (first && base::ToLowerASCII(first->scheme) == "https" && scheme != "https") {
    return base::Fail("redirect from https to http refused");
  }
  if (url->user) return base::Fail("redirect to a credentialed location refused");
  return base::Ok();
}

// Makes only the ordinary client, which honours the proxy settings of the environment;
// restrictedClient makes the other one when it is first needed.
base::Result<std::unique_ptr<Reader>> NewReader(std::string user_agent) {
  platform::HttpClientOptions options = BaseOptions();
  options.use_environment_proxy = true;
  base::Result<std::unique_ptr<platform::HttpClient>> http =
      platform::NewHttpClient(std::move(options));
  if (!http) return base::Fail(http.error());
  auto reader = std::make_unique<Reader>();
  reader->http = std::move(*http);
  reader->user_agent = std::move(user_agent);
  reader->resolve = platform::ResolveHost;
  return reader;
}

base::Result<std::string> Reader::Read(const base::Context& ctx, std::string_view source,
                                       std::string_view kind) const {
  if (!http) return base::Fail(Wrapf(errFetchFailed, "no HTTP client"));
  return read(ctx, source, kind, *http);
}

// The check comes first, so a refused source is neither opened nor requested, and its error is
// returned unchanged.
base::Result<std::string> Reader::ReadPlatform(const base::Context& ctx, std::string_view source,
                                               std::string_view kind) const {
  if (base::Status allowed = CheckPlatformSource(source, kind); !allowed) {
    return base::Fail(allowed.error());
  }
  // This choice gives up the address check: the ordinary client does not use the restricted
  // resolver. Without an ordinary client the restricted one is used all the same.
  if (allow_local_targets && http) return read(ctx, source, kind, *http);
  return read(ctx, source, kind, restrictedClient());
}

base::Result<std::string> Reader::read(const base::Context& ctx, std::string_view source,
                                       std::string_view kind, platform::HttpClient& client) const {
  // A timeout of zero or less means 30 seconds. It spans all redirects of a URL read together, not
  // each request; readFile takes no context.
  const base::Duration limit = timeout > base::Duration() ? timeout : base::kSecond * 30;
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  // Stays the result when the kind is neither of the two below.
  base::Result<std::string> out = base::Fail("unsupported CRL source kind");
  if (kind == kKindURL) {
    out = readURL(bounded, source, user_agent, client);
  } else if (kind == kKindFile) {
    out = readFile(base::TrimSpace(source));
  }
  cancel();
  return out;
}

// call_once lets concurrent reads share one client. The resolver captures `this`, so the Reader
// must stay at its address and outlive the use of the returned reference.
platform::HttpClient& Reader::restrictedClient() const {
  std::call_once(restricted_once_, [this] {
    platform::HttpClientOptions options = BaseOptions();
    // A proxy would resolve the host by itself, and the address check below would then not see
    // where the connection goes.
    options.use_environment_proxy = false;
    options.connect_timeout = base::kSecond * 10;
    options.resolve = [this](const base::Context& ctx,
                             std::string_view host) -> base::Result<std::vector<std::string>> {
      base::Result<std::vector<std::string>> addresses =
          resolve ? resolve(ctx, host) : platform::ResolveHost(ctx, host);
      if (!addresses || addresses->empty()) {
        return base::Fail(Wrapf(errFetchFailed, "the host could not be resolved"));
      }
      // One address that may not be dialled refuses the whole host.
      for (const std::string& a : *addresses) {
        if (!PlatformTarget(a)) {
          // readURL recognises ErrSourceRefused through the client's own wrapping and returns the
          // inner error, so the caller sees this text alone.
          return base::Fail(Error::Wrapping(
              ErrSourceRefused.message() +
                  ": the host resolves to a loopback, link-local, multicast or unspecified "
                  "address",
              ErrSourceRefused));
        }
      }
      // The override gets its turn after the check, so a test that redirects the connection still
      // meets the refusals above.
      if (dial_override_for_testing) return dial_override_for_testing(std::move(*addresses));
      return addresses;
    };
    // Without extra trust roots the client cannot fail to be made.
    restricted_ = platform::NewHttpClient(std::move(options)).value();
  });
  return *restricted_;
}

}  // namespace corvane::crl
