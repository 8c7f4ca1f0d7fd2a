// WebServer::Start with the real nginx: a port another program took between its pick and the
// server's bind is given up for another, and a server that ends for any other reason is reported
// with its own words, not started again.
#include "testing/nginx.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/test_support.h"
#include "testing/fake_dns.h"
#include "testing/pki.h"

namespace corvane::testing {
namespace {

TEST(WebServerTest, StartsAgainElsewhereOnlyWhenItsPortWasTaken) {
  struct Case {
    std::string name;
    bool take_first_port;     // another program listens there before the server binds it
    std::string broken_tail;  // appended to every configuration
    std::string error;        // in the failure; empty: the server runs
  } cases[] = {
      {"first port taken", true, "", ""},
      {"broken configuration", false, "broken directive here;\n", "unknown directive"},
  };
  const Cert leaf = MakeCert({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir root;
    ASSERT_TRUE(platform::testing::WriteFile(root.Join("cert.pem"), leaf.PEM()));
    ASSERT_TRUE(platform::testing::WriteFile(root.Join("key.pem"), leaf.key().PKCS8PEM()));
    std::vector<int> ports;
    // A listener of this process's on the port, as another program's would be.
    std::unique_ptr<FakeDNS> taker;
    auto server = WebServer::Start(
        {.program = std::string(kNginxProgram),
         .args = {"-p", root.path(), "-c", root.Join("nginx.conf"), "-g", "daemon off;"},
         .config_file = root.Join("nginx.conf"),
         .config =
             [&](int port) {
               if (c.take_first_port && ports.empty()) {
                 try {
                   taker = std::make_unique<FakeDNS>(static_cast<uint16_t>(port));
                 } catch (const std::exception&) {
                   // Another program was first: the port is taken all the same.
                 }
               }
               ports.push_back(port);
               return NginxConfig(root.path(), port, root.Join("cert.pem"), root.Join("key.pem")) +
                      c.broken_tail;
             },
         .pid_file = root.Join("nginx.pid"),
         .stderr_path = root.Join("stderr.log"),
         .error_log = root.Join("error.log")});
    // One configuration per start: a start again only when the port was taken (more than once
    // when another program took the next port too).
    if (c.take_first_port) {
      EXPECT_GE(ports.size(), 2u);
    } else {
      EXPECT_EQ(ports.size(), 1u);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(server);
      EXPECT_NE(server.error().message().find(c.error), std::string::npos)
          << server.error().message();
      continue;
    }
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(server->port(), ports.back());
    EXPECT_NE(server->port(), ports.front());
    EXPECT_TRUE(ServesCertificate(server->port(), leaf.DER()));
  }
}

}  // namespace
}  // namespace corvane::testing
