// The reload step against the real nginx and apache2 on loopback: a self-contained configuration
// serves a certificate, the files are replaced, the step checks and reloads, and a TLS handshake
// sees the new certificate; a broken configuration stops before the reload and the server keeps
// serving the previous certificate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deploy/installation.h"
#include "platform/test_support.h"
#include "testing/nginx.h"
#include "testing/pki.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// One row of the parameter table. The test body reads everything that differs between the two
// servers from here, so it has no branch on the server.
struct Server {
  // Used three ways: as the step's kind, as the start of the expected error text, and as the test
  // name suffix. GoogleTest accepts only letters, digits and underscores in that suffix.
  std::string kind;
  std::string program;
  // The configuration for a root folder and a port.
  std::function<std::string(const std::string&, int)> config;
  // Arguments that keep the server in the foreground.
  std::function<std::vector<std::string>(const std::string&, const std::string&)> foreground;
  // The pid file its configuration names, in the root folder.
  std::string pid_file;
};

// Names the same cert.pem and key.pem that the test overwrites, so a reload with an unchanged
// configuration picks up new content.
std::string NginxConfig(const std::string& root, int port) {
  return pki::NginxConfig(root, port, root + "/cert.pem", root + "/key.pem");
}

// {0} is the root folder and {1} the port. Pid file, runtime folder, log and mutex files stay
// under the root, so the run does not touch a system-wide Apache setup. The modules are loaded
// explicitly because no distribution configuration is included. The text ends with a newline, so a
// line appended to it is parsed as a directive of its own.
std::string ApacheConfig(const std::string& root, int port) {
  return fmt::format(R"(ServerRoot "{0}"
ServerName localhost
Listen 127.0.0.1:{1}
PidFile {0}/httpd.pid
DefaultRuntimeDir {0}
ErrorLog {0}/error.log
Mutex file:{0} default
User nobody
Group nogroup
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule socache_shmcb_module /usr/lib/apache2/modules/mod_socache_shmcb.so
LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so
DocumentRoot {0}
<VirtualHost 127.0.0.1:{1}>
  SSLEngine on
  SSLCertificateFile {0}/cert.pem
  SSLCertificateKeyFile {0}/key.pem
</VirtualHost>
)",
                     root, port);
}

// The suite's parameters are indexes into this list, so a new row also needs its index in the
// instantiation at the end.
const std::vector<Server>& Servers() {
  static const std::vector<Server> servers = {
      {"nginx", "/usr/sbin/nginx", NginxConfig,
       [](const std::string& root, const std::string& conf) {
         // nginx rejects a repeated daemon directive, so the configuration itself must not set
         // one.
         return std::vector<std::string>{"-p", root, "-c", conf, "-g", "daemon off;"};
       },
       "nginx.pid"},
      {"apache", "/usr/sbin/apache2", ApacheConfig,
       [](const std::string& root, const std::string& conf) {
         return std::vector<std::string>{"-d", root, "-f", conf, "-DFOREGROUND"};
       },
       "httpd.pid"},
  };
  return servers;
}

bool Serves(int port, const pki::Cert& want) { return pki::ServesCertificate(port, want.DER()); }

class WebServerReloadTest : public ::testing::TestWithParam<size_t> {};

// The three certificates carry the same host name, so only a comparison of the certificate itself
// tells which one is being served.
TEST_P(WebServerReloadTest, ReloadServesTheNewCertificateAndABrokenConfigStopsIt) {
  const Server& server = Servers()[GetParam()];
  TempDir tmp;
  const std::string root = tmp.path();
  const std::string conf = tmp.Join("server.conf");
  const pki::Cert first = pki::MakeCert({.dns_names = {"localhost"}});
  // Both files must exist before the start, because the configuration refers to them.
  ASSERT_TRUE(WriteFile(tmp.Join("cert.pem"), first.PEM()));
  ASSERT_TRUE(WriteFile(tmp.Join("key.pem"), first.key().PKCS8PEM()));
  auto running =
      pki::WebServer::Start({.program = server.program,
                             .args = server.foreground(root, conf),
                             .config_file = conf,
                             .config = [&](int port) { return server.config(root, port); },
                             .pid_file = tmp.Join(server.pid_file),
                             .stderr_path = tmp.Join("stderr.log"),
                             .error_log = tmp.Join("error.log")});
  ASSERT_TRUE(running) << running.error().message();
  const int port = running->port();
  // A baseline: without it, a later match would not show that the reload changed anything.
  ASSERT_TRUE(Serves(port, first));

  config::Installation step;
  step.kind = server.kind;
  step.program = server.program;
  step.server_root = root;
  step.config_file = conf;
  step.service = "Apache2.4";
  step.timeout_seconds = 60;

  const pki::Cert second = pki::MakeCert({.dns_names = {"localhost"}});
  // The server holds the pair it loaded at start, so the short mismatch between these two writes
  // is not served. The reload must come after both.
  ASSERT_TRUE(WriteFile(tmp.Join("cert.pem"), second.PEM()));
  ASSERT_TRUE(WriteFile(tmp.Join("key.pem"), second.key().PKCS8PEM()));
  auto ok = reloadWebServer(base::Context::Background(), step, runHook);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(Serves(port, second));

  // Same root and port as the running server, so the appended line is the only thing the check can
  // object to.
  ASSERT_TRUE(WriteFile(conf, server.config(root, port) + "broken directive here;\n"));
  // This pair is valid and in place, so a reload that went ahead would have a usable certificate
  // to switch to.
  const pki::Cert third = pki::MakeCert({.dns_names = {"localhost"}});
  ASSERT_TRUE(WriteFile(tmp.Join("cert.pem"), third.PEM()));
  ASSERT_TRUE(WriteFile(tmp.Join("key.pem"), third.key().PKCS8PEM()));
  ok = reloadWebServer(base::Context::Background(), step, runHook);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            server.kind + " configuration check failed; reload was not attempted");
  const HookError* hook = ok.error().As<HookError>();
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->Kind, server.kind);
  // A missing exit code counts as 0 here and fails the expectation, so the error has to carry a
  // real non-zero code.
  EXPECT_NE(hook->ExitCode.value_or(0), 0);
  EXPECT_FALSE(hook->Output.empty());
  // Still the second certificate, although the third is on disk.
  EXPECT_TRUE(Serves(port, second));
}

INSTANTIATE_TEST_SUITE_P(Servers, WebServerReloadTest, ::testing::Values(0, 1),
                         [](const auto& info) { return Servers()[info.param].kind; });

}  // namespace
}  // namespace corvane::deploy
