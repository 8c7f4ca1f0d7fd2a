// The TLS server on loopback that the fake platform and the fake appliances answer from: one
// certificate, every method of every path handed to one handler, a port the system chooses.
//
// The handler runs on the server's threads. Construction returns once the server accepts
// connections; Stop (or destruction) ends it and waits for its threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
  // TLS handshakes begun so far (each ClientHello counts).
  size_t Handshakes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
