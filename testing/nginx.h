// Web servers started on loopback for one test: Debian's nginx (or any server whose configuration
// names its port, such as apache2) with a self-contained configuration in a folder of the test's,
// one TLS server whose certificate and key files the test names, and a wait until the server
// presents a given certificate. The server is stopped by its pid when the value is destroyed.
//
// Ports: other programs on the machine take free ports at any moment. These servers cannot listen
// on port 0 and report the port they got, since their configuration names it; so WebServer::Start
// gives the server a port that was free when picked and, when the server finds it taken by then,
// starts it again on another one. Tests take the port from the running server, never pick one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::testing {

inline constexpr std::string_view kNginxProgram = "/usr/sbin/nginx";

// The configuration text of a server rooted at `root` listening on 127.0.0.1:`port` with the
// given certificate and key files.
std::string NginxConfig(const std::string& root, int port, const std::string& certificate,
                        const std::string& key);

// How to start a server that takes its port from its configuration file.
struct WebServerLaunch {
  std::string program;
  // Arguments that keep it in the foreground, so that its pid is the server's.
  std::vector<std::string> args;
  // Where its configuration goes, and the configuration for a port.
  std::string config_file;
  std::function<std::string(int port)> config;
  // The file the server writes once it listens (its pid file); removed before each start.
  std::string pid_file;
  // Where its standard error goes, and its own error log: where it says it could not bind.
  std::string stderr_path;
  std::string error_log;
};

class WebServer {
 public:
  // Writes the configuration, starts the server and waits (in real time, at most 60 s a start)
  // until it listens, starting it again on another port (a few times) when its port was taken.
  static base::Result<WebServer> Start(const WebServerLaunch& launch);
  WebServer(WebServer&&) noexcept;
  WebServer& operator=(WebServer&&) noexcept;
  ~WebServer();

  int port() const { return port_; }

 private:
  struct Running;
  WebServer() = default;
  std::unique_ptr<Running> running_;
  int port_ = 0;
};

class Nginx {
 public:
  // Writes "<root>/nginx.conf" and starts nginx in the foreground (WebServer::Start); the files
  // must exist.
  static base::Result<Nginx> Start(const std::string& root, const std::string& certificate,
                                   const std::string& key);

  int port() const { return server_.port(); }
  const std::string& root() const { return root_; }
  const std::string& config() const { return config_; }

 private:
  Nginx(WebServer server, std::string root, std::string config)
      : server_(std::move(server)), root_(std::move(root)), config_(std::move(config)) {}
  WebServer server_;
  std::string root_;
  std::string config_;
};

// Waits, up to about 15 seconds, until the TLS server on 127.0.0.1:`port` presents the DER
// certificate `leaf` first.
bool ServesCertificate(int port, const std::vector<uint8_t>& leaf);

}  // namespace corvane::testing
