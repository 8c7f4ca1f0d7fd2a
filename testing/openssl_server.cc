/*
 * Launches `openssl s_server` and learns its port by reading its output file. Start gives each
 * launch its own output files, then polls the standard output for an ACCEPT line until a port is
 * found, the process ends or 10 s pass. On failure it returns what the server wrote to standard
 * error. State holds the process and the port, and the destructor kills and reaps a process that
 * still runs.
 */
#include "testing/openssl_server.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "platform/process.h"

namespace corvane::testing {

struct OpenSSLServer::State {
  std::optional<platform::Process> process;
  int port = 0;
};

OpenSSLServer::OpenSSLServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

OpenSSLServer::~OpenSSLServer() {
  if (state_->process && state_->process->running()) {
    (void)state_->process->Kill();
    (void)state_->process->Wait();
  }
}

int OpenSSLServer::port() const { return state_->port; }

base::Result<std::unique_ptr<OpenSSLServer>> OpenSSLServer::Start(
    const std::string& dir, const std::vector<std::string>& args, const std::string& accept) {
  // Numbers the files, as in s_server-1.out and s_server-2.out, so that servers sharing `dir`
  // within this process do not read each other's ACCEPT line.
  static int serial = 0;
  const std::string out = dir + "/s_server-" + std::to_string(++serial) + ".out";
  // -www: the server answers each connection by itself and never reads its standard input (the
  // null device), which would end it at once.
  std::vector<std::string> argv = {"s_server", "-www", "-accept", accept};
  argv.insert(argv.end(), args.begin(), args.end());
  auto state = std::make_unique<State>();
  base::Result<platform::Process> process = platform::Process::Start({.program = "/usr/bin/openssl",
                                                                      .args = argv,
                                                                      .env = {},
                                                                      .stdout_path = out,
                                                                      .stderr_path = out + ".err"});
  if (!process) return base::Fail(process.error());
  state->process = std::move(*process);
  // Owned from here on, so the failure return at the end also stops a server that is still
  // running.
  auto server = std::unique_ptr<OpenSSLServer>(new OpenSSLServer(std::move(state)));

  // The server reports its port once it listens; waiting is on the peer, not on time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    // Reopened on each pass and read from the top, since the server may have written more since
    // the last one.
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // The address follows only when the system chose the port.
      if (line == "ACCEPT") line += " " + accept;
      if (!line.starts_with("ACCEPT ")) continue;
      const size_t colon = line.rfind(':');
      int port = 0;
      for (const char c : line.substr(colon + 1)) {
        if (c >= '0' && c <= '9') port = port * 10 + (c - '0');
      }
      if (port > 0) {
        server->state_->port = port;
        return server;
      }
    }
    // A server that has ended will print no port, so its error is reported at once instead of
    // after the full 10 s.
    if (!server->state_->process->running()) break;
    if (auto done = server->state_->process->TryWait(); done && *done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream err(out + ".err");
  std::stringstream text;
  text << err.rdbuf();
  return base::Fail(base::Errorf("openssl s_server did not start: {}", text.str()));
}

}  // namespace corvane::testing
