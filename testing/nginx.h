// Debian's nginx started on loopback for one test: a self-contained configuration in a folder of
// the test's, one TLS server on a free port whose certificate and key files the test names, and
// a wait until the server presents a given certificate. The server is stopped by its pid when the
// value is destroyed.
#pragma once

#include <cstdint>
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

class Nginx {
 public:
  // Writes "<root>/nginx.conf" and starts nginx in the foreground; the files must exist.
  static base::Result<Nginx> Start(const std::string& root, const std::string& certificate,
                                   const std::string& key);
  Nginx(Nginx&&) noexcept;
  Nginx& operator=(Nginx&&) noexcept;
  ~Nginx();

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  const std::string& config() const { return config_; }

 private:
  struct Running;
  Nginx() = default;
  std::unique_ptr<Running> running_;
  int port_ = 0;
  std::string root_;
  std::string config_;
};

// Waits, up to about 15 seconds, until the TLS server on 127.0.0.1:`port` presents the DER
// certificate `leaf` first.
bool ServesCertificate(int port, const std::vector<uint8_t>& leaf);

}  // namespace corvane::testing
