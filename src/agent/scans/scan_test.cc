// Tests of the local scan, the leased-endpoint-only run and the AD CS template scan: one scan job
// over every source with real peers (openssl s_server, the PKCS#12 decoder child, keytool, the
// fake platform, the file-backed certificate stores), the scan's faults and limits, and the
// template choice.
#include "agent/scans/scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/discovery_history.h"
#include "agent/core/inventory_test_util.h"
#include "agent/service/default_steps.h"
#include "base/json/json.h"
#include "cloud/errors.h"
#include "crl/report.h"
#include "platform/cert_store.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/fake_platform.h"
#include "testing/openssl_server.h"
#include "testing/pki.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
namespace pki = corvane::testing;

// The fake is built with this key, and SetUp stores the same key as the agent's credential for the
// fake's origin. The two must stay equal, or the agent's calls would carry a key the fake was not
// given.
constexpr std::string_view kKey = "crv_0123456789.abcdefABCDEF";
constexpr std::string_view kAdcsPath = "/api/v1/adcs-templates/agent/all";
// TemplateCert writes this OID into each certificate it makes, so a platform template entry whose
// name is the OID selects those certificates just as an entry with the template's name does.
constexpr std::string_view kWebServerOID = "1.3.6.1.4.1.311.21.8.7";

// The platform client's waits between attempts return at once; Now follows the agent's clock.
class NoWaitClock final : public base::Clock {
 public:
  explicit NoWaitClock(base::Clock& inner) : inner_(inner) {}
  base::Time Now() const override { return inner_.Now(); }
  // Returning the context's error keeps cancellation working: a cancelled call still ends at its
  // next wait, while a live one goes straight to the next attempt. Simulated time does not move,
  // so expectations on `clock_.Now()` hold however many attempts were made.
  base::Status Sleep(const base::Context& ctx, base::Duration) override { return ctx.Err(); }

 private:
  // A reference, not a copy. The fixture passes the `clock_` of its base class, which is built
  // before and destroyed after the fixture's own members, so it outlives this wrapper.
  base::Clock& inner_;
};

// Reporting that records each internal-certificate report and holds back the subjects in
// `ignored`.
class ScanReporting final : public testing::ReportingStub {
 public:
  explicit ScanReporting(testing::Calls& calls) : calls_(calls) {}
  void configLockState(Agent&, base::Duration) override {}
  void maybeBranding(Agent&, const base::Context&) override {}
  void maybeHeartbeat(Agent&, const base::Context&) override {}
  base::Status loadIgnoredPolicy(Agent&) override { return base::Ok(); }
  void noteCredentialUnreadable(Agent&, std::string_view) override {}
  bool revalidateCredential(Agent&, const base::Context&, const config::Config&) override {
    return false;
  }
  void refreshIgnoredPolicy(Agent&, const base::Context&, const config::Config&) override {
    // The only call of this stub that is recorded. The scan job test uses it to check that the
    // work pass refreshes the ignore policy before the leased checks run.
    calls_.Add("refreshIgnoredPolicy");
  }
  void flush(Agent&, const base::Context&, const config::Config&) override {}
  // Flattens one report into "subject|computer|host:port|notes|chain length", so that a test can
  // compare a whole report as one string. The result becomes the row's `report_skipped_by_policy`.
  // A held-back certificate is recorded here too, because the line is added before the subject is
  // compared; report counts therefore include it.
  bool queueInternalCertificate(Agent&, std::string_view computer, std::string_view host, int port,
                                std::string_view notes, const certificates::Facts& facts,
                                const std::vector<std::vector<uint8_t>>& chain) override {
    std::lock_guard lock(mu_);
    reports.push_back(facts.Subject + "|" + std::string(computer) + "|" + std::string(host) + ":" +
                      std::to_string(port) + "|" + std::string(notes) + "|" +
                      std::to_string(chain.size()));
    return ignored == facts.Subject;
  }
  // Returns a copy taken under the mutex, in the order the reports were queued, which is the order
  // in which the scan read its sources.
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports;
  }

  // Compared with the full subject of each reported certificate. Tests set it before the pass
  // runs, since the assignment itself does not take `mu_`.
  std::string ignored;

 private:
  testing::Calls& calls_;
  std::mutex mu_;
  std::vector<std::string> reports;
};

// A row as a probe of another feature would hand it over, already stored.
Observation Row(std::string source, std::string location, bool certificate = false) {
  // With `certificate` set, the subject is a copy of the location, so a test can recognise the row
  // by the same text in either field. Without it the row has neither certificate nor error and
  // counts only as an observation.
  Observation row;
  row.source = std::move(source);
  row.location = std::move(location);
  if (certificate) {
    row.certificate = certificates::Facts{};
    row.certificate->Subject = row.location;
  }
  return row;
}

// Runs a tool to its end and tells two failures apart: one that could not be run gives the
// runner's own error, and one that exited abnormally or with a code other than 0 gives the
// program's name and what it wrote to stderr. At most 8192 bytes of that are kept.
base::Status RunTool(const std::string& program, std::vector<std::string> args) {
  platform::CappedSink errors(8192);
  auto run =
      platform::RunProgram(base::Context::Background(),
                           {.program = program, .args = std::move(args), .stderr_sink = &errors});
  if (!run) return base::Fail(run.error());
  if (!run->status.exited || run->status.code != 0) {
    return base::Fail(program + " failed: " + errors.data());
  }
  return base::Ok();
}

class ScanTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    OpenOptions o = Options();
    auto reporting = std::make_unique<ScanReporting>(calls_);
    // The raw pointer is taken before ownership moves into the options and on to the agent. It may
    // be used only while the agent holds the reporting object.
    reporting_ = reporting.get();
    o.neighbours.reporting = std::move(reporting);
    auto opened = OpenAgent(std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);

    // The client trusts the fake's root and no other, so a request that went to another TLS host
    // would fail instead of leaving the test unnoticed.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = fake_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http.has_value());
    agent_->Cloud.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
    agent_->Cloud.Version = std::string(kVersion);
    // The client gets the clock whose waits return at once, while the agent keeps the simulated
    // one. On the simulated clock a wait between attempts would hang, because these tests do not
    // advance time during a scan.
    agent_->Cloud.clock = &client_clock_;
    agent_->Cloud.jitter = [](int64_t) { return int64_t{0}; };
    // Puts the certificate stores in a directory of this test. OpenStore writes through the same
    // options and the scan copies them for its probes, so both sides see the same stores and
    // nothing from the host machine.
    agent_->scans.probeOptions.stores.root = tmp_.Join("stores");
    agent_->scans.probeOptions.tls_limit = 5s;
    // The credential is filed under "cloud:" plus the platform's origin, so it is found only while
    // the configured `api_base` is that same origin. Removing this entry is how a later test gets
    // an agent without a credential.
    ASSERT_TRUE(agent_->Secrets->Put("cloud:" + fake_.Origin(), base::SecretBuffer(kKey)));
    config_.api_base = fake_.Origin();
    config_.scan_interval_hours = 24;
    {
      std::lock_guard lock(agent_->mu);
      // The agent's own configuration needs the address as well as `config_`: a direct call takes
      // `config_`, but the work pass takes what the agent holds.
      AgentTestAccess::config(*agent_).api_base = fake_.Origin();
      // Periodic work stays out of the way of the job.
      const base::Time later = clock_.Now().Add(24h * 365);
      // A zero time counts as due, so each schedule is moved a year ahead. Without this,
      // `process()` could run a periodic scan beside the queued job and double the events and
      // reports the tests count.
      AgentTestAccess::state(*agent_).next_scan = later;
      AgentTestAccess::state(*agent_).next_managed_scan = later;
      AgentTestAccess::state(*agent_).next_renewal_check = later;
      AgentTestAccess::state(*agent_).next_store_purge = later;
    }
    // The sources of other features, as they would answer.
    agent_->steps.managed = [this](Agent&, const base::Context&, const config::Config&) {
      calls_.Add("managed");
      return managed_;
    };
    // Answers `crls_`, by default no rows and no error, so that tests of other sources need no
    // CRL. The scan job test puts the default step back in its place.
    agent_->steps.scanCrlMonitors = [this](Agent&, const base::Context&, std::string_view,
                                           const config::Config&) { return crls_; };
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed before the agent was opened, hence the
    // null check.
    if (agent_) agent_->Close();
  }

  // Opens a machine store for writing under the same root the scan reads. A store that no test
  // opens here does not exist for the scan either, which is how the tests obtain an unavailable
  // store.
  platform::CertStore OpenStore(std::string_view name) {
    auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, name,
                                           platform::CertStore::Access::kWrite,
                                           agent_->scans.probeOptions.stores);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return std::move(*store);
  }
  void AddToStore(std::string_view name, const pki::Cert& cert) {
    platform::CertStore store = OpenStore(name);
    ASSERT_TRUE(store.Add(cert.DER()).has_value());
  }
  // Sets the fake's reply to the template list request. Calling it again within a test changes the
  // reply for the next scan.
  void AnswerTemplates(std::string body, int status = 200) {
    fake_.Answer("GET", std::string(kAdcsPath), {.status = status, .body = std::move(body)});
  }
  // Counts the requests that reached the fake, so zero shows that the agent never asked, as
  // opposed to having asked and received an empty list.
  size_t TemplateFetches() { return fake_.Requests("GET", kAdcsPath).size(); }

  // Copies the matching events under the agent's lock, so a caller must not hold `mu` already.
  // Events add up over the scans of one test; loops that count them for each case clear the list
  // first.
  std::vector<Event> Events(std::string_view type) {
    std::lock_guard lock(agent_->mu);
    std::vector<Event> out;
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Takes a copy under the lock so that the rows can be examined without holding it. Like Events,
  // it must not be called with `mu` held.
  std::vector<Observation> Inventory() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).inventory;
  }
  // Calls the scan directly with `config_`: no job is queued, no schedule moves and no policy
  // refresh comes first. Tests that go through `process()` have to copy `config_` into the agent
  // instead.
  base::Status Scan(const base::Context& ctx = base::Context::Background()) {
    return agent_->scan(ctx, config_);
  }

  // Declared first: destroyed after the agent's client.
  pki::FakePlatform fake_{{.api_key = std::string(kKey), .version = std::string(kVersion)}};
  // Declared before `agent_`, and so destroyed after it, because the agent's platform client keeps
  // a pointer to this clock.
  NoWaitClock client_clock_{clock_};
  std::unique_ptr<Agent> agent_;
  ScanReporting* reporting_ = nullptr;
  config::Config config_;
  ScanRows managed_;
  ScanRows crls_;
  // One key serves every certificate of a test. The certificates still differ, by subject or
  // otherwise, so tests tell rows apart by subject or location and never by key.
  pki::Key key_ = pki::Key::Generate(pki::KeyType::kECP256);
};

// A certificate issued from the WebServer template, its name given `how`.
pki::Cert TemplateCert(std::string cn, const pki::RawExtension& name, const pki::Key& key) {
  // The certificate carries the template twice: `name` holds it in the form under test and the
  // template information extension holds the OID. One certificate can therefore be matched by
  // either, and a test that lists both gets two rows for it.
  return pki::MakeCert({.subject = {{"CN", std::move(cn)}},
                        .extensions = {name, pki::TemplateInformationExtension(kWebServerOID)},
                        .key = key},
                       nullptr);
}

// The extension's value is one BMPString and nothing around it. The other form in these tests
// comes from `pki::TemplateNameExtension`; the matching test uses both, so that a reader handling
// only one of them fails.
pki::RawExtension BareBMPName(std::string_view name) {
  return {.oid = std::string(pki::kTemplateNameOID),
          .value = pki::DERString(V_ASN1_BMPSTRING, name)};
}

// Runs one queued job through `process()` and follows its result into the job's history, the
// inventory, the reports, the events and the log. The thirteen rows are 1 leased, 1 TLS, 7 from
// six file monitors, 2 from stores (one of them a failure), 1 AD CS and 1 CRL.
TEST_F(ScanTest, OneScanJobReadsEverySourceInOrder) {
  // A TLS endpoint.
  const pki::Cert tls_leaf = pki::MakeCert({.subject = {{"CN", "tls.test"}}, .key = key_});
  const std::string tls_cert = tmp_.Join("tls.pem"), tls_key = tmp_.Join("tls.key");
  ASSERT_TRUE(platform::testing::WriteFile(tls_cert, tls_leaf.PEM()));
  ASSERT_TRUE(platform::testing::WriteFile(tls_key, key_.PKCS8PEM()));
  ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("s_server")));
  // The server runs for the rest of the test. Its port is read from the running server wherever it
  // is needed, in the monitor as well as in the expected location, target and report.
  auto server = pki::OpenSSLServer::Start(tmp_.Join("s_server"),
                                          {"-cert", tls_cert, "-key", tls_key, "-www"});
  ASSERT_TRUE(server.has_value()) << server.error().message();

  // Certificate files of every kind.
  const std::string files = tmp_.Join("files");
  ASSERT_TRUE(platform::testing::MakeDirectory(files));
  const auto leaf = [&](std::string cn) {
    return pki::MakeCert({.subject = {{"CN", std::move(cn)}}, .key = key_});
  };
  const pki::Cert pem = leaf("pem.test"), der = leaf("der.test"), p7b = leaf("p7b.test"),
                  pfx = leaf("pfx.test"), jks = leaf("jks.test"), glob_a = leaf("glob-a.test"),
                  glob_b = leaf("glob-b.test");
  ASSERT_TRUE(platform::testing::WriteFile(files + "/a.pem", pem.PEM()));
  const std::vector<uint8_t> der_bytes = der.DER();
  ASSERT_TRUE(platform::testing::WriteFile(files + "/b.der",
                                           std::string(der_bytes.begin(), der_bytes.end())));
  // The PEM inputs for the conversions stay outside `files`, which holds only the files that the
  // monitors name.
  const std::string p7b_in = tmp_.Join("p7b-in.pem"), pfx_in = tmp_.Join("pfx-in.pem"),
                    jks_in = tmp_.Join("jks-in.pem"), key_file = tmp_.Join("key.pem");
  ASSERT_TRUE(platform::testing::WriteFile(p7b_in, p7b.PEM()));
  ASSERT_TRUE(platform::testing::WriteFile(pfx_in, pfx.PEM()));
  ASSERT_TRUE(platform::testing::WriteFile(jks_in, jks.PEM()));
  ASSERT_TRUE(platform::testing::WriteFile(key_file, key_.PKCS8PEM()));
  ASSERT_TRUE(RunTool("/usr/bin/openssl",
                      {"crl2pkcs7", "-nocrl", "-certfile", p7b_in, "-out", files + "/c.p7b"}));
  // The export password has to equal the secret stored below for the monitor with id "pfx",
  // because the scan looks the password up by the monitor's id.
  ASSERT_TRUE(
      RunTool("/usr/bin/openssl", {"pkcs12", "-export", "-in", pfx_in, "-inkey", key_file, "-name",
                                   "entry", "-passout", "pass:pfx-pw", "-out", files + "/d.pfx"}));
  // The Java keystore is made in two steps: openssl packs certificate and key as PKCS#12 under the
  // name "web", then keytool imports that file into a JKS store. The entry keeps the name, and the
  // "jks" monitor asks for it as its alias.
  ASSERT_TRUE(RunTool("/usr/bin/openssl",
                      {"pkcs12", "-export", "-in", jks_in, "-inkey", key_file, "-name", "web",
                       "-passout", "pass:jks-pw", "-out", tmp_.Join("jks.p12")}));
  ASSERT_TRUE(RunTool("/usr/bin/keytool",
                      {"-importkeystore", "-noprompt", "-srckeystore", tmp_.Join("jks.p12"),
                       "-srcstoretype", "PKCS12", "-srcstorepass", "jks-pw", "-destkeystore",
                       files + "/e.jks", "-deststoretype", "JKS", "-deststorepass", "jks-pw"}));
  // The pattern monitor has a directory of its own, so that "*.pem" matches exactly these two
  // files and not `a.pem`.
  const std::string globs = tmp_.Join("globs");
  ASSERT_TRUE(platform::testing::MakeDirectory(globs));
  ASSERT_TRUE(platform::testing::WriteFile(globs + "/1.pem", glob_a.PEM()));
  ASSERT_TRUE(platform::testing::WriteFile(globs + "/2.pem", glob_b.PEM()));
  // Secrets are named "file-monitor:" plus the monitor's id. The other file monitors have none,
  // and the scan reads their files with an empty password.
  ASSERT_TRUE(agent_->Secrets->Put("file-monitor:pfx", base::SecretBuffer("pfx-pw")));
  ASSERT_TRUE(agent_->Secrets->Put("file-monitor:jks", base::SecretBuffer("jks-pw")));

  // Store certificates: one in a monitored store, one issued from an AD CS template.
  AddToStore("WebHosting", leaf("store.test"));
  // "My" is not among the configured stores, so this certificate can reach the scan only through
  // the AD CS pass. Adding "My" to `config_.stores` would give it a second row and a second
  // report.
  AddToStore("My", TemplateCert("adcs.test", BareBMPName("WebServer"), key_));
  AnswerTemplates(R"([{"template_name":"WebServer","label":"Web","is_paused":false}])");

  // The leased checks answer one row; the CRL pass is the real one over a local CRL file.
  managed_.rows = {Row("platform", "leased.test:443", true)};
  agent_->steps.scanCrlMonitors = defaultWorkSteps().scanCrlMonitors;
  const std::string crl_file = tmp_.Join("ca.crl");
  const std::vector<uint8_t> crl_der = pki::MakeCRL({});
  ASSERT_TRUE(platform::testing::WriteFile(crl_file, std::string(crl_der.begin(), crl_der.end())));
  config_.crl_monitors = {{.id = "crl", .source = crl_file, .notes = "", .enabled = true}};

  config_.monitors = {{.id = "tls",
                       .host = "127.0.0.1",
                       .port = server.value()->port(),
                       .notes = "front door",
                       .enabled = true}};
  // Builds an enabled monitor whose notes are derived from its id, so each expected group and
  // report can be traced to its monitor. Naming a keytool also sets the alias "web", the entry
  // name used when the keystore was made.
  const auto file = [](std::string id, std::string path, std::string keytool = "") {
    config::FileMonitor m;
    m.id = std::move(id);
    m.path = std::move(path);
    m.notes = "notes of " + m.id;
    m.enabled = true;
    m.keytool = std::move(keytool);
    if (!m.keytool.empty()) m.alias = "web";
    return m;
  };
  config_.file_monitors = {file("pem", files + "/a.pem"),
                           file("der", files + "/b.der"),
                           file("p7b", files + "/c.p7b"),
                           file("pfx", files + "/d.pfx"),
                           file("jks", files + "/e.jks", "/usr/bin/keytool"),
                           file("glob", globs + "/*.pem")};
  config::Store hosting;
  hosting.id = "hosting";
  hosting.location = "LocalMachine";
  hosting.name = "WebHosting";
  hosting.enabled = true;
  // Copied from the valid store, with another id and name. Nothing ever creates "Missing", so
  // reading it fails and the scan must add an error row and still go on to the AD CS and CRL
  // passes.
  config::Store missing = hosting;
  missing.id = "missing";
  missing.name = "Missing";
  config_.stores = {hosting, missing};
  // Holds one file's certificate back from reporting. The row has to stay in the inventory all the
  // same, marked as skipped by policy.
  reporting_->ignored = "der.test";
  {
    std::lock_guard lock(agent_->mu);
    // The work pass scans with the agent's own configuration, so the sources set up above have no
    // effect until they are copied here.
    AgentTestAccess::config(*agent_) = config_;
  }

  // Queues the job only; the scan runs inside `process()` below. Since the periodic work is due a
  // year later, this job is the only scan of the pass.
  base::Result<Job> job = agent_->enqueue("scan", "");
  ASSERT_TRUE(job) << job.error().message();
  agent_->process(base::Context::Background());

  // The locations in the order the scan reads its sources, which the job's history must keep. A
  // store that was read has a backslash in its location, while the row made for a failed one joins
  // location and name with a slash.
  const std::vector<std::string> where = {"leased.test:443",
                                          "127.0.0.1:" + std::to_string(server.value()->port()),
                                          files + "/a.pem",
                                          files + "/b.der",
                                          files + "/c.p7b",
                                          files + "/d.pfx",
                                          files + "/e.jks",
                                          globs + "/1.pem",
                                          globs + "/2.pem",
                                          "LocalMachine\\WebHosting",
                                          "LocalMachine/Missing",
                                          "LocalMachine\\My",
                                          crl_file};
  // Runs parallel to `where`, index by index. The two empty entries are the failed store and the
  // CRL, the rows without a certificate.
  const std::vector<std::string> subjects = {"leased.test:443",
                                             "tls.test",
                                             "pem.test",
                                             "der.test",
                                             "p7b.test",
                                             "pfx.test",
                                             "jks.test",
                                             "glob-a.test",
                                             "glob-b.test",
                                             "store.test",
                                             "",
                                             "adcs.test",
                                             ""};

  std::vector<Job> jobs;
  {
    std::lock_guard lock(agent_->mu);
    jobs = AgentTestAccess::state(*agent_).jobs;
  }
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].phase, "completed") << jobs[0].error;
  ASSERT_EQ(jobs[0].discoveries.size(), where.size());
  for (size_t i = 0; i < where.size(); ++i) {
    EXPECT_EQ(jobs[0].discoveries[i].location, where[i]) << i;
  }
  std::vector<std::string> groups;
  for (const DiscoveryGroup& g : jobs[0].discovery_groups) {
    // Written as source:monitor:target:certificates/CRLs/errors. Thirteen rows give twelve groups,
    // because the two files found by the pattern monitor share one group, counted 2/0/0 under the
    // pattern itself instead of under each path.
    groups.push_back(g.source + ":" + g.monitor_id + ":" + g.target + ":" +
                     std::to_string(g.certificates) + "/" + std::to_string(g.crls) + "/" +
                     std::to_string(g.errors));
  }
  const std::string port = std::to_string(server.value()->port());
  EXPECT_EQ(groups, (std::vector<std::string>{
                        "platform::leased.test:443:1/0/0",
                        "tls:tls:127.0.0.1:" + port + ":1/0/0",
                        "file:pem:notes of pem · " + files + "/a.pem:1/0/0",
                        "file:der:notes of der · " + files + "/b.der:1/0/0",
                        "file:p7b:notes of p7b · " + files + "/c.p7b:1/0/0",
                        "file:pfx:notes of pfx · " + files + "/d.pfx:1/0/0",
                        "file:jks:notes of jks · " + files + "/e.jks:1/0/0",
                        "file:glob:notes of glob · " + globs + "/*.pem:2/0/0",
                        "store:hosting:LocalMachine\\WebHosting:1/0/0",
                        "store:missing:LocalMachine/Missing:0/0/1",
                        "platform:WebServer:WebServer · LocalMachine\\My:1/0/0",
                        "crl:crl:" + crl_file + ":0/1/0",
                    }));

  const std::vector<Observation> inventory = Inventory();
  ASSERT_EQ(inventory.size(), where.size());
  // Rows are looked up by location, so this part does not depend on the inventory's order. It
  // works because no two sources here share a location.
  std::map<std::string, Observation> by_location;
  for (const Observation& row : inventory) by_location[row.location] = row;
  for (size_t i = 0; i < where.size(); ++i) {
    const Observation& row = by_location[where[i]];
    EXPECT_EQ(row.certificate ? row.certificate->Subject : "", subjects[i]) << where[i];
    // The inventory holds rows in their stored form, without the chain. Reports are queued before
    // the chain is dropped, so they can still give its length.
    EXPECT_TRUE(row.chain_der.empty()) << where[i];
    if (!subjects[i].empty()) {
      EXPECT_EQ(row.error, "") << where[i];
    }
  }
  const Observation& failed = by_location["LocalMachine/Missing"];
  EXPECT_EQ(failed.source, "store");
  EXPECT_EQ(failed.monitor_id, "missing");
  EXPECT_EQ(failed.monitor_kind, "store");
  EXPECT_EQ(failed.error, "certificate store unavailable to service identity");
  // Being held back affects the report alone: the row is stored with its flag set, and the
  // certificate of `a.pem`, which the policy does not name, has the flag clear.
  EXPECT_TRUE(by_location[files + "/b.der"].report_skipped_by_policy);
  EXPECT_FALSE(by_location[files + "/a.pem"].report_skipped_by_policy);
  EXPECT_EQ(by_location[files + "/a.pem"].notes, "notes of pem");
  EXPECT_EQ(by_location[globs + "/2.pem"].monitor_id, "glob");
  const Observation& adcs = by_location["LocalMachine\\My"];
  EXPECT_EQ(adcs.source, "platform");
  EXPECT_EQ(adcs.monitor_kind, "adcs-template");
  EXPECT_EQ(adcs.monitor_id, "WebServer");
  EXPECT_EQ(adcs.platform, fake_.Origin());

  // Every certificate but the leased and CRL rows was reported once, in scan order.
  const std::vector<std::string> reports = reporting_->Reports();
  // Ten reports for eleven certificates: one TLS, seven from files, one from the store and one
  // from AD CS. The leased certificate is the eleventh. "der.test" is among the ten, since the
  // stub records a certificate before it answers that it is ignored.
  ASSERT_EQ(reports.size(), 10u);
  EXPECT_EQ(reports[0], "tls.test|host-a|127.0.0.1:" + std::to_string(server.value()->port()) +
                            "|front door|1");
  // Files and stores have no endpoint, so the scan reports them with an empty host and port 0,
  // which this format shows as ":0".
  EXPECT_EQ(reports[1], "pem.test|host-a|:0|notes of pem|1");
  // A self-signed store certificate has no chain the store's local data can build.
  EXPECT_EQ(reports[9], "adcs.test|host-a|:0||0");

  EXPECT_EQ(calls_.All().front(), "refreshIgnoredPolicy");
  ASSERT_EQ(Events("store-discovery-failed").size(), 1u);
  EXPECT_EQ(Events("store-discovery-failed")[0].resource, "missing");
  // An event raised while a job runs carries that job's id, so the store's failure can be traced
  // to the scan that met it.
  EXPECT_EQ(Events("store-discovery-failed")[0].job_id, job->id);
  ASSERT_EQ(Events("scan-completed").size(), 1u);
  EXPECT_EQ(Events("scan-completed")[0].message,
            "Certificate scan completed: 13 observation(s); 11 certificate(s), 1 CRL(s), "
            "1 error(s)");
  EXPECT_EQ(Events("scan-started").size(), 1u);
  EXPECT_EQ(Events("job-completed").size(), 1u);
  EXPECT_TRUE(Events("adcs-template-scan-failed").empty());
  // The leased checks log their own rows.
  EXPECT_EQ(log_->With("Certificate discovered").size(), 10u);
  // The unavailable store gives an event and an error row but no such log line: the scan adds its
  // row directly, without passing it through `logObservation`.
  EXPECT_EQ(log_->With("Certificate scan failed").size(), 0u);
}

// A refused credential (401 or 403) ends the scan before any local source is read; any other
// failure of the leased checks becomes an event and the local sources are still read. Each case
// starts with one stored row, which shows afterwards whether the inventory was replaced.
TEST_F(ScanTest, PlatformRefusalOfTheLeasedChecks) {
  struct Case {
    int status;
    bool stops;
  };
  for (const Case c : {Case{401, true}, Case{403, true}, Case{500, false}}) {
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).inventory = {Row("file", "/kept.pem")};
      AgentTestAccess::state(*agent_).events.clear();
    }
    // The HTTP error is wrapped in a further message, as a caller would pass it on. The scan must
    // find the status inside the wrapping, so comparing only the outermost error would fail here.
    managed_.error = base::Fail(
        cloud::MakeHTTPError(cloud::HTTPError{.Status = c.status}).Wrap("claim managed endpoints"));
    // A local monitor that cannot be reached: read only when the scan goes on.
    config_.monitors = {
        {.id = "tls", .host = "127.0.0.1", .port = 1, .notes = "", .enabled = true}};
    const base::Status s = Scan();
    if (c.stops) {
      ASSERT_FALSE(s) << c.status;
      EXPECT_EQ(s.error().message(), "platform authentication failed; scan stopped");
      // The stored row survives a refusal because the scan returns before anything is persisted.
      // Storing the empty result would wipe an inventory that is still valid.
      ASSERT_EQ(Inventory().size(), 1u);
      EXPECT_EQ(Inventory()[0].location, "/kept.pem");
      EXPECT_TRUE(Events("scan-completed").empty());
      EXPECT_TRUE(Events("managed-checks-failed").empty());
    } else {
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_EQ(Events("managed-checks-failed").size(), 1u);
      EXPECT_EQ(Events("managed-checks-failed")[0].message,
                "Internal TLS Probe - Cloud check failed; agent-configured discovery continues: "
                "claim managed endpoints: Corvane HTTP 500");
      ASSERT_EQ(Inventory().size(), 1u);
      // After a 500 the scan runs to its end and replaces the inventory: "/kept.pem" is gone, and
      // the one row is the TLS monitor's own failed probe, stored with its error.
      EXPECT_EQ(Inventory()[0].location, "127.0.0.1:1");
      EXPECT_NE(Inventory()[0].error, "");
    }
  }
}

TEST_F(ScanTest, TheRealLeasedChecksOverThePlatformClaim) {
  // Swaps the stub for the default step, so the same two outcomes are checked with an error that
  // the platform client itself produced from the fake's answer.
  agent_->steps.managed = defaultWorkSteps().managed;
  config_.managed_checks = true;
  config_.monitors = {{.id = "tls", .host = "127.0.0.1", .port = 1, .notes = "", .enabled = true}};
  for (const int status : {500, 401}) {
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).inventory = {Row("file", "/kept.pem")};
      AgentTestAccess::state(*agent_).events.clear();
    }
    // The first request of the leased checks is the claim, so refusing it fails them before they
    // have any row. The inventory afterwards holds either the kept row or the local probe's row,
    // and nothing from the platform.
    fake_.Answer("POST", "/api/v1/internal-endpoints/claim",
                 {.status = status, .body = R"({"detail":"no"})"});
    const base::Status s = Scan();
    if (status == 401) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "platform authentication failed; scan stopped");
      ASSERT_EQ(Inventory().size(), 1u);
      EXPECT_EQ(Inventory()[0].location, "/kept.pem");
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(Events("managed-checks-failed").size(), 1u);
      ASSERT_EQ(Inventory().size(), 1u);
      EXPECT_EQ(Inventory()[0].location, "127.0.0.1:1");
    }
  }
}

// The stubbed leased checks ignore the context, so the scan does reach the local loops; the check
// at the head of each loop must stop it. Each case has a single kind of monitor, so that one
// loop's check cannot stand in for the other's.
TEST_F(ScanTest, AnEndedContextDuringLocalMonitorsStoresNothing) {
  const std::string pem = tmp_.Join("a.pem");
  ASSERT_TRUE(platform::testing::WriteFile(pem, pki::MakeCert({.key = key_}).PEM()));
  config::FileMonitor file;
  file.id = "f";
  file.path = pem;
  file.enabled = true;
  struct Case {
    const char* name;
    std::vector<config::Monitor> monitors;
    std::vector<config::FileMonitor> files;
  };
  const std::vector<Case> cases = {
      {"TLS monitors",
       {{.id = "t", .host = "127.0.0.1", .port = 1, .notes = "", .enabled = true}},
       {}},
      {"file monitors", {}, {file}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).inventory = {Row("file", "/kept.pem")};
    }
    config_.monitors = c.monitors;
    config_.file_monitors = c.files;
    // Cancelled before the scan starts, which avoids any race: the first enabled monitor already
    // finds the context done, and neither a probe nor a report is made.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    const base::Status s = Scan(ctx);
    ASSERT_FALSE(s) << c.name;
    // The caller gets the context's own error, which lets it tell a cancelled scan from one that
    // failed.
    EXPECT_TRUE(s.error().Is(base::kErrCanceled)) << c.name;
    ASSERT_EQ(Inventory().size(), 1u) << c.name;
    EXPECT_EQ(Inventory()[0].location, "/kept.pem") << c.name;
    EXPECT_TRUE(reporting_->Reports().empty()) << c.name;
  }
  EXPECT_TRUE(Events("scan-completed").empty());
}

// The bound is met before the late file monitor: it and the monitored stores are not read, the
// AD CS and CRL passes still are, and one event says what the scan kept of all it observed and
// what it never read. A disabled monitor or store is not counted as unread.
TEST_F(ScanTest, TheInventoryLimitIsAnnouncedAndCut) {
  // One row below the bound of 3000, so the first file monitor is still read. Its two files take
  // the count to 3001, and the check before the next enabled monitor stops the reading there.
  for (int i = 0; i < 2999; ++i) managed_.rows.push_back(Row("platform", std::to_string(i)));
  const std::string globs = tmp_.Join("globs");
  ASSERT_TRUE(platform::testing::MakeDirectory(globs));
  ASSERT_TRUE(platform::testing::WriteFile(globs + "/1.pem", pki::MakeCert({.key = key_}).PEM()));
  ASSERT_TRUE(platform::testing::WriteFile(globs + "/2.pem", pki::MakeCert({.key = key_}).PEM()));
  config::FileMonitor glob;
  glob.id = "glob";
  glob.path = globs + "/*.pem";
  glob.enabled = true;
  config::FileMonitor late = glob;
  late.id = "late";
  config::FileMonitor off = glob;
  off.id = "off";
  off.enabled = false;
  // A disabled monitor stands on either side of the late one. The first is skipped before the
  // bound is checked, and the second lies in the range that is counted as unread, where it must be
  // left out: 1 file monitor, not 2.
  config_.file_monitors = {glob, off, late, off};
  config::Store store;
  store.id = "s";
  store.location = "LocalMachine";
  store.name = "Missing";
  store.enabled = true;
  config::Store other = store;
  other.id = "t";
  config::Store disabled = store;
  disabled.id = "u";
  disabled.enabled = false;
  // The disabled store comes first and is passed over. At the next one the bound is already
  // reached, and counting from there gives 2 unread stores.
  config_.stores = {disabled, store, other};
  AddToStore("My", TemplateCert("adcs.test", pki::TemplateNameExtension("WebServer"), key_));
  AnswerTemplates(R"([{"template_name":"WebServer","label":"","is_paused":false}])");
  Observation crl = Row("crl", "crl");
  // An empty facts object is enough to make this row count as a CRL, which is told by the field
  // being present.
  crl.crl = crl::Facts{};
  crls_.rows = {crl};

  ASSERT_TRUE(Scan());
  // 2999 leased rows, the two glob files, the AD CS certificate and the CRL.
  const std::vector<Event> truncated = Events("inventory-truncated");
  ASSERT_EQ(truncated.size(), 1u);
  // 2999 leased, 2 file, 1 AD CS and 1 CRL row make 3003. Cutting to 3000 keeps the leased rows
  // and the first file, and drops the second file, the AD CS certificate and the CRL.
  EXPECT_EQ(truncated[0].message,
            "Local inventory reached 3000 observations; kept 3000 of 3003 observed, and 1 file "
            "monitor and 2 certificate stores were not read");
  EXPECT_TRUE(Events("store-discovery-failed").empty()) << "no store was read";
  EXPECT_EQ(TemplateFetches(), 1u);
  EXPECT_EQ(Inventory().size(), kMaxInventoryRows);
  // Reports are queued as each certificate is read, before the cut. Two of these three belong to
  // rows that the inventory then drops, so the bound limits what is stored and not what is
  // reported.
  EXPECT_EQ(reporting_->Reports().size(), 3u) << "two glob files and the AD CS certificate";
}

// What the scan says of its bound follows from what it observed and read: the rows it keeps of
// all it observed, the monitored sources it never read, at the bound exactly as past it; and the
// stored inventory's byte bound then counts from the rows the scan kept.
TEST_F(ScanTest, TheBoundSaysWhatTheScanKeptOfWhatItObservedAndWhatItDidNotRead) {
  const std::string pem = tmp_.Join("one.pem");
  ASSERT_TRUE(platform::testing::WriteFile(pem, pki::MakeCert({.key = key_}).PEM()));
  config::FileMonitor file;
  file.id = "f";
  file.path = pem;
  file.enabled = true;
  config::FileMonitor second = file;
  second.id = "g";
  config::Store store;
  store.id = "s";
  store.location = "LocalMachine";
  store.name = "Missing";
  store.enabled = true;
  // The bound's text up to the counts, so that each case spells out only the numbers and the
  // sources left unread.
  const std::string kLimit = "Local inventory reached 3000 observations; kept ";
  struct Case {
    const char* name;
    std::vector<Observation> leased;
    std::vector<config::FileMonitor> files;
    std::vector<config::Store> stores;
    std::vector<std::string> messages;
    size_t kept;
  };
  // Having exactly 3000 rows is no event in itself: one follows only when rows exceed the bound or
  // an enabled source went unread. In the last case 3000 rows of 400 bytes meet a limit of 524288
  // bytes. 1310 rows take 524000, one more would take 524400, so 1690 are dropped and a second
  // message follows the first.
  const Case cases[] = {
      {"the bound exactly, nothing left to read", testing::SmallRows("platform", 3000), {}, {},
       {}, 3000},
      {"the bound exactly, a store left",
       testing::SmallRows("platform", 3000),
       {},
       {store},
       {kLimit + "3000 of 3000 observed, and 1 certificate store was not read"},
       3000},
      {"a file's row meets the bound",
       testing::SmallRows("platform", 2999),
       {file},
       {store},
       {kLimit + "3000 of 3000 observed, and 1 certificate store was not read"},
       3000},
      {"past the bound before two file monitors",
       testing::SmallRows("platform", 3001),
       {file, second},
       {},
       {kLimit + "3000 of 3001 observed, and 2 file monitors were not read"},
       3000},
      {"then the byte bound",
       testing::RowsOfStoredSize("platform", 3000, 3000 * 400),
       {file},
       {store},
       {kLimit + "3000 of 3000 observed, and 1 file monitor and 1 certificate store were not read",
        "Local inventory kept 1310 of 3000 observations; 1690 did not fit the stored inventory's "
        "512 KiB"},
       1310},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).events.clear();
    }
    managed_.rows = c.leased;
    config_.file_monitors = c.files;
    config_.stores = c.stores;
    ASSERT_TRUE(Scan());
    std::vector<std::string> messages;
    // The row limit and the byte limit use the same event type. Comparing the messages as a list
    // therefore checks their order as well as their text.
    for (const Event& e : Events("inventory-truncated")) messages.push_back(e.message);
    EXPECT_EQ(messages, c.messages);
    EXPECT_TRUE(Events("store-discovery-failed").empty()) << "no store was read";
    EXPECT_EQ(Inventory().size(), c.kept);
  }
}

// The stored inventory's byte bound drops the rows after the first that does not fit, in the
// inventory's order; the scan says how many it dropped, after the row limit's own event.
TEST_F(ScanTest, RowsTheStoredInventoryCannotHoldAreAnnounced) {
  // `kept` and `messages` must agree: each message gives the kept rows, the rows offered to the
  // stored inventory and their difference, and a case that loses nothing has no message.
  struct Case {
    const char* name;
    size_t count;
    size_t bytes;  // of all `count` rows as the stored inventory would hold them
    size_t kept;
    std::vector<std::string> messages;
  };
  const std::string kLimit = "Local inventory reached 3000 observations";
  // 512 KiB is 524288 bytes, and a set of exactly that size fits whole; one byte more costs the
  // last row, 259 of 260. With both limits, 3001 rows are first cut to 3000, of which 1310 fit at
  // 400 bytes each. The second message therefore counts 1690 dropped and not 1691.
  const Case cases[] = {
      {"FewRowsFit", 3, 600, 3, {}},
      {"ExactlyTheBound", 260, kMaxInventoryBytes, 260, {}},
      {"OneByteOver",
       260,
       kMaxInventoryBytes + 1,
       259,
       {"Local inventory kept 259 of 260 observations; 1 did not fit the stored inventory's 512 "
        "KiB"}},
      {"TwiceTheBound",
       800,
       2 * kMaxInventoryBytes,
       399,
       {"Local inventory kept 399 of 800 observations; 401 did not fit the stored inventory's 512 "
        "KiB"}},
      // Past the row limit as well: the rows counted are the 3000 the scan stores.
      {"BothLimits",
       3001,
       3001 * 400,
       1310,
       {kLimit + "; kept 3000 of 3001 observed",
        "Local inventory kept 1310 of 3000 observations; 1690 did not fit the stored inventory's "
        "512 KiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on events and an inventory of its own.
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).events.clear();
    }
    managed_.rows = testing::RowsOfStoredSize("platform", c.count, c.bytes);
    ASSERT_TRUE(Scan());
    std::vector<std::string> messages;
    for (const Event& e : Events("inventory-truncated")) messages.push_back(e.message);
    EXPECT_EQ(messages, c.messages);
    const std::vector<Observation> inventory = Inventory();
    ASSERT_EQ(inventory.size(), c.kept);
    // The order and the rows kept stay: the first rows of the scan, in its order.
    for (size_t i = 0; i < inventory.size(); ++i) {
      ASSERT_EQ(inventory[i].location, managed_.rows[i].location) << i;
    }
    // Losing rows to a limit does not fail the scan: it still completes, once in each case.
    ASSERT_EQ(Events("scan-completed").size(), 1u);
  }
}

// Nothing is enabled and there is no platform address, so the scan reads no source and still
// succeeds. The file monitor and the store do not set `enabled`, which also checks that the
// default is off.
TEST_F(ScanTest, OnlyDisabledMonitorsGiveAnEmptySummary) {
  config_.api_base.clear();
  config_.monitors = {{.id = "t", .host = "127.0.0.1", .port = 1, .notes = "", .enabled = false}};
  config::FileMonitor file;
  file.id = "f";
  file.path = "/nowhere.pem";
  config_.file_monitors = {file};
  config::Store store;
  store.id = "s";
  store.location = "LocalMachine";
  store.name = "My";
  config_.stores = {store};
  ASSERT_TRUE(Scan());
  ASSERT_EQ(Events("scan-started").size(), 1u);
  EXPECT_EQ(Events("scan-started")[0].message, "Certificate scan and report started");
  ASSERT_EQ(Events("scan-completed").size(), 1u);
  // The summary leaves out the CRL and error counts when they are zero, while observations and
  // certificates are given even then.
  EXPECT_EQ(Events("scan-completed")[0].message,
            "Certificate scan completed: 0 observation(s); 0 certificate(s)");
  // Without an `api_base` the AD CS pass has no platform to ask and ends before any request.
  EXPECT_EQ(TemplateFetches(), 0u);
  const auto started = log_->With("Certificate discovery started");
  ASSERT_EQ(started.size(), 1u);
}

// The scan announces its start and then asks whether results can be stored. When they cannot, it
// returns before the leased checks, so no endpoint is claimed or probed for a result that would be
// lost.
TEST_F(ScanTest, UncertainPersistenceStopsTheScanAfterItsFirstEvent) {
  agent_->persistence.stateUncertain = true;
  const base::Status s = Scan();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kErrNotReadyText);
  EXPECT_EQ(calls_.Count("managed"), 0u);
}

TEST_F(ScanTest, TheWorkPassRunsTheScanWhenDueAndRecordsItsFailure) {
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = config_;
    // A zero time is already in the past, so the scan is due at once and undoes the year's delay
    // from SetUp for this one schedule.
    AgentTestAccess::state(*agent_).next_scan = base::Time();
  }
  agent_->process(base::Context::Background());
  EXPECT_EQ(Events("scan-completed").size(), 1u);
  base::Time next;
  {
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(AgentTestAccess::state(*agent_).last_scan, clock_.Now());
    next = AgentTestAccess::state(*agent_).next_scan;
  }
  // The next scan is placed one interval of 24 hours after this one plus a spread of up to five
  // minutes, so the test accepts a range and not one exact time.
  EXPECT_GE(next, clock_.Now().Add(24h));
  EXPECT_LE(next, clock_.Now().Add(24h + 5min));

  // A failed periodic scan is an event, and the next one is still scheduled.
  managed_.error = base::Fail(cloud::MakeHTTPError(cloud::HTTPError{.Status = 401}));
  // 25 hours lie beyond the latest time the range above allows, 24 hours and 5 minutes, so the
  // second scan is due whatever spread was chosen.
  clock_.Advance(25h);
  agent_->process(base::Context::Background());
  const std::vector<Event> failed = Events("scan-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "platform authentication failed; scan stopped");
  std::lock_guard lock(agent_->mu);
  // A failed scan moves `last_scan` and `next_scan` just as a successful one does. If it did not,
  // the scan would still be due and each work pass would run it again.
  EXPECT_EQ(AgentTestAccess::state(*agent_).last_scan, clock_.Now());
  EXPECT_GE(AgentTestAccess::state(*agent_).next_scan, clock_.Now().Add(24h));
}

// The same refusal seen through a job: the scan's error becomes the job's error and its phase
// "failed". The scan returned before storing, so the job has no discoveries and the inventory
// keeps its old row.
TEST_F(ScanTest, TheScanJobFailsWithTheScansError) {
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = config_;
    AgentTestAccess::state(*agent_).inventory = {Row("file", "/kept.pem")};
  }
  managed_.error = base::Fail(cloud::MakeHTTPError(cloud::HTTPError{.Status = 403}));
  base::Result<Job> job = agent_->enqueue("scan", "");
  ASSERT_TRUE(job) << job.error().message();
  agent_->process(base::Context::Background());
  std::lock_guard lock(agent_->mu);
  ASSERT_EQ(AgentTestAccess::state(*agent_).jobs.size(), 1u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).jobs[0].phase, "failed");
  EXPECT_EQ(AgentTestAccess::state(*agent_).jobs[0].error,
            "platform authentication failed; scan stopped");
  EXPECT_TRUE(AgentTestAccess::state(*agent_).jobs[0].discoveries.empty());
  ASSERT_EQ(AgentTestAccess::state(*agent_).inventory.size(), 1u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).inventory[0].location, "/kept.pem");
}

TEST(FileMonitorLimitTest, PatternsGetFiveMinutes) {
  struct Case {
    const char* path;
    base::Duration want;
  };
  // Only "*" and "?" make a path a pattern. Brackets do not, so "/srv/[ab].pem" is treated as the
  // name of one file and gets 30 seconds.
  for (const Case& c : {Case{"/srv/a.pem", 30s}, Case{"/srv/*.pem", 300s}, Case{"/srv/?.pem", 300s},
                        Case{"/srv/[ab].pem", 30s}}) {
    config::FileMonitor m;
    m.path = c.path;
    EXPECT_EQ(fileMonitorLimit(m), c.want) << c.path;
  }
}

TEST(StoreFailureRowTest, LocationAndNameJoinedBySlash) {
  config::Store selection;
  selection.id = "s1";
  selection.location = "LocalMachine";
  selection.name = "Missing";
  const base::Time now = base::Time::Date(2026, 3, 2, 10, 0, 0);
  Observation row = storeFailureRow(selection, "boom", now);
  EXPECT_EQ(row.location, "LocalMachine/Missing");
  EXPECT_EQ(row.monitor_kind, "store");
  EXPECT_EQ(row.error, "boom");
  EXPECT_EQ(row.observed_at, now);
  // The template name decides the kind after trimming: " WebServer " leaves a name and gives
  // "template", while two spaces leave nothing and give "store", the same as an unset name.
  selection.template_name = " WebServer ";
  EXPECT_EQ(storeFailureRow(selection, "boom", now).monitor_kind, "template");
  selection.template_name = "  ";
  EXPECT_EQ(storeFailureRow(selection, "boom", now).monitor_kind, "store");
}

TEST_F(ScanTest, ScanManaged) {
  managed_.rows = {Row("platform", "leased.test:443", true)};
  managed_.rows[0].platform = fake_.Origin();
  struct Case {
    const char* name;
    bool managed_checks;
    std::string api_base;
    bool suspended;
    bool runs;
  };
  // Each of the first three cases fails one condition that `scanManaged` checks before it calls
  // the step. Skipping counts as success, so all four calls return Ok, and only the last one runs
  // the checks and stores their row.
  const std::vector<Case> cases = {
      {"off", false, fake_.Origin(), false, false},
      {"no API base", true, "", false, false},
      {"credential suspended", true, fake_.Origin(), true, false},
      {"on", true, fake_.Origin(), false, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(agent_->mu);
      // The cases share one agent, so the inventory and the rejection are reset each time.
      // Otherwise the suspension of the third case would also stop the fourth.
      AgentTestAccess::state(*agent_).inventory.clear();
      AgentTestAccess::state(*agent_).credential_rejected.reset();
      if (c.suspended) AgentTestAccess::state(*agent_).credential_rejected = CredentialRejection{};
    }
    // Calls and log lines add up over the cases, so each case compares with the count taken before
    // it.
    const size_t before = calls_.Count("managed");
    const size_t warnings = log_->With(
                                    "Internal TLS Probe - Cloud scan skipped: the platform "
                                    "rejected the agent credential")
                                .size();
    config_.managed_checks = c.managed_checks;
    config_.api_base = c.api_base;
    EXPECT_TRUE(agent_->scanManaged(base::Context::Background(), config_)) << c.name;
    EXPECT_EQ(calls_.Count("managed") - before, c.runs ? 1u : 0u) << c.name;
    EXPECT_EQ(Inventory().size(), c.runs ? 1u : 0u) << c.name;
    // Only a suspended credential is worth a warning. Checks that are switched off or have no
    // platform address are skipped in silence.
    EXPECT_EQ(log_->With("Internal TLS Probe - Cloud scan skipped: the platform rejected the "
                         "agent credential")
                      .size() -
                  warnings,
              c.suspended ? 1u : 0u)
        << c.name;
  }
}

// A pass of the leased checks merges its rows into the stored inventory: what the bounds leave
// out there (local rows too) is announced with its count once the write succeeded; the earlier
// endpoint rows of this platform that the pass replaces are not counted.
TEST_F(ScanTest, ScanManagedAnnouncesRowsTheStoredInventoryCannotHold) {
  config_.managed_checks = true;
  // The pass's rows fill the stored inventory's bytes; the same endpoints as stored before the
  // pass, under this platform, are the rows it replaces.
  const std::vector<Observation> endpoints =
      testing::RowsOfStoredSize("platform", 260, kMaxInventoryBytes);
  std::vector<Observation> stored_endpoints = endpoints;
  // The stored endpoints carry the platform's origin, which is what marks them as rows that a pass
  // for this platform replaces. Without it they would be kept beside the new ones and counted.
  for (Observation& row : stored_endpoints) row.platform = fake_.Origin();
  std::vector<Observation> local_and_endpoints = testing::SmallRows("file", 100);
  local_and_endpoints.insert(local_and_endpoints.end(), stored_endpoints.begin(),
                             stored_endpoints.end());
  struct Case {
    const char* name;
    std::vector<Observation> stored;  // the inventory before the pass
    std::vector<Observation> fresh;   // the pass's rows
    size_t kept;
    std::vector<std::string> messages;
  };
  // In the second case 100 local rows and 260 endpoints are stored and 260 new endpoints replace
  // the old ones, so 360 rows compete, not 620. The new ones fill the 512 KiB exactly and push out
  // all 100 local rows. In "Rows", 2995 and 10 make 3005, five over the row limit; the last case
  // meets both limits, and its message names both.
  const Case cases[] = {
      {"Fits", testing::SmallRows("file", 10), testing::SmallRows("platform", 5), 15, {}},
      {"LocalRowsPushedOutReplacedOnesUncounted",
       local_and_endpoints,
       endpoints,
       260,
       {"Local inventory kept 260 of 360 observations; 100 did not fit the stored inventory's 512 "
        "KiB"}},
      {"EveryEndpointReplaced", stored_endpoints, endpoints, 260, {}},
      {"TwiceTheBytes",
       {},
       testing::RowsOfStoredSize("platform", 800, 2 * kMaxInventoryBytes),
       399,
       {"Local inventory kept 399 of 800 observations; 401 did not fit the stored inventory's 512 "
        "KiB"}},
      {"Rows",
       testing::SmallRows("file", 2995),
       testing::SmallRows("platform", 10),
       3000,
       {"Local inventory kept 3000 of 3005 observations; 5 did not fit the stored inventory's "
        "3000 observations"}},
      {"BothBounds",
       testing::SmallRows("file", 10),
       testing::RowsOfStoredSize("platform", 3000, 3000 * 400),
       1310,
       {"Local inventory kept 1310 of 3010 observations; 1700 did not fit the stored inventory's "
        "3000 observations and 512 KiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).events.clear();
      AgentTestAccess::state(*agent_).inventory = c.stored;
    }
    managed_.rows = c.fresh;
    ASSERT_TRUE(agent_->scanManaged(base::Context::Background(), config_));
    EXPECT_EQ(testing::InventoryCutMessages(*agent_), c.messages);
    const std::vector<Observation> inventory = Inventory();
    ASSERT_EQ(inventory.size(), c.kept);
    // The pass's rows come first: they are as new as the rows they join.
    for (size_t i = 0; i < std::min(c.kept, c.fresh.size()); ++i) {
      ASSERT_EQ(inventory[i].location, c.fresh[i].location) << i;
    }
  }

  // A write that fails keeps the inventory as it was and announces nothing, not even in the log.
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).inventory = testing::SmallRows("file", 100);
  }
  managed_.rows = endpoints;
  const std::string cut =
      "Local inventory kept 260 of 360 observations; 100 did not fit the stored inventory's 512 "
      "KiB";
  // The earlier case with 100 local rows has already logged this same text, so the test checks
  // that the count does not grow instead of expecting none.
  const size_t logged = log_->With(cut).size();
  // Fails the write itself, after the merge has worked out what it would drop. The announcement
  // must wait for the write, because these rows are in fact all still stored.
  agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
  EXPECT_FALSE(agent_->scanManaged(base::Context::Background(), config_));
  EXPECT_EQ(Inventory().size(), 100u);
  EXPECT_EQ(log_->With(cut).size(), logged);
}

// Goes through three of the outcomes: only the checks fail, both the checks and the write fail,
// and only the write fails. The rows are stored even when the checks report an error, so a partial
// result is not lost and both errors can occur together.
TEST_F(ScanTest, ScanManagedReturnsTheChecksAndTheStoreErrorsJoined) {
  config_.managed_checks = true;
  managed_.error = base::Fail("claim failed");
  base::Status s = agent_->scanManaged(base::Context::Background(), config_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "claim failed");

  agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
  s = agent_->scanManaged(base::Context::Background(), config_);
  ASSERT_FALSE(s);
  // "claim failed" has 12 characters, and the thirteenth is the line break that joins the two
  // messages. The checks' error comes first; the text of the storing error after it is left open.
  EXPECT_EQ(s.error().message().substr(0, 13), "claim failed\n");
  managed_.error = base::Ok();
  s = agent_->scanManaged(base::Context::Background(), config_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().find("claim failed"), std::string::npos);
}

// --- AD CS templates -----------------------------------------------------------------------

TEST(ActiveAdcsTemplateNamesTest, PausedAndBlankNamesAreLeftOut) {
  const auto t = [](std::string name, bool paused) {
    return cloud::AdcsTemplate{.TemplateName = std::move(name), .Label = "", .IsPaused = paused};
  };
  // Trimming only decides whether a name is blank. " Mail " is returned with its spaces, and "Web"
  // and "web" both stay, so duplicates that differ in case are left to the matching.
  EXPECT_EQ(activeAdcsTemplateNames({t("Web", false), t("Paused", true), t(" \t", false),
                                     t(" Mail ", false), t("web", false)}),
            (std::vector<std::string>{"Web", " Mail ", "web"}));
  EXPECT_TRUE(activeAdcsTemplateNames({}).empty());
}

// Both conditions mean there is no platform to ask, which is an empty success and not a failure.
// The fake has a usable template ready, so the zero fetches at the end show that no request was
// made at all.
TEST_F(ScanTest, AdcsTemplatesWithoutBaseOrCredentialFetchNothing) {
  AnswerTemplates(R"([{"template_name":"WebServer","label":"","is_paused":false}])");
  config::Config no_base = config_;
  no_base.api_base.clear();
  discovery::StoreRows got =
      agent_->scanAdcsTemplates(base::Context::Background(), "host-a", no_base);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_TRUE(got.error);

  // Takes away only the credential and leaves the address in place, so this call ends for a
  // different reason than the first.
  ASSERT_TRUE(agent_->Secrets->Remove("cloud:" + fake_.Origin()));
  got = agent_->scanAdcsTemplates(base::Context::Background(), "host-a", config_);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_TRUE(got.error);
  EXPECT_EQ(TemplateFetches(), 0u);
}

TEST_F(ScanTest, AdcsTemplatesThatChooseNothingLeaveTheStoreClosed) {
  // No LocalMachine\My store exists: opening it would be an error. (Blank names never get past
  // the platform client; activeAdcsTemplateNames leaves them out all the same.)
  for (const char* body :
       {R"([])", R"([{"template_name":"WebServer","label":"","is_paused":true}])"}) {
    AnswerTemplates(body);
    discovery::StoreRows got =
        agent_->scanAdcsTemplates(base::Context::Background(), "host-a", config_);
    EXPECT_TRUE(got.rows.empty()) << body;
    EXPECT_TRUE(got.error) << body << ": " << got.error.error().message();
  }
  // A 404 to the list request is taken as having no templates, unlike the 500 in a later test,
  // which is a failure.
  AnswerTemplates(R"({"detail":"none"})", 404);
  discovery::StoreRows got =
      agent_->scanAdcsTemplates(base::Context::Background(), "host-a", config_);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_TRUE(got.error);
}

// Three certificates meet three template entries. "WebServer" and "webserver" choose the same name
// and give one row for each certificate, and the OID gives another, so two certificates make four
// rows. "plain.test" has no template extension and gives none.
TEST_F(ScanTest, AdcsTemplateMatchesByNameAndOID) {
  AddToStore("My", TemplateCert("bare.test", BareBMPName("WebServer"), key_));
  AddToStore("My", TemplateCert("sequence.test", pki::TemplateNameExtension("WebServer"), key_));
  AddToStore("My", pki::MakeCert({.subject = {{"CN", "plain.test"}}, .key = key_}));
  AnswerTemplates(std::string(R"([{"template_name":"WebServer","label":"","is_paused":false},)") +
                  R"({"template_name":"webserver","label":"","is_paused":false},)" +
                  R"({"template_name":")" + std::string(kWebServerOID) +
                  R"(","label":"","is_paused":false}])");
  const discovery::StoreRows got =
      agent_->scanAdcsTemplates(base::Context::Background(), "host-a", config_);
  ASSERT_TRUE(got.error) << got.error.error().message();
  // Each certificate once by its name (chosen twice in two cases) and once by its OID.
  ASSERT_EQ(got.rows.size(), 4u);
  std::map<std::string, std::vector<std::string>> by_subject;
  for (const Observation& row : got.rows) {
    ASSERT_TRUE(row.certificate);
    by_subject[row.certificate->Subject].push_back(row.monitor_id);
    EXPECT_EQ(row.source, "platform");
    EXPECT_EQ(row.monitor_kind, "adcs-template");
    EXPECT_EQ(row.platform, fake_.Origin());
    EXPECT_EQ(row.location, "LocalMachine\\My");
    EXPECT_TRUE(row.chain_der.empty()) << "stored form";
  }
  // For each certificate the row matched by name comes before the one matched by OID, as in the
  // platform's list. The name is "WebServer", the spelling listed first, and not "webserver".
  const std::vector<std::string> want = {"WebServer", std::string(kWebServerOID)};
  EXPECT_EQ(by_subject["bare.test"], want);
  EXPECT_EQ(by_subject["sequence.test"], want);
  // Reports follow rows, not certificates: a certificate chosen by its name and by its OID is
  // reported and logged twice.
  EXPECT_EQ(reporting_->Reports().size(), 4u);
  EXPECT_EQ(log_->With("Certificate discovered").size(), 4u);
}

// With a template chosen, the pass has to open the store "My", which nothing has created here.
// Called directly, it returns the error; within a scan the same error becomes one event, and the
// scan still completes.
TEST_F(ScanTest, AnUnopenableStoreIsTheAdcsScansFailure) {
  AnswerTemplates(R"([{"template_name":"WebServer","label":"","is_paused":false}])");
  const discovery::StoreRows got =
      agent_->scanAdcsTemplates(base::Context::Background(), "host-a", config_);
  EXPECT_TRUE(got.rows.empty());
  ASSERT_FALSE(got.error);

  ASSERT_TRUE(Scan());
  const std::vector<Event> failed = Events("adcs-template-scan-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message,
            "AD CS certificate template monitoring failed: certificate store unavailable to "
            "service identity");
  EXPECT_EQ(Events("scan-completed").size(), 1u);
}

// When the platform cannot give the list, the pass fails without rows. The HTTP error stays
// reachable inside the returned error, so a caller can still read the status.
TEST_F(ScanTest, AFailedTemplateListIsTheAdcsScansFailure) {
  AnswerTemplates(R"({"detail":"down"})", 500);
  const discovery::StoreRows got =
      agent_->scanAdcsTemplates(base::Context::Background(), "host-a", config_);
  EXPECT_TRUE(got.rows.empty());
  ASSERT_FALSE(got.error);
  EXPECT_NE(got.error.error().As<cloud::HTTPError>(), nullptr);
}

}  // namespace
}  // namespace corvane::agent
