// The TLS server on loopback that the fake platform and the fake appliances answer from: one
// certificate, every method of every path handed to one handler, a port the system chooses. It
// keeps the port for its life; a test that needs the server to present another certificate on
// the same port (as a web server does after a reload) says so with Present, rather than starting
// another server on the port, which another program may have taken in between.
//
// The handler runs on the server's threads. Construction returns once the server accepts
// connections; Stop (or destruction) ends it and waits for its threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::testing {

class Cert;

class FakeTlsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves on `host` with `leaf` (which must outlive the server) as its certificate. A server
  // that cannot be set up or bound ends the test program with a message naming `who`: no test
  // can go on without its peer.
  FakeTlsServer(const Cert& leaf, const std::string& host, size_t max_request_body,
                Handler handler, std::string_view who);
  ~FakeTlsServer();
  FakeTlsServer(const FakeTlsServer&) = delete;
  FakeTlsServer& operator=(const FakeTlsServer&) = delete;

  void Stop();
  int port() const;
  // Handshakes from now on present `chain_pem` (the leaf first, then its issuers) with the
  // private key `key_pem` (PEM), instead of the leaf given at construction. Any thread.
  base::Status Present(std::string_view chain_pem, std::string_view key_pem);
  // TLS handshakes begun so far (each ClientHello counts).
  size_t Handshakes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
