#include "testing/fake_tls_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

}  // namespace

struct FakeTlsServer::State {
  std::atomic<size_t> handshakes{0};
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
           (SSL_CTX_set_client_hello_cb(&ctx, CountClientHello, &s.handshakes), true);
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
size_t FakeTlsServer::Handshakes() const { return state_->handshakes.load(); }

}  // namespace corvane::testing
