// Small valid configurations for the tests of this package, built in code so each test states
// only what it changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/load.h"

namespace corvane::config::fixtures {

// ValidConfig and PrivateCACertificate both use this base, so a private CA certificate added to
// the valid document names the platform that the document is connected to.
inline constexpr char kPlatformAPI[] = "https://platform.example.com";
inline constexpr char kDelegationAPI[] = "https://dns.example.com";
inline constexpr char kDelegationID[] = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
inline constexpr char kOrganizationID[] = "0b9e6c1a-55d2-4f0e-9a43-7c1d2e3f4a5b";
inline constexpr char kLetsEncryptProduction[] = "https://acme-v02.api.letsencrypt.org/directory";

// The default id has to stay equal to the account_id that ACMECertificate sets, because that
// string is the only link between the two in ValidConfig.
inline Account LetsEncryptAccount(std::string id = "le-prod") {
  Account account;
  account.id = std::move(id);
  account.directory = kLetsEncryptProduction;
  account.email = "ops@example.org";
  account.terms_agreed = true;
  return account;
}

// The id defaults to one constant, so a test that adds a second delegation passes its own id
// unless it wants a duplicate.
inline Delegation DelegationFor(std::string domain, std::string id = kDelegationID) {
  Delegation delegation;
  delegation.id = std::move(id);
  delegation.domain = std::move(domain);
  delegation.api_base = kDelegationAPI;
  delegation.cname_target = "example-org.dns01.corvane.io";
  return delegation;
}

// Leaves the issuer at the struct's default and refers to the account "le-prod". The default names
// are example.org and its wildcard, which belong to the one domain ValidConfig delegates; a test
// that passes other domains usually needs a DelegationFor them as well.
inline Certificate ACMECertificate(std::string id = "web", std::vector<std::string> domains = {
                                                               "example.org", "*.example.org"}) {
  Certificate certificate;
  certificate.id = std::move(id);
  certificate.account_id = "le-prod";
  certificate.domains = std::move(domains);
  certificate.key_type = "ec256";
  certificate.enabled = true;
  return certificate;
}

inline Certificate PrivateCACertificate(std::string id = "internal") {
  Certificate certificate;
  certificate.id = std::move(id);
  certificate.issuer = "private-ca";
  // Creates the nested settings that the writes through -> below fill in, so it has to come first.
  certificate.private_ca.emplace();
  certificate.private_ca->api_base = kPlatformAPI;
  certificate.private_ca->ca_id = "6d1f3e2a-8b7c-4d5e-9f01-23456789abcd";
  certificate.domains = {"intranet.corp"};
  certificate.key_type = "rsa2048";
  certificate.enabled = true;
  return certificate;
}

// A plan that writes one PEM file and so must belong to one certificate.
inline Deployment PemPlan(std::string id = "web-plan", std::string name = "site") {
  // The `name` argument ends up on the output, not on the plan; only `id` identifies the plan.
  Deployment plan;
  plan.id = std::move(id);
  Output output;
  output.id = "pem";
  output.kind = "pem";
  output.directory = "/srv/certs";
  output.name = std::move(name);
  // The output is moved into the plan here, so its fields must be set before this line; a test
  // changes them afterwards through plan.outputs[0].
  plan.outputs.push_back(std::move(output));
  return plan;
}

// A legacy plan without outputs: a generation directory only.
inline Deployment DirectoryPlan(std::string id = "legacy-plan") {
  Deployment plan;
  plan.id = std::move(id);
  plan.directory = "/srv/generations";
  return plan;
}

// One step is enough here. The schema, the workflow and the step's action each carry a version of
// their own, all 1, so a test can change one without touching the others.
inline Workflow MinimalWorkflow(std::string id = "wf") {
  Workflow workflow;
  workflow.schema_version = 1;
  workflow.id = std::move(id);
  workflow.name = "Copy files";
  workflow.version = 1;
  WorkflowStep step;
  step.id = "copy";
  step.action = "files.write";
  step.action_version = 1;
  workflow.steps.push_back(std::move(step));
  return workflow;
}

// The port is taken as int64_t so that a test can pass a value outside the port range, such as -1
// or 65536, without it being narrowed at the call.
inline Monitor MonitorOf(std::string id, std::string host, int64_t port = 443) {
  Monitor monitor;
  monitor.id = std::move(id);
  monitor.host = std::move(host);
  monitor.port = port;
  monitor.enabled = true;
  return monitor;
}

// The id has no default, so a test with several file monitors has to choose each id, and a
// duplicate is visible where it is made.
inline FileMonitor FileMonitorAt(std::string id, std::string path) {
  FileMonitor monitor;
  monitor.id = std::move(id);
  monitor.path = std::move(path);
  monitor.enabled = true;
  return monitor;
}

inline CrlMonitor CrlMonitorOf(std::string id, std::string source) {
  CrlMonitor monitor;
  monitor.id = std::move(id);
  monitor.source = std::move(source);
  monitor.enabled = true;
  return monitor;
}

// The defaults name the personal certificate store of the local machine on Windows.
inline Store StoreOf(std::string id, std::string location = "LocalMachine",
                     std::string name = "My") {
  Store store;
  store.id = std::move(id);
  store.location = std::move(location);
  store.name = std::move(name);
  store.enabled = true;
  return store;
}

// Only the days must be given; the default window lasts four hours by the London wall clock. Its
// 01:00 start is a skipped reading on the day the clocks go forward and a repeated one on the day
// they go back, so a test set on those days should pass its own times or expect that.
inline DeploymentWindow WindowOf(std::vector<std::string> days, std::string start = "01:00",
                                 std::string end = "05:00",
                                 std::string timezone = "Europe/London") {
  DeploymentWindow window;
  window.days = std::move(days);
  window.start = std::move(start);
  window.end = std::move(end);
  window.timezone = std::move(timezone);
  return window;
}

// The default document connected to a platform, with one Let's Encrypt account, the delegation
// of example.org and one certificate for example.org and *.example.org. It validates.
inline Config ValidConfig() {
  // The parts refer to each other by value: the certificate's account_id matches the account's id,
  // and its names fall under the delegation's domain. A test that replaces one part has to keep
  // these in step. Each call builds a new document, so changes made by one test do not reach
  // another.
  Config config = Default();
  config.api_base = kPlatformAPI;
  config.accounts.push_back(LetsEncryptAccount());
  config.delegations.push_back(DelegationFor("example.org"));
  config.certificates.push_back(ACMECertificate());
  return config;
}

}  // namespace corvane::config::fixtures
