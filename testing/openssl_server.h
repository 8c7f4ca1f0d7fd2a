// `openssl s_server` started for one test or benchmark: it listens on a port the system chooses,
// read back from its "ACCEPT" line, serves the given certificate files and is stopped by its pid.
//
// Ports: other programs on the machine take free ports at any moment, so a port is held from the
// moment it is picked. The server listens on port 0 and reports the port it got; a port freed by
// stopping a server is anyone's, so it is neither probed as closed (see
// platform::testing::ClosedLoopbackPort) nor given to the next server.
//
// Typical use:
//   auto server = testing::OpenSSLServer::Start(dir, {"-cert", cert, "-key", key});
//   ASSERT_TRUE(server.has_value()) << server.error().message();
//   probe 127.0.0.1:(*server)->port()
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::testing {

class OpenSSLServer {
 public:
  // Runs `openssl s_server -accept <accept>` plus `args`, with its output in `dir`, and
  // waits (in real time, at most 10 s) for the port it listens on. `accept` is an address and
  // port 0: "127.0.0.1:0", or "[::1]:0".
  static base::Result<std::unique_ptr<OpenSSLServer>> Start(
      const std::string& dir, const std::vector<std::string>& args,
      const std::string& accept = "127.0.0.1:0");
  ~OpenSSLServer();
  OpenSSLServer(const OpenSSLServer&) = delete;
  OpenSSLServer& operator=(const OpenSSLServer&) = delete;

  int port() const;

  struct State;

 private:
  explicit OpenSSLServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
