// HttpClient on libcurl with its OpenSSL backend.
//
// Each pooled connection is one easy handle driven by a multi handle of its own, so that a
// cancelled context can wake a transfer at once (curl_multi_wakeup) instead of waiting for the
// next progress tick, and so that the connection cache (kept by the multi handle) holds at most the
// one connection of that easy handle. Connections are pooled per scheme, host and port, and the
// pool bounds how many may be open to one host at once. libcurl's shared connection cache is not
// used: it is not safe across threads in the libcurl versions we build with.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/openssl.h"
#include "platform/http_client.h"
#include "platform/http_connections.h"
#include "platform/linux/connection_pool.h"
#include "platform/linux/shared_library.h"

namespace corvane::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using base::Error;
using base::Fail;
using base::Result;

// Total bytes of one answer's header lines; more is a transport failure.
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;

// libcurl, resolved by the first NewHttpClient: only the service's HTTPS calls need it, and it
// brings LDAP, Kerberos, SSH and GnuTLS, which the client, the broker and the deployment worker
// would otherwise load and relocate at every start.
struct CurlApi {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

base::Result<CurlApi> ResolveCurl() {
  auto lib = host::SharedLibrary::Open("libcurl.so.4");
  if (!lib) return Fail(lib.error());
  CurlApi api{};
  using L = host::SharedLibrary;
  auto ok = lib->ResolveAll({L::Bind("curl_easy_cleanup", api.easy_cleanup),
                             L::Bind("curl_easy_getinfo", api.easy_getinfo),
                             L::Bind("curl_easy_init", api.easy_init),
                             L::Bind("curl_easy_reset", api.easy_reset),
                             L::Bind("curl_easy_setopt", api.easy_setopt),
                             L::Bind("curl_easy_strerror", api.easy_strerror),
                             L::Bind("curl_free", api.free),
                             L::Bind("curl_global_init", api.global_init),
                             L::Bind("curl_multi_add_handle", api.multi_add_handle),
                             L::Bind("curl_multi_cleanup", api.multi_cleanup),
                             L::Bind("curl_multi_info_read", api.multi_info_read),
                             L::Bind("curl_multi_init", api.multi_init),
                             L::Bind("curl_multi_perform", api.multi_perform),
                             L::Bind("curl_multi_poll", api.multi_poll),
                             L::Bind("curl_multi_remove_handle", api.multi_remove_handle),
                             L::Bind("curl_multi_setopt", api.multi_setopt),
                             L::Bind("curl_multi_wakeup", api.multi_wakeup),
                             L::Bind("curl_share_cleanup", api.share_cleanup),
                             L::Bind("curl_share_init", api.share_init),
                             L::Bind("curl_share_setopt", api.share_setopt),
                             L::Bind("curl_url", api.url),
                             L::Bind("curl_url_cleanup", api.url_cleanup),
                             L::Bind("curl_url_get", api.url_get),
                             L::Bind("curl_url_set", api.url_set)});
  if (!ok) return Fail(ok.error());
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

// Loaded and initialised once per process; a failed load is kept, so every later client gets the
// same error.
const Result<CurlApi>& LoadCurl() {
  static const Result<CurlApi> api = ResolveCurl();
  return api;
}

// Everything but NewHttpClient runs on behalf of a client it made, so the load has succeeded.
const CurlApi& Curl() { return *LoadCurl(); }

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Field values: visible characters, spaces and tabs; no other control byte (no CR, LF or NUL that
// would end the line early or split the request).
bool ValidHeaderValue(std::span<const uint8_t> v) {
  return std::all_of(v.begin(), v.end(),
                     [](uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsIPLiteral(const std::string& s) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

struct Target {
  std::string pool_key;  // scheme, host and port: one entry of the connection pool
  std::string host;      // as the verification hook names the server
  std::string port;      // the port, the scheme's default when the URL names none
};

// `location` resolved against `base`, as a client following it would request it; empty when
// either does not parse. For answers whose transfer stopped after the head, for which libcurl
// records no redirect target.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.empty()) return {};
  CURLU* u = Curl().url();
  if (u == nullptr) return {};
  std::string resolved;
  char* p = nullptr;
  if (Curl().url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      Curl().url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      Curl().url_get(u, CURLUPART_URL, &p, 0) == CURLUE_OK && p != nullptr) {
    resolved = p;
  }
  Curl().free(p);
  Curl().url_cleanup(u);
  return resolved;
}

Result<Target> ParseTarget(const std::string& url, bool allow_plain_http) {
  CURLU* u = Curl().url();
  if (u == nullptr) return Fail(kErrHttpInvalidRequest);
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* p = nullptr;
    if (Curl().url_get(u, which, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string text(p);
    Curl().free(p);
    return text;
  };
  Target target;
  bool allowed = true;
  if (Curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    std::string scheme = part(CURLUPART_SCHEME, 0);
    target.host = part(CURLUPART_HOST, 0);
    target.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    allowed = scheme == "https" || (allow_plain_http && scheme == "http");
    if (!target.host.empty()) target.pool_key = scheme + "://" + target.host + ":" + target.port;
  }
  Curl().url_cleanup(u);
  if (!allowed) {
    return Fail(Error::Wrapping(allow_plain_http
                                    ? "invalid HTTP request: the URL scheme is not http or https"
                                    : "invalid HTTP request: the URL scheme is not https",
                                kErrHttpInvalidRequest));
  }
  if (target.pool_key.empty()) {
    return Fail(Error::Wrapping("invalid HTTP request: malformed URL", kErrHttpInvalidRequest));
  }
  return target;
}

// One easy handle and the multi handle that drives it; the multi handle's connection cache keeps
// the connection for reuse by the next request to the same host.
struct CurlConnection {
  CurlConnection(const CurlConnection&) = delete;
  CurlConnection& operator=(const CurlConnection&) = delete;
  CurlConnection() : multi(Curl().multi_init()), easy(Curl().easy_init()) {
    if (multi != nullptr) Curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~CurlConnection() {
    if (multi != nullptr) Curl().multi_cleanup(multi);
    if (easy != nullptr) Curl().easy_cleanup(easy);
  }
  bool ok() const { return multi != nullptr && easy != nullptr; }

  CURLM* multi;
  CURL* easy;
};

std::shared_ptr<CurlConnection> NewConnection() {
  auto conn = std::make_shared<CurlConnection>();
  return conn->ok() ? conn : nullptr;
}

// The pools of every live client, for CloseIdleHttpConnections.
struct PoolRegistry {
  // Lock order: mu before any pool's own lock.
  std::mutex mu;
  std::set<ConnectionPool<CurlConnection>*> pools;  // guarded by mu
};

PoolRegistry& Pools() {
  static auto* registry = new PoolRegistry();  // never destroyed: clients may outlive statics
  return *registry;
}

// The state of one attempt, shared with libcurl's callbacks through their user pointers.
struct Transfer {
  const base::Context* ctx = nullptr;
  const VerifyConnectionFunc* verify = nullptr;
  bool hook_only = false;  // the hook replaces the standard verification
  std::string host;
  size_t limit = 0;
  bool expect_body = true;       // false for HEAD, whose Content-Length describes no body here
  HttpBodySink* sink = nullptr;  // receives the body instead of response.body
  size_t streamed = 0;           // body bytes handed to the sink
  bool sink_refused = false;
  bool status_before_body = false;
  bool body_unread = false;  // the transfer was stopped after the head, as the request asked
  HttpResponse response;
  std::vector<HttpHeader> headers;  // of the header block being read
  int block_status = 0;  // status of the header block being read (1xx blocks are dropped)
  std::string block_reason;
  size_t header_bytes = 0;
  bool headers_done = false;
  bool headers_too_large = false;
  bool oversized = false;
  bool header_timed_out = false;
  SteadyClock::time_point header_deadline;
  std::optional<Error> verify_error;
};

// The transfer running on this thread, for the certificate verification callback: OpenSSL calls
// it during the handshake, inside curl_multi_perform on the requesting thread.
thread_local Transfer* current_transfer = nullptr;

// Whether the final answer's Content-Length announces more than the limit. Answers without a body
// (to HEAD, 204, 304) are not judged by it.
bool DeclaresTooLong(const Transfer& t) {
  if (!t.expect_body || t.block_status == 204 || t.block_status == 304) return false;
  for (const auto& h : t.headers) {
    if (h.name.size() != 14 ||
        !std::equal(h.name.begin(), h.name.end(), "content-length", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      continue;
    }
    if (h.value.empty() || h.value.size() > 19 ||
        !std::all_of(h.value.begin(), h.value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;  // malformed: left to the HTTP stack, and to the limit on bytes read
    }
    if (std::stoull(h.value) > t.limit) return true;
  }
  return false;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->header_bytes += len;
  if (t->header_bytes > kMaxResponseHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  if (t->headers_done) return len;  // trailers are not answer headers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier 1xx block is forgotten.
    t->headers.clear();
    t->block_status = 0;
    t->block_reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; i++) {
        char c = line[i];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
      }
      t->block_status = code;
      // "HTTP/1.1 404 Not Found": the reason phrase after the code, if any.
      std::string_view reason = TrimOWS(line.substr(sp + 4));
      t->block_reason.assign(reason.begin(), reason.end());
    }
    return len;
  }
  std::string_view trimmed = TrimOWS(line);
  if (trimmed.empty() && (line.empty() || line[0] == '\r' || line[0] == '\n')) {
    if (t->block_status >= 200) {
      t->headers_done = true;
      if (t->status_before_body && (t->block_status > 299 || DeclaresTooLong(*t))) {
        t->body_unread = true;
        return 0;
      }
      if (DeclaresTooLong(*t)) {
        // Refused before the body, which is never read.
        t->oversized = true;
        return 0;
      }
      if (t->sink != nullptr) {
        HttpHeaders headers;
        for (const auto& h : t->headers) headers.Add(h.name, h.value);
        if (!t->sink->Begin(t->block_status, headers)) {
          t->sink_refused = true;
          return 0;
        }
      }
    }
    return len;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!t->headers.empty()) {
      t->headers.back().value += ' ';
      t->headers.back().value += trimmed;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.push_back(
      {std::string(TrimOWS(line.substr(0, colon))), std::string(TrimOWS(line.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->sink != nullptr) {
    if (len > t->limit - t->streamed) {
      t->oversized = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->streamed += len;
    if (!t->sink->Write(std::span(reinterpret_cast<const uint8_t*>(data), len))) {
      t->sink_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (len > t->limit - t->response.body.size()) {
    // Refused, never cut short: the caller learns only that the answer was too long.
    t->oversized = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.Append(Bytes(std::string_view(data, len)));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  if (!t->headers_done && SteadyClock::now() >= t->header_deadline) {
    t->header_timed_out = true;
    return 1;
  }
  return 0;
}

std::vector<uint8_t> DER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// Replaces OpenSSL's certificate verification: the standard verification first, then the hook.
int VerifyWithHook(X509_STORE_CTX* store_ctx, void*) {
  Transfer* t = current_transfer;
  if (t == nullptr || !t->hook_only) {
    int ok = X509_verify_cert(store_ctx);
    if (ok <= 0) return ok;
  }
  if (t == nullptr || t->verify == nullptr || !*t->verify) {
    // A handshake outside a transfer of this client: refuse rather than skip the hook.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  TlsPeer peer;
  peer.server_name = t->host;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx)) {
    for (int i = 0; i < sk_X509_num(sent); i++)
      peer.peer_certificates.push_back(DER(sk_X509_value(sent, i)));
  }
  if (peer.peer_certificates.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx))
      peer.peer_certificates.push_back(DER(leaf));
  }
  STACK_OF(X509)* chain = t->hook_only ? nullptr : X509_STORE_CTX_get0_chain(store_ctx);
  if (chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); i++)
      peer.verified_chain.push_back(DER(sk_X509_value(chain, i)));
  }
  base::Status verdict = Fail("connection verification failed");
  try {
    verdict = (*t->verify)(peer);
  } catch (...) {
    verdict = Fail("connection verification failed");
  }
  if (!verdict) {
    t->verify_error = verdict.error();
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

using X509Ptr = std::unique_ptr<X509, base::OpenSSLDeleter<X509_free>>;

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpClientOptions options, std::vector<X509Ptr> roots)
      : options_(std::move(options)),
        roots_(std::move(roots)),
        pool_(options_.max_connections_per_host, options_.max_idle_connections,
              options_.idle_lifetime.Chrono(), NewConnection) {
    {
      std::lock_guard lock(Pools().mu);
      Pools().pools.insert(&pool_);
    }
    if (options_.cookie_store) {
      share_ = Curl().share_init();
      if (share_ != nullptr) {
        Curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, LockShare);
        Curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, UnlockShare);
        Curl().share_setopt(share_, CURLSHOPT_USERDATA, &share_mu_);
        Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      }
    }
  }
  ~CurlHttpClient() override {
    // The pooled handles hold the cookie store; libcurl frees a store only once no handle uses
    // it, so the pool closes its connections first.
    {
      std::lock_guard lock(Pools().mu);
      Pools().pools.erase(&pool_);
    }
    pool_.TakeIdle().clear();
    if (share_ != nullptr) Curl().share_cleanup(share_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) override;

 private:
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user);
  // The cookie store is shared by the pooled handles, which may run on several threads at once.
  static void LockShare(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<std::mutex*>(user)->lock();
  }
  static void UnlockShare(CURL*, curl_lock_data, void* user) {
    static_cast<std::mutex*>(user)->unlock();
  }
  base::Status Configure(CURL* easy, const HttpRequest& request, Transfer& t, curl_slist* headers,
                         curl_slist* pinned, char* error_buffer);
  // Runs the transfer to its end, or until the context is done or the header deadline passes.
  CURLcode Run(const std::shared_ptr<CurlConnection>& conn, Transfer& t);

  const HttpClientOptions options_;
  const std::vector<X509Ptr> roots_;
  ConnectionPool<CurlConnection> pool_;
  // Lock order: share_mu_ is a leaf lock, taken only by libcurl through LockShare.
  std::mutex share_mu_;
  CURLSH* share_ = nullptr;  // the cookie store, when the options ask for one
};

CURLcode CurlHttpClient::OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* self = static_cast<CurlHttpClient*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // A renegotiation would run certificate verification again outside the handshake we watch.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (!self->roots_.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& root : self->roots_) {
      if (X509_STORE_add_cert(store, root.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
  }
  if (self->options_.verify_connection &&
      self->options_.peer_verification != HttpClientOptions::PeerVerification::kNone) {
    SSL_CTX_set_cert_verify_callback(ctx, VerifyWithHook, nullptr);
  }
  return CURLE_OK;
}

base::Status CurlHttpClient::Configure(CURL* e, const HttpRequest& request, Transfer& t,
                                       curl_slist* headers, curl_slist* pinned,
                                       char* error_buffer) {
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && Curl().easy_setopt(e, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, options_.allow_plain_http ? "http,https" : "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, &t);
  if (options_.request_timeout < base::Duration::Max()) {
    set(CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(1, options_.request_timeout.Milliseconds())));
  }
  if (options_.http1_only) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options_.tcp_keepalive > base::Duration()) {
    const long seconds = static_cast<long>(std::max<int64_t>(1, options_.tcp_keepalive.Seconds()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, seconds);
    set(CURLOPT_TCP_KEEPINTVL, seconds);
  }
  if (share_ != nullptr) {
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_COOKIEFILE, "");  // the cookie engine on, reading no file
  }
  if (!options_.use_environment_proxy) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (options_.connect_timeout > base::Duration()) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(1, options_.connect_timeout.Milliseconds())));
  }
  if (pinned != nullptr) set(CURLOPT_RESOLVE, pinned);

  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  using PeerVerification = HttpClientOptions::PeerVerification;
  const PeerVerification mode = options_.peer_verification;
  // In kHookOnly the peer is still "verified", so that OpenSSL fails the handshake when the hook
  // refuses; the verification callback then skips the chain and runs the hook alone.
  set(CURLOPT_SSL_VERIFYPEER, mode == PeerVerification::kNone ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, mode == PeerVerification::kStandard ? 2L : 0L);
  set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, this);
  if (!roots_.empty()) {
    // The roots are added to each new context's store; a store cached across contexts would
    // carry them into places they were not meant for.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (options_.only_extra_roots) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (options_.verify_connection && mode != PeerVerification::kNone) {
    // A resumed session skips certificate verification, and with it the hook.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  const std::string& m = request.method;
  if (request.body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "POST" || m == "PUT") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, "");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (m != "GET") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!ok)
    return Fail(Error::Wrapping("invalid HTTP request: option refused", kErrHttpInvalidRequest));
  return base::Ok();
}

CURLcode CurlHttpClient::Run(const std::shared_ptr<CurlConnection>& conn, Transfer& t) {
  CURLM* multi = conn->multi;
  if (Curl().multi_add_handle(multi, conn->easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // Wakes the poll below when the context ends. The callback may still run on another thread
  // after this function has returned, so it holds the connection, not the transfer.
  base::CancelRegistration reg = t.ctx->OnCancel([conn] { Curl().multi_wakeup(conn->multi); });
  current_transfer = &t;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (Curl().multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (t.ctx->Done()) break;
    auto now = SteadyClock::now();
    if (!t.headers_done && now >= t.header_deadline) {
      t.header_timed_out = true;
      break;
    }
    int wait_ms = 1000;
    if (!t.headers_done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.header_deadline - now);
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 1000));
    }
    if (Curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  current_transfer = nullptr;
  // Removing an unfinished transfer closes its connection.
  Curl().multi_remove_handle(multi, conn->easy);
  reg.Reset();
  return result;
}

Result<HttpResponse> CurlHttpClient::Do(const base::Context& ctx, const HttpRequest& request) {
  if (auto live = ctx.Err(); !live) return Fail(live.error());
  if (!ValidToken(request.method)) {
    return Fail(Error::Wrapping("invalid HTTP request: malformed method", kErrHttpInvalidRequest));
  }
  auto target = ParseTarget(request.url, options_.allow_plain_http);
  if (!target) return Fail(target.error());
  const std::string& key = target->pool_key;

  // The resolver's answer is pinned for this host and port, so the connection goes only to
  // addresses it has approved.
  std::string pin_text;
  curl_slist pin{};
  if (options_.resolve) {
    std::string host = target->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    Result<std::vector<std::string>> addresses = options_.resolve(ctx, host);
    if (!addresses) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(Error::Wrapping("HTTP transport failed: " + addresses.error().message(),
                                  addresses.error())
                      .WithIdentity(kErrHttpTransport));
    }
    if (addresses->empty()) {
      return Fail(
          Error::Wrapping("HTTP transport failed: the host has no address", kErrHttpTransport));
    }
    // An IP literal is connected to as written; only names are pinned.
    if (!IsIPLiteral(host)) {
      pin_text = target->host + ":" + target->port + ":";
      for (size_t i = 0; i < addresses->size(); i++) {
        const std::string& a = (*addresses)[i];
        if (!IsIPLiteral(a)) {
          return Fail(Error::Wrapping("HTTP transport failed: malformed resolved address",
                                      kErrHttpTransport));
        }
        if (i > 0) pin_text += ',';
        pin_text += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
      pin.data = pin_text.data();
    }
  }

  // Header lines live in one wiping buffer, since some carry secrets; the list nodes point into
  // it, so libcurl keeps no copy of its own in our memory.
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> fields;
  for (const auto& h : request.secret_headers) fields.emplace_back(h.name, h.value);
  for (const auto& h : request.headers) fields.emplace_back(h.name, Bytes(h.value));
  auto given = [&](std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
      return f.first.size() == name.size() &&
             std::equal(name.begin(), name.end(), f.first.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
             });
    });
  };
  // Headers libcurl would add by itself are removed unless the caller gives them: a form content
  // type on bodies, "Accept: */*", and the 100-continue handshake.
  std::vector<std::string_view> removals;
  for (std::string_view name : {"Content-Type", "Accept", "Expect"}) {
    if (!given(name)) removals.push_back(name);
  }
  size_t total = 0;
  for (const auto& [name, value] : fields) {
    if (!ValidToken(name) || !ValidHeaderValue(value)) {
      return Fail(Error::Wrapping(fmt::format("invalid HTTP request: malformed header {}",
                                              ValidToken(name) ? name : "name"),
                                  kErrHttpInvalidRequest));
    }
    total += name.size() + value.size() + 3;
  }
  for (auto name : removals) total += name.size() + 2;
  base::SecretBuffer lines(total);
  std::vector<curl_slist> nodes(fields.size() + removals.size());
  {
    char* p = reinterpret_cast<char*>(lines.data());
    size_t i = 0;
    auto add = [&](std::string_view name, std::span<const uint8_t> value, bool remove) {
      nodes[i].data = p;
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      i++;
      p = std::copy(name.begin(), name.end(), p);
      // "Name;" sends an empty value; "Name:" with nothing after it removes the header.
      if (remove) {
        *p++ = ':';
      } else if (value.empty()) {
        *p++ = ';';
      } else {
        *p++ = ':';
        *p++ = ' ';
        p = std::copy(value.begin(), value.end(), p);
      }
      *p++ = '\0';
    };
    for (const auto& [name, value] : fields) add(name, value, false);
    for (auto name : removals) add(name, {}, true);
  }

  auto conn = pool_.Acquire(ctx, key);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<CurlConnection> c = std::move(*conn);

  Transfer t;
  t.ctx = &ctx;
  t.verify = &options_.verify_connection;
  t.hook_only = options_.peer_verification == HttpClientOptions::PeerVerification::kHookOnly;
  t.limit = request.response_limit;
  t.sink = request.body_sink;
  t.expect_body = request.method != "HEAD";
  t.status_before_body = request.status_before_body;
  t.header_deadline = SteadyClock::now() + options_.header_timeout.Chrono();
  t.host = target->host;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Curl().easy_reset(c->easy);
  base::Status configured = Configure(c->easy, request, t, nodes.empty() ? nullptr : nodes.data(),
                                      pin.data != nullptr ? &pin : nullptr, error_buffer);
  CURLcode result = CURLE_FAILED_INIT;
  if (configured) result = Run(c, t);
  long status = 0;
  Curl().easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
  char* redirect = nullptr;
  if (result == CURLE_OK &&
      Curl().easy_getinfo(c->easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect != nullptr) {
    t.response.redirect_url = redirect;
  }
  // The handle must not keep pointers to this call's buffers. Its list of cookie files goes
  // first: libcurl's reset forgets the list without freeing it (the shared cookies stay).
  if (share_ != nullptr) Curl().easy_setopt(c->easy, CURLOPT_COOKIEFILE, nullptr);
  Curl().easy_reset(c->easy);
  pool_.Release(std::move(c), key);

  if (!configured) return Fail(configured.error());
  if (result == CURLE_OK || (t.body_unread && !ctx.Done())) {
    t.response.body_unread = t.body_unread;
    t.response.status = t.body_unread ? t.block_status : static_cast<int>(status);
    t.response.reason = std::move(t.block_reason);
    for (auto& h : t.headers) t.response.headers.Add(std::move(h.name), std::move(h.value));
    if (t.body_unread) {
      t.response.redirect_url = ResolveLocation(request.url, t.response.headers.Get("Location"));
    }
    return std::move(t.response);
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (t.oversized) {
    return Fail(Error::Wrapping(
        fmt::format("HTTP response exceeds its size limit of {} bytes", request.response_limit),
        kErrHttpResponseTooLarge));
  }
  if (t.sink_refused) {
    return Fail(
        Error::Wrapping("HTTP response body refused by its receiver", kErrHttpResponseBody));
  }
  if (t.verify_error) {
    // The hook's error is kept as the cause, so its text can be shown without our prefix.
    return Fail(
        Error::Wrapping("HTTP transport failed: " + t.verify_error->message(), *t.verify_error)
            .WithIdentity(kErrHttpTransport));
  }
  std::string detail =
      error_buffer[0] != '\0' ? std::string(error_buffer) : Curl().easy_strerror(result);
  if (t.header_timed_out) detail = "timed out waiting for the response headers";
  if (t.headers_too_large) detail = "response headers exceed their size limit";
  if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
    return Fail(Error::Wrapping("invalid HTTP request: " + detail, kErrHttpInvalidRequest));
  }
  if (t.headers_done) {
    return Fail(Error::Wrapping("HTTP response body unreadable: " + detail, kErrHttpResponseBody));
  }
  return Fail(Error::Wrapping("HTTP transport failed: " + detail, kErrHttpTransport));
}

}  // namespace

void CloseIdleHttpConnections() {
  std::vector<std::shared_ptr<CurlConnection>> idle;
  {
    std::lock_guard lock(Pools().mu);
    for (ConnectionPool<CurlConnection>* pool : Pools().pools) {
      for (auto& conn : pool->TakeIdle()) idle.push_back(std::move(conn));
    }
  }
  // Connections close here, outside the locks.
}

Result<std::unique_ptr<HttpClient>> NewHttpClient(HttpClientOptions options) {
  if (!LoadCurl()) {
    return Fail(
        Error::Wrapping(fmt::format("HTTPS client unavailable: {}", LoadCurl().error().message()),
                        LoadCurl().error()));
  }
  std::vector<X509Ptr> roots;
  if (!options.extra_roots_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.extra_roots_pem.data(),
                               static_cast<int>(options.extra_roots_pem.size()));
    if (bio == nullptr) return Fail("extra trust roots could not be read");
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.emplace_back(cert);
    BIO_free(bio);
    ERR_clear_error();
    if (roots.empty()) return Fail("extra trust roots hold no PEM certificate");
  } else if (options.only_extra_roots) {
    return Fail("no trust roots: only extra roots are trusted, and none are given");
  }
  if (options.peer_verification == HttpClientOptions::PeerVerification::kHookOnly &&
      !options.verify_connection) {
    return Fail("no verification: the connection hook replaces it, and none is given");
  }
  return std::unique_ptr<HttpClient>(new CurlHttpClient(std::move(options), std::move(roots)));
}

}  // namespace corvane::platform
