/*
 * Tests how the registry takes, refuses, finds and sorts action kinds, and what the default
 * registry holds. The first tests fill a local registry with small kinds made by one helper, then
 * read back the messages, lookups and definitions. The later ones start from the default registry,
 * check the appliance kind's definition and its replacement through the factory, and compare the
 * whole list of built-in types. The last test registers everything before its threads start, so
 * the threads do nothing but read.
 */
#include "workflow/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/json/bind.h"

namespace corvane::workflow {
namespace {

// Builds a kind with just enough set to be registered and looked up. Its execute ignores its
// arguments and returns an empty map, and validate and preflight are left unset, so the tests use
// these kinds for their definitions and never run them.
std::shared_ptr<const Action> Kind(std::string type, int64_t version, std::string name = "Kind") {
  auto action = std::make_shared<basicAction>();
  action->definition.type = std::move(type);
  action->definition.version = version;
  action->definition.name = std::move(name);
  action->execute = [](const base::Context&, const ActionContext&, const Map&) {
    return base::Result<Map>(Map{});
  };
  return action;
}

TEST(RegistryTest, RegisterRules) {
  Registry r;
  ASSERT_TRUE(r.Register(Kind("file.copy", 1)));
  auto dup = r.Register(Kind("file.copy", 1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "workflow action file.copy version 1 already registered");
  // The version is part of the key, so the same type with another version is a new entry, not a
  // duplicate.
  EXPECT_TRUE(r.Register(Kind("file.copy", 2)));
  EXPECT_NE(r.Get("file.copy", 2), nullptr);
  EXPECT_EQ(r.Get("file.copy", 3), nullptr);
  EXPECT_EQ(r.Get("file.move", 1), nullptr);

  struct Case {
    std::string type;
    int64_t version;
    std::string name;
  };
  // Each case breaks a single rule: version 0, version -1, an empty name, then an empty type. The
  // other values are valid, so the refusal can come from that rule alone.
  for (const Case& c : std::vector<Case>{{"x.y", 0, "X"}, {"x.y", -1, "X"}, {"x.y", 1, ""},
                                         {"", 1, "X"}}) {
    auto s = r.Register(Kind(c.type, c.version, c.name));
    ASSERT_FALSE(s) << c.type << c.version << c.name;
    EXPECT_EQ(s.error().message(), "invalid workflow action definition");
  }
  // A refused kind must leave nothing behind, not even an entry for its type. The two definitions
  // counted below are file.copy versions 1 and 2 from the start of the test.
  EXPECT_EQ(r.Get("x.y", 0), nullptr);
  EXPECT_EQ(r.Get("x.y", 1), nullptr);
  EXPECT_EQ(r.Definitions().size(), 2u);
}

TEST(RegistryTest, DefinitionsSortedWhateverTheRegistrationOrder) {
  std::vector<std::pair<std::string, int64_t>> kinds{
      {"b.kind", 2}, {"a.kind", 1}, {"b.kind", 1}, {"a.kind_z", 1}, {"a.kind", 3}, {"c", 1}};
  // The fixed seed repeats the same shuffles on each run with a given standard library, so a
  // failing order can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(kinds.begin(), kinds.end(), rng);
    Registry r;
    for (const auto& [type, version] : kinds) ASSERT_TRUE(r.Register(Kind(type, version)));
    std::vector<std::string> got;
    for (const ActionDefinition& d : r.Definitions()) {
      got.push_back(d.type + "/" + std::to_string(d.version));
    }
    // In byte order a.kind comes before a.kind_z because a prefix sorts first. Versions sort as
    // numbers within their type, and the gap between a.kind versions 1 and 3 stays a gap.
    EXPECT_EQ(got, (std::vector<std::string>{"a.kind/1", "a.kind/3", "a.kind_z/1", "b.kind/1",
                                             "b.kind/2", "c/1"}));
  }
}

TEST(RegistryTest, DefaultRegistryHasTheApplianceKind) {
  auto r = DefaultRegistry();
  auto deploy = r->Get("remote.deploy", 1);
  ASSERT_NE(deploy, nullptr);
  ActionDefinition def = deploy->Definition();
  EXPECT_EQ(def.name, "Deploy to appliance");
  EXPECT_EQ(def.platforms, (std::vector<std::string>{"windows", "linux"}));
  EXPECT_TRUE(def.changes_state);
  EXPECT_TRUE(def.supports_dry_run);
  EXPECT_FALSE(def.supports_rollback);
  std::vector<std::string> inputs;
  for (const Field& f : def.inputs) inputs.push_back(f.name + ":" + f.type);
  EXPECT_EQ(inputs, (std::vector<std::string>{"driver:string", "target:object", "tls:object",
                                              "credential:object", "options:object",
                                              "certificate:string"}));
  std::vector<std::string> outputs;
  // The star marks a sensitive output, so the expected list pins both the order and the flag:
  // stdout and stderr carry it, the other six do not.
  for (const Field& f : def.outputs) outputs.push_back(f.name + (f.sensitive ? "*" : ""));
  EXPECT_EQ(outputs, (std::vector<std::string>{"remote_target", "tls_verify", "verified",
                                               "fingerprint_sha256", "bound", "exitCode",
                                               "stdout*", "stderr*"}));
  EXPECT_EQ(def.inputs[0].options,
            (std::vector<std::string>{"f5-bigip", "fortigate", "netscaler-adc", "paloalto-panos",
                                      "sonicwall", "script"}));
  // The real kind checks its inputs: the driver must be written literally.
  auto refused = deploy->Validate(Map{{"driver", Value::Text("${variables.driver}")},
                                      {"target", Value::Object({})}});
  // The empty target would fail too, for want of a host. The driver message proves that the
  // literal check comes before the target is parsed.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "driver must be written literally, not as a reference");
}

TEST(RegistryTest, DefaultRegistryTakesTheApplianceFactory) {
  // The factory's kind takes the place of the real one under the same type and version, which the
  // changed name shows.
  auto r = DefaultRegistry([] { return Kind("remote.deploy", 1, "Real appliance kind"); });
  EXPECT_EQ(r->Get("remote.deploy", 1)->Definition().name, "Real appliance kind");
}

TEST(RegistryTest, DefaultRegistryOrderAndObtainCertificateJson) {
  auto r = DefaultRegistry();
  std::vector<std::string> types;
  for (const ActionDefinition& d : r->Definitions()) types.push_back(d.type);
  // Definitions sorts by type, so this list shows which kinds are present, not the order in which
  // they were registered.
  EXPECT_EQ(types, (std::vector<std::string>{
                       "acme.obtain_certificate", "certificate.compare", "certificate.export",
                       "certificate.inspect_endpoint", "certificate.inspect_file",
                       "directory.create", "directory.exists", "file.backup", "file.copy",
                       "file.delete", "file.exists", "file.move", "hook.run", "http.check",
                       "iis.bind_certificate", "keystore.jks.write", "process.execute", "remote.deploy", "service.reload",
                       "service.restart", "service.start", "service.status", "service.stop",
                       "tcp.check", "windows_cert_store.cleanup", "windows_cert_store.install",
                       "windows_cert_store.verify", "windows_service.bind", "workflow.wait"}));
  ActionDefinition obtain = r->Get("acme.obtain_certificate", 1)->Definition();
  std::string json = base::json::Marshal(obtain);
  // A kind that declares no inputs is written as null in the JSON, not as an empty array.
  EXPECT_NE(json.find(R"("inputs":null)"), std::string::npos) << json;
  EXPECT_EQ(obtain.outputs.size(), 10u);
  EXPECT_EQ(r->Get("directory.exists", 1)->Definition().name, "Exists directory");
  auto pre = r->Get("workflow.wait", 1)->Preflight(base::Context::Background(), ActionContext{},
                                                   Map{{"seconds", Value::Number(600)}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(*pre, (Map{{"ready", Value::Bool(true)}}));
}

TEST(RegistryTest, ConcurrentReaders) {
  auto r = DefaultRegistry();
  ASSERT_TRUE(r->Register(Kind("a.kind", 1)));
  const size_t want = r->Definitions().size();
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Failures are counted in an atomic and checked once after the join. The eight threads
        // make 200 rounds each, so 1600 rounds run in all. The lambda captures locals by
        // reference, so the threads must be joined before the test returns.
        if (r->Get("a.kind", 1) == nullptr || r->Get("remote.deploy", 1) == nullptr) ++failures;
        if (r->Definitions().size() != want) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace corvane::workflow
