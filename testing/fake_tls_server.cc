#include "testing/fake_tls_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/pki.h"

namespace corvane::testing {
namespace {

[[noreturn]] void Die(std::string_view who, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(who.size()), who.data(), what.c_str());
  std::abort();
}

int CountClientHello(SSL*, int*, void* arg) {
  static_cast<std::atomic<size_t>*>(arg)->fetch_add(1);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// A certificate chain and its key, as Present was given them.
struct Presented {
  std::vector<std::shared_ptr<X509>> chain;  // the leaf first
  std::shared_ptr<EVP_PKEY> key;
};

// What handshakes present: written by Present, read by the server's threads.
struct PresentedSlot {
  std::mutex mu;
  std::shared_ptr<const Presented> now;  // guarded by mu; null: the constructor's leaf
};

// Called in each handshake before the server's certificate is chosen.
int PresentCurrent(SSL* ssl, void* arg) {
  PresentedSlot& slot = *static_cast<PresentedSlot*>(arg);
  std::shared_ptr<const Presented> now;
  {
    std::lock_guard lock(slot.mu);
    now = slot.now;
  }
  if (!now) return 1;
  // Left in place, the constructor's leaf could still be chosen when its key type differs.
  SSL_certs_clear(ssl);
  if (SSL_use_certificate(ssl, now->chain.front().get()) != 1 ||
      SSL_use_PrivateKey(ssl, now->key.get()) != 1) {
    return 0;
  }
  for (size_t i = 1; i < now->chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, now->chain[i].get()) != 1) return 0;
  }
  return 1;
}

}  // namespace

struct FakeTlsServer::State {
  std::atomic<size_t> handshakes{0};
  PresentedSlot presented;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
};

FakeTlsServer::FakeTlsServer(const Cert& leaf, const std::string& host, size_t max_request_body,
                             Handler handler, std::string_view who)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server = std::make_unique<httplib::SSLServer>([&s, &leaf](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate(&ctx, leaf.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, leaf.key().get()) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1 &&
           (SSL_CTX_set_client_hello_cb(&ctx, CountClientHello, &s.handshakes), true) &&
           (SSL_CTX_set_cert_cb(&ctx, PresentCurrent, &s.presented), true);
  });
  if (!s.server->is_valid()) Die(who, "TLS server could not be set up");
  s.server->set_tcp_nodelay(true);
  s.server->set_keep_alive_timeout(1);
  // httplib accepts bodies of any length by default.
  s.server->set_payload_max_length(max_request_body);
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Patch(".*", handler);
  s.port = s.server->bind_to_any_port(host);
  if (s.port <= 0) Die(who, "cannot bind " + host);
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() has no effect before the server loop runs, so Stop could not end it.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTlsServer::~FakeTlsServer() { Stop(); }

void FakeTlsServer::Stop() {
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int FakeTlsServer::port() const { return state_->port; }

base::Status FakeTlsServer::Present(std::string_view chain_pem, std::string_view key_pem) {
  auto next = std::make_shared<Presented>();
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free);
  while (X509* cert = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    next->chain.emplace_back(cert, X509_free);
  }
  ERR_clear_error();  // the end of the text
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  next->key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (next->chain.empty() || !next->key ||
      X509_check_private_key(next->chain.front().get(), next->key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("a certificate chain and the key of its leaf are needed");
  }
  std::lock_guard lock(state_->presented.mu);
  state_->presented.now = std::move(next);
  return base::Ok();
}
size_t FakeTlsServer::Handshakes() const { return state_->handshakes.load(); }

}  // namespace corvane::testing
