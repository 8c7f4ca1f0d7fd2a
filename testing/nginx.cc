/*
 * Starts a web server whose port has to be written in its configuration, and retries when that
 * port is lost to another program. Each pass of WebServer::Start picks a port, writes the
 * configuration for it, launches the process and polls until the pid file appears or the process
 * ends. Nginx::Start fills in the launch for nginx and keeps the resulting WebServer, whose
 * destructor stops the process. ServesCertificate is separate and just probes a port over TLS.
 */
#include "testing/nginx.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "platform/tls_probe.h"

namespace corvane::testing {

std::string NginxConfig(const std::string& root, int port, const std::string& certificate,
                        const std::string& key) {
  // Doubled braces are fmt's escape for the literal braces of nginx syntax. The pid, log and
  // temporary paths all lie under root, so servers with different roots share no files.
  return fmt::format(R"(pid {0}/nginx.pid;
error_log {0}/error.log;
worker_processes 1;
events {{ worker_connections 16; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {2};
    ssl_certificate_key {3};
  }}
}}
)",
                     root, port, certificate, key);
}

namespace {

// How many starts a server is given: each failed only when another program took the port
// between its pick and the server's bind, which a second pick almost never meets again.
constexpr int kStarts = 5;
// Applies to one start, not to all of them together.
constexpr auto kStartLimit = std::chrono::seconds(60);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

struct WebServer::Running {
  platform::Process process;
};

base::Result<WebServer> WebServer::Start(const WebServerLaunch& launch) {
  for (int start = 1;; ++start) {
    auto port = platform::testing::FreeLoopbackTCPPort();
    if (!port) return base::Fail(port.error());
    std::error_code ignored;
    // A pid file left by an earlier run would pass for readiness below, and an old error log could
    // make an unrelated failure look like a taken port.
    std::filesystem::remove(launch.pid_file, ignored);
    std::filesystem::remove(launch.error_log, ignored);
    // The temporary stream is closed at the end of this statement, so the configuration is written
    // out before the process reads it.
    std::ofstream(launch.config_file) << launch.config(*port);
    auto process = platform::Process::Start(
        {.program = launch.program, .args = launch.args, .stderr_path = launch.stderr_path});
    if (!process) return base::Fail(process.error());
    WebServer server;
    server.port_ = *port;
    // From here `server` owns the process, so the failure returns below also stop it through the
    // destructor.
    server.running_ = std::make_unique<Running>(Running{std::move(*process)});
    // The server writes its pid file once its socket listens, or ends when it cannot bind (nginx
    // after its own retries, in about 2.5 s).
    const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
      if (std::filesystem::exists(launch.pid_file)) return server;
      auto ended = server.running_->process.TryWait();
      if (!ended) return base::Fail(ended.error());
      if (*ended) break;
      if (std::chrono::steady_clock::now() >= give_up) {
        return base::Fail(fmt::format("{} did not listen within 60 s: {}", launch.program,
                                      ReadAll(launch.stderr_path)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached when the process ended without a pid file. If start 2 says the address is in use,
    // the loop goes on to start 3 with a new port; the same words at start 5, or any other words
    // at start 1, are returned as the failure.
    const std::string said = ReadAll(launch.stderr_path) + ReadAll(launch.error_log);
    if (start == kStarts || said.find("Address already in use") == std::string::npos) {
      return base::Fail(fmt::format("{} ended at start: {}", launch.program, said));
    }
  }
}

// The moves and the destructor are defined here because unique_ptr needs the complete Running type
// to delete it.
WebServer::WebServer(WebServer&&) noexcept = default;
WebServer& WebServer::operator=(WebServer&&) noexcept = default;
WebServer::~WebServer() {
  // running_ is null in a moved-from value, which then has nothing to stop.
  if (running_ && running_->process.running()) {
    (void)running_->process.Kill();
    (void)running_->process.Wait();
  }
}

base::Result<Nginx> Nginx::Start(const std::string& root, const std::string& certificate,
                                 const std::string& key) {
  const std::string config = root + "/nginx.conf";
  auto server = WebServer::Start(
      {.program = std::string(kNginxProgram),
       .args = {"-p", root, "-c", config, "-g", "daemon off;"},
       .config_file = config,
       .config = [&](int port) { return NginxConfig(root, port, certificate, key); },
       .pid_file = root + "/nginx.pid",
       .stderr_path = root + "/stderr.log",
       .error_log = root + "/error.log"});
  if (!server) return base::Fail(server.error());
  return Nginx(std::move(*server), root, config);
}

bool ServesCertificate(int port, const std::vector<uint8_t>& leaf) {
  // The pauses add up to 300 * 50 ms = 15 s, and time spent inside the probes comes on top. A
  // failed handshake and a different first certificate both count as not yet.
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto chain = platform::TlsPeerChain(base::Context::Background(), "127.0.0.1",
                                        static_cast<uint16_t>(port), base::kSecond * 5);
    if (chain && !chain->empty() && chain->front() == leaf) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace corvane::testing
