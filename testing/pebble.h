// Debian's pebble (a small ACME CA for tests) started on 127.0.0.1 for one test: its listener's
// CA and certificate are made at start-up (the package ships none), its configuration goes to a
// temporary directory, and it is stopped by its pid.
//
// Ports: other programs on the machine take free ports at any moment, so a port is held from the
// moment it is picked. Pebble and challtestsrv cannot listen on port 0 and report the port they
// got (their configuration and command line name their ports), so Start gives them ports that
// were free when picked and starts them again on other ports when one was taken in between. A
// port that must stay closed (pebble's DNS server when the test names none) is held bound by the
// helper, not freed. Tests take ports from the running peer, never pick one.
//
// Typical use:
//   auto pebble = testing::Pebble::Start({.always_valid = true});
//   ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
//   ... an ACME client for (*pebble)->DirectoryURL() trusting (*pebble)->RootPEM()
//
// Thread safety: the accessors may be called from any thread; Stop from one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::testing {

struct PebbleOptions {
  // Percent of good nonces refused with badNonce (pebble's own default is 5; 0 here so that
  // tests are deterministic unless they ask).
  int nonce_reject_percent = 0;
  // Pebble's reuse of authorizations (its default 50): a new order may be given the valid
  // authorization its ACME account already holds for a name instead of a new one to validate.
  // Pebble draws a number in 0..99 and reuses when the draw is not greater than this, so even 0
  // reuses about one order in a hundred. A test that needs the CA to validate a name again must
  // order a name its account has not validated, or use another account: pebble reuses only an
  // account's own authorizations.
  int authz_reuse_percent = 0;
  // Every authorization turns valid without validation.
  bool always_valid = false;
  // Alternate chains per certificate, linked with rel="alternate".
  int alternate_roots = 0;
  // External Account Binding: required for newAccount, with these key IDs and base64url keys.
  bool eab_required = false;
  std::map<std::string, std::string> eab_keys{};
  // Names refused at newOrder with rejectedIdentifier.
  std::vector<std::string> domain_blocklist{};
  // "host:port" of the DNS server pebble validates DNS-01 with; empty gives a loopback port held
  // closed for pebble's life, which refuses its queries.
  std::string dns_server{};
};

class Pebble {
 public:
  // Starts pebble and waits (in real time, at most 60 s a start) until its directory and its
  // management API answer.
  static base::Result<std::unique_ptr<Pebble>> Start(PebbleOptions options = {});
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // "https://127.0.0.1:<port>/dir".
  std::string DirectoryURL() const;
  // "https://127.0.0.1:<port>".
  std::string Origin() const;
  int port() const;
  // The CA of pebble's listeners (ACME and management), PEM.
  const std::string& RootPEM() const;
  int64_t pid() const;

  // Management API: the issuing root (PEM) of chain `index` (0 the default, then the
  // alternates), the intermediate of that chain, and the JSON status of a certificate by its
  // serial number in hexadecimal.
  base::Result<std::string> Root(int index = 0) const;
  base::Result<std::string> Intermediate(int index = 0) const;
  base::Result<std::string> CertStatusBySerial(std::string_view serial_hex) const;

  // What pebble wrote to its standard output and error so far, for failure messages.
  std::string Log() const;

  // Ends pebble (SIGTERM, then SIGKILL after 5 s) and reaps it. Called by the destructor.
  void Stop();

 private:
  struct State;
  explicit Pebble(std::unique_ptr<State> state);
  static base::Result<std::unique_ptr<Pebble>> StartOnce(const PebbleOptions& options);
  std::unique_ptr<State> state_;
};

// Debian's pebble-challtestsrv as pebble's DNS server: it answers the TXT records a test sets,
// so that pebble really validates DNS-01 challenges. Its ports are picked as pebble's are; it is
// stopped by its pid.
class ChallTestSrv {
 public:
  // Starts the server and waits (in real time, at most 60 s a start) until its management API
  // and its DNS server (UDP and TCP) answer.
  static base::Result<std::unique_ptr<ChallTestSrv>> Start();
  ~ChallTestSrv();
  ChallTestSrv(const ChallTestSrv&) = delete;
  ChallTestSrv& operator=(const ChallTestSrv&) = delete;

  // "127.0.0.1:<port>": give it to PebbleOptions::dns_server.
  std::string DNSAddress() const;
  int64_t pid() const;

  // Adds a TXT record value for `host` (a fully qualified name, trailing dot added when
  // missing), and removes every TXT record of `host`.
  base::Status AddTXT(std::string_view host, std::string_view value);
  base::Status ClearTXT(std::string_view host);

  void Stop();

 private:
  struct State;
  explicit ChallTestSrv(std::unique_ptr<State> state);
  static base::Result<std::unique_ptr<ChallTestSrv>> StartOnce();
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
