/*
 * Drives the check kinds through Execute, Preflight and Validate against local listeners, local
 * HTTP and TLS servers and files in a temporary directory. Certificates come from a CA made for
 * the test, which the HTTP client or a redirected certificate store is told to trust. Failures are
 * compared by exact message, and also by the outputs they carry where that matters. A simulated
 * clock makes the observation time and the remaining days exact. The file cases also need openssl
 * and keytool at their fixed paths.
 */
#include "workflow/check_actions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "certificates/facts.h"
#include "certificates/parse.h"
#include "platform/cert_store.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/fake_tls_server.h"
#include "testing/http_server.h"
#include "testing/openssl_server.h"
#include "testing/pki.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace pt = platform::testing;
namespace pki = corvane::testing;

// Turns success and failure alike into text, so one string comparison covers both; an unexpected
// success shows up as "ok".
std::string Err(const base::Result<Map>& r) { return r ? "ok" : r.error().message(); }

// An empty ActionContext is enough because the check kinds ignore that argument.
base::Result<Map> Execute(const Action& a, const Map& inputs) {
  return a.Execute(base::Context::Background(), ActionContext{}, inputs);
}

// The constructors under test set no preflight function of their own, so this shows what
// basicAction answers for them.
base::Result<Map> DryRun(const Action& a, const Map& inputs) {
  return a.Preflight(base::Context::Background(), ActionContext{}, inputs);
}

// The answer the tests expect from a dry run, whatever the kind.
const Map kReady{{"ready", Value::Bool(true)}};

// Covers a listener that accepts, a refused connection, and inputs that must fail before any
// connection is tried.
TEST(TcpCheckTest, ConnectsAndRefuses) {
  auto action = tcpAction();
  // Runs once with an IPv4 and once with an IPv6 loopback address; the IPv6 literal is given
  // without brackets.
  for (bool ipv6 : {false, true}) {
    auto listener = pt::SilentTCPListener::Start(ipv6);
    ASSERT_TRUE(listener) << listener.error().message();
    const Map inputs{{"host", Value::Text(ipv6 ? "::1" : "127.0.0.1")},
                     {"port", Value::Number((*listener)->port())}};
    auto dry = DryRun(*action, inputs);
    ASSERT_TRUE(dry);
    EXPECT_EQ(*dry, kReady);
    // Counted before Execute runs, so the connection made by the real run cannot hide one made by
    // the dry run.
    EXPECT_EQ((*listener)->Connections(), 0u) << "a dry run connects to nothing";
    auto r = Execute(*action, inputs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Map{{"reachable", Value::Bool(true)}}));
    // Exactly one: the check connects once and does not retry.
    EXPECT_EQ((*listener)->Connections(), 1u);
  }

  // The object stays in scope while its port number is used below.
  auto held = pt::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(held) << held.error().message();
  const int closed = held->port();
  // The ports 0 and 65536 lie just outside the accepted 1 to 65535. Names under .invalid are
  // reserved and do not resolve, so that row gives the same general text as a refused connection.
  // A host of blanks counts as empty.
  const struct {
    Value host;
    Value port;
    const char* error;
  } cases[] = {
      {Value::Text("127.0.0.1"), Value::Number(closed), "TCP connection failed"},
      {Value::Text("no-such-host.invalid"), Value::Number(443), "TCP connection failed"},
      {Value::Text("127.0.0.1"), Value::Number(0), "invalid TCP port"},
      {Value::Text("127.0.0.1"), Value::Number(65536), "invalid TCP port"},
      {Value::Text("127.0.0.1"), Value::Text("https"), "invalid TCP port"},
      {Value::Text("  "), Value::Number(443), "host must be a nonempty string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Err(Execute(*action, {{"host", c.host}, {"port", c.port}})), c.error)
        << TextForm(c.host) << " " << TextForm(c.port);
  }
  // Without a port, Execute falls back to 0, and the range check refuses it.
  EXPECT_EQ(Err(Execute(*action, {{"host", Value::Text("127.0.0.1")}})), "invalid TCP port");
  // Validate checks presence only and words the same omission differently.
  auto s = action->Validate({{"host", Value::Text("x")}});
  EXPECT_EQ(s ? "ok" : s.error().message(), "port is required");
}

// An HTTPS server with a certificate of a test CA, and the check's client trusting only that CA.
class HttpCheckTest : public ::testing::Test {
 protected:
  // Hands each request to Serve, which picks the answer by path.
  HttpCheckTest()
      : tls_(
            leaf_, "127.0.0.1", 1024,
            [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); },
            "http check test") {}

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // The target would answer 200, so a check that reports 301 proves the redirect was not
    // followed.
    if (req.path == "/moved") {
      res.status = 301;
      res.set_header("Location", "/ok");
      return;
    }
    // A body of exactly 65536 bytes, the largest that must still be accepted.
    if (req.path == "/exact") {
      res.set_content(std::string(kHttpCheckBodyLimit, 'x'), "text/plain");
      return;
    }
    // One byte more, 65537, which must be refused.
    if (req.path == "/over") {
      res.set_content(std::string(kHttpCheckBodyLimit + 1, 'x'), "text/plain");
      return;
    }
    // Carries the same text as the good answer, so only the status can make the check fail.
    if (req.path == "/missing") {
      res.status = 404;
      res.set_content("service is healthy", "text/plain");
      return;
    }
    // Other paths, /ok among them, get status 200 with this text.
    res.set_content("service is healthy", "text/plain");
  }

  // Uses the address that the leaf certificate names; another host name for the same server would
  // fail the certificate check.
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_.port()) + path;
  }

  // Leaves out the keys that are not given, so the action's own defaults apply: status 200 and no
  // body test.
  static Map Inputs(std::string url, std::optional<int> expected = {},
                    std::optional<std::string> contains = {}) {
    Map m{{"url", Value::Text(std::move(url))}};
    if (expected) m["expected_status"] = Value::Number(*expected);
    if (contains) m["body_contains"] = Value::Text(*contains);
    return m;
  }

  // Members are initialized in the order they are declared, and that order matters: `leaf_` is
  // signed by `ca_`, and `tls_` is started with `leaf_`.
  pki::Cert ca_ = pki::MakeCA("Health Check Test CA");
  pki::Cert leaf_ = pki::MakeCert({.subject = {{"CN", "127.0.0.1"}},
                                   .ip_addresses = {"127.0.0.1"},
                                   .ext_key_usage = "serverAuth"},
                                  &ca_);
  pki::FakeTlsServer tls_;
  // The factory runs at each execution, not here, and reads `ca_` through `this`, so the action
  // must not be used after the fixture is gone. With `only_extra_roots` the result does not depend
  // on the machine's trust store.
  std::shared_ptr<const Action> action_ = httpAction([this] {
    return platform::NewHttpClient(
        {.extra_roots_pem = ca_.PEM(), .only_extra_roots = true, .allow_plain_http = true});
  });
};

// Walks through matching and non-matching answers, the body limit, and URLs that are refused
// before or by the client.
TEST_F(HttpCheckTest, StatusAndBody) {
  pki::LoopbackHttpServer plain;
  plain.Answer("/plain", {.status = 200, .body = "plain and healthy"});
  const Map matched{{"status", Value::Integer(200)}, {"matched", Value::Bool(true)}};
  const struct {
    const char* name;
    Map inputs;
    const char* error;
    Map outputs;
  } cases[] = {
      {"200 with text", Inputs(URL("/ok"), {}, "is healthy"), nullptr, matched},
      {"plain http", Inputs(plain.URL("/plain"), 200, "healthy"), nullptr, matched},
      {"redirect not followed",
       Inputs(URL("/moved")),
       "HTTP health check did not match expectations",
       {{"status", Value::Integer(301)}, {"matched", Value::Bool(false)}}},
      {"redirect expected",
       Inputs(URL("/moved"), 301),
       nullptr,
       {{"status", Value::Integer(301)}, {"matched", Value::Bool(true)}}},
      {"exactly the limit", Inputs(URL("/exact")), nullptr, matched},
      {"one byte over", Inputs(URL("/over")), "HTTP response too large", {}},
      {"text is case-sensitive",
       Inputs(URL("/ok"), {}, "Healthy"),
       "HTTP health check did not match expectations",
       {{"status", Value::Integer(200)}, {"matched", Value::Bool(false)}}},
      // The text is present, but the status already differs.
      {"status mismatch",
       Inputs(URL("/missing"), {}, "healthy"),
       "HTTP health check did not match expectations",
       {{"status", Value::Integer(404)}, {"matched", Value::Bool(false)}}},
      {"capital scheme",
       Inputs("HTTPS://127.0.0.1/ok"),
       "HTTP check requires an HTTP or HTTPS URL",
       {}},
      {"other scheme",
       Inputs("ftp://127.0.0.1/ok"),
       "HTTP check requires an HTTP or HTTPS URL",
       {}},
      {"blank", Inputs(" "), "HTTP check requires an HTTP or HTTPS URL", {}},
      {"unusable URL", Inputs("https://bad host/"), "invalid HTTP URL", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Execute(*action_, c.inputs);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.outputs);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // A failure without outputs gives null here; the next line treats it like an empty map.
    const Map* carried = failedOutputs(r.error());
    EXPECT_EQ(carried != nullptr ? *carried : Map{}, c.outputs);
  }

  // Replaces the number with text that is no integer. The server answers 200, yet the check must
  // report a mismatch and not fall back to the default status.
  Map bad_expected = Inputs(URL("/ok"));
  bad_expected["expected_status"] = Value::Text("two hundred");
  EXPECT_EQ(Err(Execute(*action_, bad_expected)), "HTTP health check did not match expectations");
}

// Shows that trust comes from the client the factory makes, then that a dry run does not reach the
// server.
TEST_F(HttpCheckTest, TheHostTrustDecidesAndADryRunSendsNothing) {
  // The production client trusts the system store only, which does not hold the test CA.
  auto production = httpAction();
  EXPECT_EQ(Err(Execute(*production, Inputs(URL("/ok")))), "HTTP request failed");

  // Read after the production attempt, which contacts the same server and could raise the count;
  // reading it earlier could make the comparison below fail for the wrong reason.
  const size_t before = tls_.Handshakes();
  auto dry = DryRun(*action_, Inputs(URL("/ok")));
  ASSERT_TRUE(dry);
  EXPECT_EQ(*dry, kReady);
  EXPECT_EQ(tls_.Handshakes(), before);
}

// The certificate of an openssl s_server endpoint, and of files in every supported form.
class InspectTest : public ::testing::Test {
 protected:
  // Points the certificate stores at the temporary directory, so trusting the test CA leaves the
  // machine's own stores alone. The options keep a pointer to `clock_`, so actions built from them
  // must not outlive the fixture.
  InspectTest() {
    options_.stores.root = dir_.Join("stores");
    options_.clock = &clock_;
  }

  // Adds the CA to the Root store below the temporary directory. A failed assertion leaves only
  // this function, not the calling test.
  void TrustTestCA() {
    auto root = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                          platform::CertStore::Access::kWrite, options_.stores);
    ASSERT_TRUE(root.has_value()) << root.error().message();
    ASSERT_TRUE(root->Add(ca_.DER()).has_value());
  }

  // Writes certificate and key under names made from `tag`, so two servers in one test do not
  // overwrite each other's files. It returns a value, which rules out ASSERT here; on failure it
  // gives null and the caller has to check.
  std::unique_ptr<pki::OpenSSLServer> Serve(const std::string& tag, const pki::Cert& cert) {
    EXPECT_TRUE(pt::WriteFile(dir_.Join(tag + ".crt"), cert.PEM()));
    EXPECT_TRUE(pt::WriteFile(dir_.Join(tag + ".key"), cert.key().PKCS8PEM()));
    auto server = pki::OpenSSLServer::Start(
        dir_.path(), {"-cert", dir_.Join(tag + ".crt"), "-key", dir_.Join(tag + ".key")});
    EXPECT_TRUE(server.has_value()) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  pki::Cert Leaf(base::Time not_before, base::Time not_after) {
    return pki::MakeCert({.subject = {{"O", "Example"}, {"CN", "inspect.test"}},
                          .dns_names = {"inspect.test", "www.inspect.test"},
                          .ip_addresses = {"127.0.0.1"},
                          .not_before = not_before,
                          .not_after = not_after,
                          .serial_hex = "0A1B",
                          .ext_key_usage = "serverAuth"},
                         &ca_);
  }

  // The twelve outputs the kinds must give for `cert` found at `location`.
  Map Expected(const pki::Cert& cert, const std::string& source, const std::string& location) {
    // Parses the certificate directly and passes it through the same `facts` as the action. A
    // comparison with this shows that the right certificate, source and location arrived, but
    // would not notice a mistake inside `facts`; the tests with literal values are there for that.
    auto parsed = certificates::Parse(cert.PEM());
    EXPECT_TRUE(parsed.has_value() && !parsed->empty());
    // Prevents `front()` on an empty list; the expectation above has already recorded the failure.
    if (!parsed || parsed->empty()) return {};
    certificates::Facts f = certificates::From(parsed->front());
    f.Source = source;
    f.Location = location;
    return facts(f, clock_.Now());
  }

  pt::TempDir dir_;
  // The system judges trust at its own time, so the simulated clock starts there (whole seconds,
  // as certificates count).
  base::SimulatedClock clock_{base::Time::Unix(base::SystemClock().Now().UnixSeconds())};
  discovery::ProbeOptions options_;
  pki::Cert ca_ = pki::MakeCA("Inspect Test CA");
};

// Checks `facts` and `certificateFields` with literal values and without any probe.
TEST_F(InspectTest, FactsOfOneCertificate) {
  certificates::Facts f;
  f.Thumbprint = "AB";
  f.SANs = {"a.test"};
  // 36 hours is a day and a half, which shows that the fraction is kept: 1.5, not 1 or 2.
  f.NotAfter = clock_.Now().Add(base::kHour * 36);
  Map out = facts(f, clock_.Now());
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(out.at("daysRemaining"), Value::Number(1.5));
  EXPECT_EQ(out.at("sans"), Value::Texts({"a.test"}));
  // Twelve hours past expiry gives -0.5; the value is not held at zero.
  f.NotAfter = clock_.Now().Add(-base::kHour * 12);
  EXPECT_EQ(facts(f, clock_.Now()).at("daysRemaining"), Value::Number(-0.5));
  // Compares the declared names in order. A key added to `facts` needs its name added to
  // `certificateFields` and to this list.
  std::vector<std::string> names;
  for (const Field& field : certificateFields()) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"thumbprint", "sha256", "publicKeySHA256", "serial",
                                             "subject", "issuer", "sans", "notBefore", "notAfter",
                                             "daysRemaining", "source", "location"}));
}

// Inspects a valid and an expired certificate, then a port where nothing answers, an invalid port
// and a dry run.
TEST_F(InspectTest, Endpoint) {
  // Has to come before the inspections: without the CA in the store, the current certificate would
  // not be trusted either.
  TrustTestCA();
  auto action = inspectEndpointAction(options_);
  // Valid from one day ago until 30 days ahead, so exactly 30.0 days remain while the simulated
  // clock stands still.
  const pki::Cert current =
      Leaf(clock_.Now().Add(-base::kHour * 24), clock_.Now().Add(base::kHour * 24 * 30));
  // Expired two days ago, which must give -2.0 days and trusted false, but still a successful
  // step.
  const pki::Cert expired =
      Leaf(clock_.Now().Add(-base::kHour * 24 * 60), clock_.Now().Add(-base::kHour * 24 * 2));
  for (const auto& [tag, cert, trusted, days] :
       {std::tuple{"current", current, true, 30.0}, std::tuple{"expired", expired, false, -2.0}}) {
    SCOPED_TRACE(tag);
    auto server = Serve(tag, cert);
    ASSERT_NE(server, nullptr);
    auto r = Execute(*action,
                     {{"host", Value::Text("127.0.0.1")}, {"port", Value::Number(server->port())}});
    ASSERT_TRUE(r) << r.error().message();
    const std::string location = "127.0.0.1:" + std::to_string(server->port());
    // Starts from the certificate outputs and adds the four that only the endpoint kind has.
    // Comparing the whole map also catches an unexpected extra key.
    Map want = Expected(cert, "https", location);
    want["host"] = Value::Text("127.0.0.1");
    want["port"] = Value::Integer(server->port());
    want["trusted"] = Value::Bool(trusted);
    want["observedAt"] = Value::Time(clock_.Now());
    EXPECT_EQ(*r, want);
    // Literal values on purpose: `want` was made with the same `facts` function and could share a
    // mistake with the result.
    EXPECT_EQ(r->at("daysRemaining"), Value::Number(days));
    EXPECT_EQ(r->at("subject"), Value::Text("inspect.test"));
    EXPECT_EQ(r->at("serial"), Value::Text("A1B"));
  }

  // A closed port: the step fails, but says where and when it looked.
  auto held = pt::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(held) << held.error().message();
  const int closed = held->port();
  auto r = Execute(*action, {{"host", Value::Text("127.0.0.1")}, {"port", Value::Number(closed)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TLS observation failed");
  const Map* carried = failedOutputs(r.error());
  ASSERT_NE(carried, nullptr);
  // Nothing about a certificate or trust may appear, because none was seen.
  EXPECT_EQ(*carried, (Map{{"host", Value::Text("127.0.0.1")},
                           {"port", Value::Integer(closed)},
                           {"observedAt", Value::Time(clock_.Now())}}));

  EXPECT_EQ(Err(Execute(*action, {{"host", Value::Text("127.0.0.1")}, {"port", Value::Number(0)}})),
            "invalid TCP port");
  // Needs no port and no running server: the port is optional and a dry run does not connect.
  auto dry = DryRun(*action, {{"host", Value::Text("127.0.0.1")}});
  ASSERT_TRUE(dry);
  EXPECT_EQ(*dry, kReady);
}

// Stores one certificate in four forms and expects the same facts from each, then checks a
// symbolic link and a relative path.
TEST_F(InspectTest, Files) {
  const pki::Cert cert = Leaf({}, {});
  const std::string pem = dir_.Join("site.pem"), der = dir_.Join("site.der"),
                    key = dir_.Join("site.key"), pfx = dir_.Join("site.pfx"),
                    jks = dir_.Join("site.jks"), link = dir_.Join("link.pem");
  ASSERT_TRUE(pt::WriteFile(pem, cert.PEM()));
  const std::vector<uint8_t> der_bytes = cert.DER();
  ASSERT_TRUE(pt::WriteFile(der, std::string(der_bytes.begin(), der_bytes.end())));
  ASSERT_TRUE(pt::WriteFile(key, cert.key().PKCS8PEM()));
  ASSERT_TRUE(pt::MakeSymlink(pem, link));
  // Runs a program and expects exit code 0. On failure the message shows its error output, of
  // which the sink keeps up to 16384 bytes.
  auto tool = [](const std::string& program, std::vector<std::string> args) {
    platform::CappedSink errors(16384);
    auto run =
        platform::RunProgram(base::Context::Background(),
                             {.program = program, .args = std::move(args), .stderr_sink = &errors});
    EXPECT_TRUE(run && run->status.exited && run->status.code == 0) << errors.data();
  };
  // Must run before keytool, which reads this PFX. The name "web" given here becomes the entry's
  // alias, which the JKS case asks for later.
  tool("/usr/bin/openssl", {"pkcs12", "-export", "-in", pem, "-inkey", key, "-name", "web",
                            "-passout", "pass:storepw", "-out", pfx});
  tool("/usr/bin/keytool", {"-importkeystore", "-noprompt", "-srckeystore", pfx, "-srcstoretype",
                            "PKCS12", "-srcstorepass", "storepw", "-destkeystore", jks,
                            "-deststoretype", "JKS", "-deststorepass", "storepw"});

  auto action = inspectFileAction(options_);
  // `extra` holds what a form needs besides the path: nothing for PEM and DER, a password for PFX,
  // and a password, keytool and alias for JKS.
  const struct {
    std::string path;
    Map extra;
  } found[] = {
      {pem, {}},
      {der, {}},
      {pfx, {{"password", Value::Text("storepw")}}},
      {jks,
       {{"password", Value::Text("storepw")},
        {"keytool", Value::Text("/usr/bin/keytool")},
        {"alias", Value::Text("web")}}},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.path);
    Map inputs = c.extra;
    inputs["path"] = Value::Text(c.path);
    auto r = Execute(*action, inputs);
    ASSERT_TRUE(r) << r.error().message();
    // The location is the path as given, and the source is "local_store", where an endpoint has
    // "https".
    EXPECT_EQ(*r, Expected(cert, "local_store", c.path));
  }
  // The link leads to a valid PEM file that was accepted under its own path, so the refusal is due
  // to the link itself.
  EXPECT_EQ(Err(Execute(*action, {{"path", Value::Text(link)}})),
            "certificate file unavailable or not regular");
  EXPECT_EQ(Err(Execute(*action, {{"path", Value::Text("relative.pem")}})),
            "path must be absolute");
  // A failed file inspection carries no outputs, unlike a failed endpoint inspection.
  EXPECT_EQ(failedOutputs(Execute(*action, {{"path", Value::Text(link)}}).error()), nullptr);
}

// Covers the thumbprint, date and name checks separately, including the inputs that switch a check
// off.
TEST(CompareTest, Table) {
  auto action = compareAction();
  const Value jan = Value::Time(base::Time::Date(2026, 1, 1));
  const Value feb = Value::Time(base::Time::Date(2026, 2, 1));
  // A null error means the comparison passes. The rows show which side controls a check: an absent
  // or empty expected thumbprint and an absent or null old date skip it, while an absent actual
  // thumbprint or new date fails. A date without a time, such as "2026-01-01", is not readable and
  // fails as well.
  const struct {
    const char* name;
    Map inputs;
    const char* error;
  } cases[] = {
      {"no inputs", {}, nullptr},
      {"thumbprints differ in case",
       {{"expected_thumbprint", Value::Text("ab12")}, {"actual_thumbprint", Value::Text("AB12")}},
       nullptr},
      {"thumbprints differ",
       {{"expected_thumbprint", Value::Text("ab12")}, {"actual_thumbprint", Value::Text("ab13")}},
       "certificate thumbprints do not match"},
      {"actual thumbprint absent",
       {{"expected_thumbprint", Value::Text("ab12")}},
       "certificate thumbprints do not match"},
      {"empty expected thumbprint skips", {{"expected_thumbprint", Value::Text("")}}, nullptr},
      {"old date absent skips", {{"new_not_after", jan}}, nullptr},
      {"old date null skips", {{"old_not_after", Value()}, {"new_not_after", jan}}, nullptr},
      {"newer", {{"old_not_after", jan}, {"new_not_after", feb}}, nullptr},
      {"newer as text",
       {{"old_not_after", Value::Text("2026-01-01T00:00:00Z")},
        {"new_not_after", Value::Text("2026-01-01T00:00:01+00:00")}},
       nullptr},
      {"new date absent", {{"old_not_after", jan}}, "new certificate is not newer"},
      {"equal dates",
       {{"old_not_after", jan}, {"new_not_after", jan}},
       "new certificate is not newer"},
      {"older", {{"old_not_after", feb}, {"new_not_after", jan}}, "new certificate is not newer"},
      {"date without time",
       {{"old_not_after", jan}, {"new_not_after", Value::Text("2026-01-01")}},
       "new certificate is not newer"},
      {"name in capitals found",
       {{"expected_sans", Value::List({Value::Text("WWW.Example.COM")})},
        {"actual_sans", Value::Texts({"example.com", "www.example.com"})}},
       nullptr},
      {"name missing",
       {{"expected_sans",
         Value::List({Value::Text("example.com"), Value::Text("API.example.com")})},
        {"actual_sans", Value::Texts({"example.com"})}},
       "certificate is missing SAN API.example.com"},
      {"expected as one string counts as empty",
       {{"expected_sans", Value::Text("www.example.com")}, {"actual_sans", Value::Texts({})}},
       nullptr},
      {"actual not a list",
       {{"expected_sans", Value::List({Value::Text("a.test")})},
        {"actual_sans", Value::Text("a.test")}},
       "certificate is missing SAN a.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Execute(*action, c.inputs);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, (Map{{"matches", Value::Bool(true)}}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The outputs must be present before they are dereferenced on the next line, which expects
    // matches=false for every mismatch in the table.
    ASSERT_NE(failedOutputs(r.error()), nullptr);
    EXPECT_EQ(*failedOutputs(r.error()), (Map{{"matches", Value::Bool(false)}}));
  }
}

}  // namespace
}  // namespace corvane::workflow
