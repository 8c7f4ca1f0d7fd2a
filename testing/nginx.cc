#include "testing/nginx.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "platform/tls_probe.h"

namespace corvane::testing {

struct Nginx::Running {
  platform::Process process;
};

std::string NginxConfig(const std::string& root, int port, const std::string& certificate,
                        const std::string& key) {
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

base::Result<Nginx> Nginx::Start(const std::string& root, const std::string& certificate,
                                 const std::string& key) {
  auto port = platform::testing::FreeLoopbackTCPPort();
  if (!port) return base::Fail(port.error());
  Nginx n;
  n.port_ = *port;
  n.root_ = root;
  n.config_ = root + "/nginx.conf";
  std::ofstream(n.config_) << NginxConfig(root, *port, certificate, key);
  auto process = platform::Process::Start(
      {.program = std::string(kNginxProgram),
       .args = {"-p", root, "-c", n.config_, "-g", "daemon off;"},
       .stderr_path = root + "/stderr.log"});
  if (!process) return base::Fail(process.error());
  n.running_ = std::make_unique<Running>(Running{std::move(*process)});
  return n;
}

Nginx::Nginx(Nginx&&) noexcept = default;
Nginx& Nginx::operator=(Nginx&&) noexcept = default;
Nginx::~Nginx() {
  if (running_) {
    (void)running_->process.Kill();
    (void)running_->process.Wait();
  }
}

bool ServesCertificate(int port, const std::vector<uint8_t>& leaf) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto chain = platform::TlsPeerChain(base::Context::Background(), "127.0.0.1",
                                        static_cast<uint16_t>(port), base::kSecond * 5);
    if (chain && !chain->empty() && chain->front() == leaf) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace corvane::testing
