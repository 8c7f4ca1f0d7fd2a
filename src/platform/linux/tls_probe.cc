// The TLS probe over OpenSSL: a non-blocking socket whose connect and handshake are driven by
// poll(2) against one steady-clock deadline and an eventfd that the caller's context signals on
// cancellation; a name is looked up on one of a few kept threads, so that the wait for it ends at
// the same deadline. One client SSL_CTX serves every probe; one X509_STORE per store root holds the
// trust anchors and is replaced only when the machine's Root store directory changes.
#include "platform/tls_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/openssl.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

using X509Ptr = std::unique_ptr<X509, base::OpenSSLDeleter<X509_free>>;
using SSLPtr = std::unique_ptr<SSL, base::OpenSSLDeleter<SSL_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, base::OpenSSLDeleter<X509_STORE_CTX_free>>;
using SteadyClock = std::chrono::steady_clock;

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

constexpr size_t kMaxChainElements = 10;
constexpr size_t kMaxChainCertificateBytes = 24576;

SSL_CTX* ClientContext() {
  static SSL_CTX* const ctx = [] {
    // OpenSSL writes to the socket with write(2): a peer that resets the connection mid-handshake
    // must be an error for this probe, not a SIGPIPE that ends the service.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // OpenSSL still checks the peer's chain against this context's (empty) store under
    // SSL_VERIFY_NONE and then ignores the outcome; accepting at once skips that work.
    SSL_CTX_set_cert_verify_callback(
        c, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    // Every probe is a first meeting: resuming would skip the certificates it comes to see.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    return c;
  }();
  return ctx;
}

// True for an address the resolver reads without looking anything up (an IPv6 literal may carry
// a zone, "fe80::1%eth0").
bool IsNumericHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

X509Ptr ParseDER(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > kMaxStoredCertificateBytes) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) return nullptr;
  return cert;
}

std::optional<std::vector<uint8_t>> EncodeDER(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(cert, &p) != n) return std::nullopt;
  return out;
}

// The certificates the calling thread's last handshake received, as OpenSSL parsed them. The next
// question about them is usually VerifyServerChain's, right after the probe, and parsing a
// certificate (its public key above all) costs OpenSSL 3 more than the rest of checking it.
struct ParsedPeer {
  std::vector<uint8_t> der;
  X509Ptr cert;
};
thread_local std::vector<ParsedPeer> last_peer_chain;

// `der` parsed, by the last handshake on this thread when it received exactly these bytes.
X509Ptr Parse(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > kMaxStoredCertificateBytes) return nullptr;
  for (const ParsedPeer& seen : last_peer_chain) {
    if (std::ranges::equal(seen.der, der) && X509_up_ref(seen.cert.get()) == 1) {
      return X509Ptr(seen.cert.get());
    }
  }
  return ParseDER(der);
}

// Waits until `fd` is ready for `events`, the deadline passes or the context is cancelled.
class Waiter {
 public:
  Waiter(const base::Context& ctx, SteadyClock::time_point deadline)
      : ctx_(ctx),
        deadline_(deadline),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        registration_(ctx.OnCancel([fd = wake_.get()] {
          const uint64_t one = 1;
          // Cannot fail short of overflowing a counter that nobody drains before it is closed.
          [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        })) {}

  base::Status Wait(int fd, short events) const {
    if (!wake_.valid()) return base::Fail(host::SysError("eventfd", "", errno));
    for (;;) {
      if (ctx_.Done()) return ctx_.Err();
      const auto left = deadline_ - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return base::Fail("the probe's time limit passed");
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                       {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
      if (n < 0 && errno != EINTR) return base::Fail(host::SysError("poll", "", errno));
      if (n > 0 && fds[0].revents != 0) return base::Ok();
    }
  }

 private:
  const base::Context& ctx_;
  SteadyClock::time_point deadline_;
  host::UniqueFd wake_;
  base::CancelRegistration registration_;
};

// Threads that run name look-ups for probes, so that a probe can stop waiting for one at its
// deadline. Threads are made when every one is busy, at most kMaxNameLookups: a resolver that hangs
// holds its thread until the system gives up on it, and past that many such threads probes of
// names fail at once rather than piling up threads. A few idle threads are kept for the next
// probes; starting one per look-up costs more than the rest of a probe of a local server.
class LookupThreads {
 public:
  static constexpr int kKeptIdle = 4;

  // False when the job cannot be run.
  bool Run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= static_cast<size_t>(idle_)) {
      if (threads_ >= kMaxNameLookups) return false;
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      ++threads_;
    }
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (idle_ >= kKeptIdle) break;
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_, as the counts are
  int threads_ = 0;
  int idle_ = 0;
};

// Never destroyed: its threads may still be resolving when the process exits.
LookupThreads& TheLookupThreads() {
  static LookupThreads* const threads = new LookupThreads;
  return *threads;
}

// One look-up, shared with the thread that runs it, which may outlive the probe that abandoned it.
struct PendingLookup {
  host::UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // written once the result is in
  std::mutex mu;
  std::optional<base::Result<std::vector<std::string>>> result;  // guarded by mu
};

// The addresses `lookup` finds for the name `host`, waited for only until the probe's deadline or
// the end of its context. An abandoned look-up runs on, with its context cancelled, and its result
// is dropped.
base::Result<std::vector<std::string>> LookUp(const base::Context& ctx, const Waiter& waiter,
                                              const std::string& host, const ResolveFunc& lookup) {
  auto pending = std::make_shared<PendingLookup>();
  if (!pending->done.valid()) return base::Fail(host::SysError("eventfd", "", errno));
  auto [lookup_ctx, cancel_lookup] = base::WithCancel(ctx);
  const bool started = TheLookupThreads().Run([pending, lookup, lookup_ctx, host] {
    base::Result<std::vector<std::string>> found = lookup(lookup_ctx, host);
    {
      std::lock_guard lock(pending->mu);
      pending->result = std::move(found);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(pending->done.get(), &one, sizeof one);
  });
  if (!started) {
    cancel_lookup();
    return base::Fail("too many name look-ups still running");
  }
  base::Status ready = waiter.Wait(pending->done.get(), POLLIN);
  cancel_lookup();
  if (!ready) return base::Fail(ready.error());
  std::lock_guard lock(pending->mu);
  return std::move(*pending->result);
}

// A connected socket to one of `addresses` (IP literals) at `port`, tried in order.
base::Result<host::UniqueFd> Dial(const Waiter& waiter, const std::vector<std::string>& addresses,
                                  uint16_t port) {
  const std::string service = std::to_string(port);
  base::Error last = base::Errorf("no address");
  for (const std::string& address : addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
      last = base::Errorf("address {}: {}", address, gai_strerror(rc));
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    host::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = host::SysError("socket", "", errno);
      continue;
    }
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = host::SysError("connect", "", errno);
      continue;
    }
    if (base::Status ready = waiter.Wait(fd.get(), POLLOUT); !ready)
      return base::Fail(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return fd;
    last = host::SysError("connect", "", err);
  }
  return base::Fail(last);
}

// The trust anchors of one store root, and what the Root store directory looked like when they
// were read.
struct Anchors {
  using Stamp = std::tuple<dev_t, ino_t, int64_t, int64_t, int64_t, int64_t>;
  Stamp stamp{};
  std::shared_ptr<X509_STORE> store;
};

Anchors::Stamp RootStamp(const CertStoreOptions& stores) {
  struct stat st {};
  const std::string dir = stores.root + "/LocalMachine/Root";
  if (::stat(dir.c_str(), &st) != 0) return {};
  return {st.st_dev,          st.st_ino,         st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Certificates of a store that can be read; a store that cannot be opened or listed adds none.
std::vector<X509Ptr> ReadableCertificates(std::string_view name, const CertStoreOptions& stores) {
  std::vector<X509Ptr> out;
  base::Result<CertStore> store =
      CertStore::Open(CertStoreLocation::kLocalMachine, name, CertStore::Access::kRead, stores);
  if (!store) return out;
  base::Result<std::vector<std::string>> thumbprints = store->Thumbprints();
  if (!thumbprints) return out;
  for (const std::string& thumbprint : *thumbprints) {
    base::Result<std::optional<StoredCertificate>> found = store->Find(thumbprint);
    if (!found || !*found) continue;
    if (X509Ptr cert = ParseDER((*found)->der)) out.push_back(std::move(cert));
  }
  return out;
}

std::shared_ptr<X509_STORE> BuildAnchors(const CertStoreOptions& stores) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return store;
  // The system roots as X509_STORE_set_default_paths finds them (the bundle file and the hashed
  // directory, each overridable by SSL_CERT_FILE and SSL_CERT_DIR), without the OSSL_STORE lookup
  // it adds besides: that one lists the whole certificate directory on every issuer it does not
  // hold, which is every probe of a server whose chain ends at a private or missing root. It finds
  // nothing the hashed directory lookup does not.
  if (X509_LOOKUP* file = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file())) {
    X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
  }
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  }
  for (const X509Ptr& cert : ReadableCertificates("Root", stores)) {
    X509_STORE_add_cert(store.get(), cert.get());  // a duplicate of a system root is harmless
  }
  ERR_clear_error();
  return store;
}

std::shared_ptr<X509_STORE> TrustAnchors(const CertStoreOptions& stores) {
  static std::mutex mu;
  static std::map<std::string, Anchors> by_root;
  const Anchors::Stamp stamp = RootStamp(stores);
  std::lock_guard lock(mu);
  Anchors& anchors = by_root[stores.root];
  if (!anchors.store || anchors.stamp != stamp) {
    anchors.store = BuildAnchors(stores);
    anchors.stamp = stamp;
  }
  return anchors.store;
}

X509Stack ParseStack(std::span<const std::vector<uint8_t>> certs) {
  X509Stack stack(sk_X509_new_null());
  if (!stack) return stack;
  for (const std::vector<uint8_t>& der : certs) {
    if (X509Ptr cert = Parse(der); cert && sk_X509_push(stack.get(), cert.get()) > 0) {
      cert.release();
    }
  }
  return stack;
}

}  // namespace

base::Result<DERChain> TlsPeerChain(const base::Context& ctx, std::string_view host_view,
                                    uint16_t port, base::Duration limit,
                                    const ResolveFunc& lookup) {
  const std::string host(host_view);
  if (host.empty() || host.find('\0') != std::string::npos) return base::Fail("no host");
  const Waiter waiter(ctx, SteadyClock::now() + limit.Chrono());
  base::Result<std::vector<std::string>> addresses =
      IsNumericHost(host) ? std::vector<std::string>{host} : LookUp(ctx, waiter, host, lookup);
  if (!addresses) return base::Fail(addresses.error());
  base::Result<host::UniqueFd> fd = Dial(waiter, *addresses, port);
  if (!fd) return base::Fail(fd.error());

  SSL_CTX* client = ClientContext();
  if (client == nullptr) return base::Fail("TLS client unavailable");
  SSLPtr ssl(SSL_new(client));
  if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1) return base::Fail("TLS client unavailable");
  // The connection is dropped without close_notify: nothing is sent after the handshake.
  SSL_set_quiet_shutdown(ssl.get(), 1);
  if (!IsIPLiteral(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
    return base::Fail("server name not usable");
  }
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      ERR_clear_error();
      return base::Fail("TLS handshake failed");
    }
    if (base::Status ready = waiter.Wait(fd->get(), events); !ready)
      return base::Fail(ready.error());
  }

  DERChain chain;
  last_peer_chain.clear();
  STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl.get());
  const int count = peer == nullptr ? 0 : sk_X509_num(peer);
  for (int i = 0; i < count && chain.size() < kMaxPeerCertificates; ++i) {
    X509* cert = sk_X509_value(peer, i);
    std::optional<std::vector<uint8_t>> der = EncodeDER(cert);
    if (!der) return base::Fail("peer certificate not encodable");
    if (X509_up_ref(cert) == 1) last_peer_chain.push_back({*der, X509Ptr(cert)});
    chain.push_back(std::move(*der));
  }
  return chain;
}

base::Status DialTCP(const base::Context& ctx, std::string_view host_view, uint16_t port,
                     const ResolveFunc& lookup) {
  std::string host(host_view);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find('\0') != std::string::npos) return base::Fail("no host");
  // No limit of its own: the context bounds the look-up and the connection.
  const Waiter waiter(ctx, SteadyClock::time_point::max());
  base::Result<std::vector<std::string>> addresses =
      IsNumericHost(host) ? std::vector<std::string>{host} : LookUp(ctx, waiter, host, lookup);
  if (!addresses) return base::Fail(addresses.error());
  base::Result<host::UniqueFd> fd = Dial(waiter, *addresses, port);
  if (!fd) return base::Fail(fd.error());
  return base::Ok();
}

bool VerifyServerChain(std::string_view host_view, std::span<const std::vector<uint8_t>> chain,
                       const CertStoreOptions& stores) {
  if (chain.empty()) return false;
  const std::string host(host_view);
  X509Ptr leaf = Parse(chain.front());
  X509Stack untrusted = ParseStack(chain.subspan(1));
  std::shared_ptr<X509_STORE> anchors = TrustAnchors(stores);
  StoreCtxPtr vctx(X509_STORE_CTX_new());
  if (!leaf || !untrusted || !anchors || !vctx ||
      X509_STORE_CTX_init(vctx.get(), anchors.get(), leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  const int named = IsIPLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  const bool ok = named == 1 && X509_verify_cert(vctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

struct LocalChainBuilder::Impl {
  std::shared_ptr<X509_STORE> anchors;
  X509Stack untrusted;
};

LocalChainBuilder::LocalChainBuilder(std::span<const std::vector<uint8_t>> store_certificates,
                                     const CertStoreOptions& stores)
    : impl_(std::make_unique<Impl>()) {
  impl_->anchors = TrustAnchors(stores);
  impl_->untrusted = ParseStack(store_certificates);
  for (X509Ptr& cert : ReadableCertificates("CA", stores)) {
    if (impl_->untrusted && sk_X509_push(impl_->untrusted.get(), cert.get()) > 0) cert.release();
  }
}
LocalChainBuilder::LocalChainBuilder(LocalChainBuilder&&) noexcept = default;
LocalChainBuilder& LocalChainBuilder::operator=(LocalChainBuilder&&) noexcept = default;
LocalChainBuilder::~LocalChainBuilder() = default;

std::optional<DERChain> LocalChainBuilder::Build(std::span<const uint8_t> leaf_der) const {
  X509Ptr leaf = ParseDER(leaf_der);
  StoreCtxPtr vctx(X509_STORE_CTX_new());
  if (!leaf || !impl_->anchors || !impl_->untrusted || !vctx ||
      X509_STORE_CTX_init(vctx.get(), impl_->anchors.get(), leaf.get(), impl_->untrusted.get()) !=
          1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Path building only: expiry, an untrusted top or a bad signature must not end the walk.
  X509_STORE_CTX_set_verify_cb(vctx.get(), [](int, X509_STORE_CTX*) { return 1; });
  X509_verify_cert(vctx.get());
  ERR_clear_error();
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(vctx.get());
  const int count = built == nullptr ? 0 : sk_X509_num(built);
  if (count < 2 || static_cast<size_t>(count) > kMaxChainElements) return std::nullopt;
  DERChain chain;
  for (int i = 0; i < count; ++i) {
    std::optional<std::vector<uint8_t>> der = EncodeDER(sk_X509_value(built, i));
    if (!der || der->empty() || der->size() > kMaxChainCertificateBytes) return std::nullopt;
    chain.push_back(std::move(*der));
  }
  if (!std::ranges::equal(chain.front(), leaf_der)) return std::nullopt;
  return chain;
}

}  // namespace corvane::platform
