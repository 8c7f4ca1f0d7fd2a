/*
 * Runs the TLS probe against real OpenSSL servers on loopback and checks the row it returns. The
 * fixture makes a CA and an intermediate and installs only the CA as a trust anchor in a temporary
 * store. A test then issues a leaf, passes it through Serve to get the server arguments and
 * through Start to launch the server, and probes the port that server reports. Failures are
 * checked through the row's error, since the probe itself returns a row in every case.
 */
#include "discovery/tls.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "platform/cert_store.h"
#include "platform/test_support.h"
#include "testing/openssl_server.h"
#include "testing/pki.h"

namespace corvane::discovery {
namespace {

using platform::testing::TempDir;
using platform::testing::WriteFile;

class TLSProbeTest : public ::testing::Test {
 protected:
  // The anchors are looked up under options_.stores, so the CA must be in Root before a probe can
  // trust anything. The intermediate is left out, and a server has to send it itself.
  void SetUp() override {
    options_.stores.root = dir_.Join("stores");
    options_.clock = &clock_;
    auto root = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                          platform::CertStore::Access::kWrite, options_.stores);
    ASSERT_TRUE(root.has_value()) << root.error().message();
    ASSERT_TRUE(root->Add(ca_.DER()).has_value());
  }

  // Writes the certificate (with `chain` after it) and its key, and returns the s_server
  // arguments that serve them, under the name prefix `tag`.
  std::vector<std::string> Serve(const std::string& tag, const testing::Cert& cert,
                                 std::initializer_list<testing::Cert> chain = {},
                                 const std::string& cert_flag = "-cert",
                                 const std::string& key_flag = "-key") {
    // These checks do not stop the test, because GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(WriteFile(dir_.Join(tag + ".crt"), cert.PEM()).has_value());
    EXPECT_TRUE(WriteFile(dir_.Join(tag + ".key"), cert.key().PKCS8PEM()).has_value());
    std::vector<std::string> args = {cert_flag, dir_.Join(tag + ".crt"), key_flag,
                                     dir_.Join(tag + ".key")};
    // The flag is added only when there is something to send; otherwise the server presents its
    // leaf alone.
    if (chain.size() > 0) {
      std::string pem;
      for (const testing::Cert& c : chain) pem += c.PEM();
      EXPECT_TRUE(WriteFile(dir_.Join(tag + "-chain.crt"), pem).has_value());
      args.insert(args.end(), {"-cert_chain", dir_.Join(tag + "-chain.crt")});
    }
    return args;
  }

  // Port 0 lets the system pick a free port, so tests must read server->port(). A failed start
  // returns null, which callers check before using it, and the returned object has to outlive the
  // probes made against it.
  std::unique_ptr<testing::OpenSSLServer> Start(std::vector<std::string> args,
                                                const std::string& accept = "127.0.0.1:0") {
    auto server = testing::OpenSSLServer::Start(dir_.path(), args, accept);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  testing::Cert Leaf(testing::CertOptions options, const testing::Cert* issuer) {
    return testing::MakeCert(options, issuer);
  }

  TempDir dir_;
  base::SimulatedClock clock_{base::Time::Date(2026, 6, 1)};
  ProbeOptions options_;
  testing::Cert ca_ = testing::MakeCA("Probe Test CA");
  // Signed with ca_, so it must stay declared after it: members are initialized in declaration
  // order.
  testing::Cert intermediate_ = testing::MakeCA("Probe Test Intermediate", &ca_);
  base::Context ctx_ = base::Context::Background();
};

TEST_F(TLSProbeTest, EndpointAddressBracketsIPv6) {
  EXPECT_EQ(EndpointAddress("::1", 443), "[::1]:443");
  EXPECT_EQ(EndpointAddress("127.0.0.1", 8443), "127.0.0.1:8443");
  EXPECT_EQ(EndpointAddress("www.example.test", 443), "www.example.test:443");
}

// The server sends the leaf and the intermediate but not the root, so the chain has two entries
// and trust depends on finding the root in the local store.
TEST_F(TLSProbeTest, TrustedChainSignedByALocalRoot) {
  auto leaf = Leaf({.subject = {{"CN", "localhost"}},
                    .dns_names = {"localhost"},
                    .ip_addresses = {"127.0.0.1"},
                    .ext_key_usage = "serverAuth"},
                   &intermediate_);
  auto server = Start(Serve("leaf", leaf, {intermediate_}));
  ASSERT_NE(server, nullptr);

  // The leaf names both the host and the address, so the same server must verify under either one.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    Observation row = TLS(ctx_, host, static_cast<uint16_t>(server->port()), options_);
    SCOPED_TRACE(host);
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.location, host + ":" + std::to_string(server->port()));
    EXPECT_EQ(row.observed_at, clock_.Now());
    ASSERT_TRUE(row.certificate.has_value());
    EXPECT_EQ(row.certificate->Subject, "localhost");
    EXPECT_EQ(row.certificate->Source, "https");
    EXPECT_EQ(row.certificate->Location, row.location);
    ASSERT_EQ(row.chain_der.size(), 2u);
    EXPECT_EQ(row.chain_der[0], leaf.DER());
    EXPECT_EQ(row.chain_der[1], intermediate_.DER());
    EXPECT_TRUE(row.trusted);
  }

  // Without the private root among the anchors the same chain is observed but not trusted.
  ProbeOptions elsewhere = options_;
  // Nothing has been created under this root, so only the anchors differ from the probes above.
  elsewhere.stores.root = dir_.Join("no-stores");
  Observation row = TLS(ctx_, "localhost", static_cast<uint16_t>(server->port()), elsewhere);
  ASSERT_TRUE(row.certificate.has_value());
  EXPECT_FALSE(row.trusted);

  // A root installed later is trusted from the next probe on.
  auto root = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                        platform::CertStore::Access::kWrite, elsewhere.stores);
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(root->Add(ca_.DER()).has_value());
  // The same options gave an untrusted row a moment ago, so this passes only if the anchors are
  // read again for each probe.
  EXPECT_TRUE(TLS(ctx_, "localhost", static_cast<uint16_t>(server->port()), elsewhere).trusted);
}

// Each case breaks trust for a different reason: validity period, issuer or host name. In all
// three the row must still hold the certificate and have no error.
TEST_F(TLSProbeTest, UntrustedCertificatesAreStillObserved) {
  // Validity is set around the real time because the simulated clock only stamps the row and is
  // not passed to the chain verification. The expired leaf ended 24 hours ago.
  const base::Time now = base::SystemClock().Now();
  struct Case {
    std::string name;
    testing::Cert cert;
  };
  const std::vector<Case> cases = {
      {"expired", Leaf({.subject = {{"CN", "localhost"}},
                        .dns_names = {"localhost"},
                        .not_before = now.Add(-base::kHour * 48),
                        .not_after = now.Add(-base::kHour * 24)},
                       &ca_)},
      {"self-signed",
       Leaf({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}}, nullptr)},
      {"wrong-host", Leaf({.subject = {{"CN", "other.test"}}, .dns_names = {"other.test"}}, &ca_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name also becomes part of the file names, so it must be unique and usable in a
    // path.
    auto server = Start(Serve(c.name, c.cert));
    ASSERT_NE(server, nullptr);
    Observation row = TLS(ctx_, "localhost", static_cast<uint16_t>(server->port()), options_);
    EXPECT_EQ(row.error, "");
    ASSERT_TRUE(row.certificate.has_value());
    EXPECT_EQ(row.chain_der.front(), c.cert.DER());
    EXPECT_FALSE(row.trusted);
  }
}

TEST_F(TLSProbeTest, OldProtocolOnlyServerFails) {
  auto leaf = Leaf({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}}, &ca_);
  std::vector<std::string> args = Serve("old", leaf);
  // Restricts the server to TLS 1.1. The lowered security level lets OpenSSL still offer that
  // version, so that the refusal comes from the probe and not from the server's own setup.
  args.insert(args.end(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  auto server = Start(args);
  ASSERT_NE(server, nullptr);
  Observation row = TLS(ctx_, "127.0.0.1", static_cast<uint16_t>(server->port()), options_);
  EXPECT_EQ(row.error, "TLS observation failed");
  EXPECT_FALSE(row.certificate.has_value());
  EXPECT_TRUE(row.chain_der.empty());
}

// The server holds two certificates and picks the second only when the client sends the server
// name "localhost". The subject that comes back therefore shows whether a name was sent.
TEST_F(TLSProbeTest, ServerNameIsSentForNamesOnly) {
  auto fallback = Leaf({.subject = {{"CN", "default.test"}}}, &ca_);
  auto named = Leaf({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}}, &ca_);
  std::vector<std::string> args = Serve("default", fallback);
  std::vector<std::string> second = Serve("named", named, {}, "-cert2", "-key2");
  args.insert(args.end(), second.begin(), second.end());
  args.insert(args.end(), {"-servername", "localhost"});
  auto server = Start(args);
  ASSERT_NE(server, nullptr);
  const auto port = static_cast<uint16_t>(server->port());

  Observation by_name = TLS(ctx_, "localhost", port, options_);
  ASSERT_TRUE(by_name.certificate.has_value()) << by_name.error;
  EXPECT_EQ(by_name.certificate->Subject, "localhost");
  // Server name indication does not allow IP addresses, so this probe must get the default
  // certificate.
  Observation by_address = TLS(ctx_, "127.0.0.1", port, options_);
  ASSERT_TRUE(by_address.certificate.has_value()) << by_address.error;
  EXPECT_EQ(by_address.certificate->Subject, "default.test");
}

// The probe takes the bare address and adds brackets only in the location. Trust comes from the IP
// entry "::1" in the certificate, as its common name "v6" does not match the host.
TEST_F(TLSProbeTest, IPv6Literal) {
  auto leaf = Leaf({.subject = {{"CN", "v6"}}, .ip_addresses = {"::1"}}, &ca_);
  auto server = Start(Serve("v6", leaf), "[::1]:0");
  ASSERT_NE(server, nullptr);
  Observation row = TLS(ctx_, "::1", static_cast<uint16_t>(server->port()), options_);
  EXPECT_EQ(row.location, "[::1]:" + std::to_string(server->port()));
  ASSERT_TRUE(row.certificate.has_value()) << row.error;
  EXPECT_EQ(row.certificate->Location, row.location);
  EXPECT_TRUE(row.trusted);
}

// A refused connection, a silent peer and a cancelled context must all give the same fixed text,
// so the row does not reveal which one occurred.
TEST_F(TLSProbeTest, UnreachableAndStalledPeersFail) {
  auto port = platform::testing::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  Observation closed = TLS(ctx_, "127.0.0.1", static_cast<uint16_t>(port->port()), options_);
  EXPECT_EQ(closed.error, "TLS observation failed");
  EXPECT_EQ(closed.location, "127.0.0.1:" + std::to_string(port->port()));

  // A peer that accepts the connection and never answers the hello is cut at the limit.
  auto silent = platform::testing::SilentTCPListener::Start();
  ASSERT_TRUE(silent.has_value());
  ProbeOptions short_limit = options_;
  // A short limit keeps the test quick, since the silent peer would otherwise hold it for the full
  // default time.
  short_limit.tls_limit = base::kMillisecond * 200;
  Observation stalled =
      TLS(ctx_, "127.0.0.1", static_cast<uint16_t>((*silent)->port()), short_limit);
  EXPECT_EQ(stalled.error, "TLS observation failed");

  // So is it when the caller's context ends first.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  // Uses options_ and not short_limit, so that the 200 ms limit cannot be what ends this probe.
  Observation cancelled = TLS(ctx, "127.0.0.1", static_cast<uint16_t>((*silent)->port()), options_);
  EXPECT_EQ(cancelled.error, "TLS observation failed");
}

}  // namespace
}  // namespace corvane::discovery
