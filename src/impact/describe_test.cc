/*
 * Checks descriptions mostly by comparing complete lines, in tables of cases whose name is printed
 * on failure. Small builders supply a fixed workflow, step and certificate, which the tests copy
 * and vary one property at a time; many expected texts therefore depend on the builders' values.
 * Further tests cover the wrapping of long lists, the masking of sensitive inputs across the
 * registered actions, and the comparison of step effects. The ownership tests use real temporary
 * directories and expect a fresh one to belong to root.
 */
#include "impact/describe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/utf8.h"
#include "impact/items.h"
#include "platform/test_support.h"

namespace corvane::impact {
namespace {

using Lines = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses EXPECT, not ASSERT, because a fatal assertion can stand only in a function that returns
// void. Text that does not parse therefore records a failure and continues with an empty object.
json::Object Inputs(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value() && v->is_object()) << text;
  return v ? v->object() : json::Object();
}

// The variables cover three shapes: a number, which shows whether a type survives resolution, a
// nested object for dotted paths, and a text that must not appear when used for a sensitive input.
config::Workflow Workflow() {
  config::Workflow w;
  w.id = "wf";
  w.name = "Site";
  w.version = 7;
  w.variables = Inputs(R"({"port": 8443, "site": {"host": "a.example"}, "token": "tok-LITERAL"})");
  return w;
}

// Every step gets the ID s1, so a test with several steps has to rename the others. Version 1
// matters too: the registry is asked for type and version together.
config::WorkflowStep Step(std::string action, std::string_view inputs) {
  config::WorkflowStep s;
  s.id = "s1";
  s.action = std::move(action);
  s.action_version = 1;
  s.with = Inputs(inputs);
  return s;
}

// A registry of the built-in kinds plus one whose "token" input is sensitive.
std::shared_ptr<workflow::Registry> RegistryWithSecretKind() {
  // The test adds its own kind to this registry. A registry that DescribeWorkflow builds for
  // itself does not contain it, which SensitiveValuesNeverShown has to allow for.
  auto registry = workflow::DefaultRegistry();
  auto kind = std::make_shared<workflow::basicAction>();
  // The version matches the one Step sets; otherwise the lookup would miss and "token" would not
  // be masked. "user" is the plain input beside it, which must still be shown.
  kind->definition = {.type = "test.login",
                      .version = 1,
                      .name = "Login",
                      .inputs = {{.name = "token", .type = "string", .sensitive = true},
                                 {.name = "user", .type = "string"}}};
  EXPECT_TRUE(registry->Register(kind));
  return registry;
}

// Issuer, profile, preferred chain and delivery are left unset, so its description shows the
// default wording for each of them.
config::Certificate ACMECertificate() {
  config::Certificate c;
  c.id = "site";
  c.account_id = "le";
  c.domains = {"a.example", "b.example"};
  c.key_type = "ec256";
  c.enabled = true;
  return c;
}

// Each certificate below is a copy of the ACME one with a few fields changed, so a difference in
// the expected lines traces back to those fields.
TEST(DescribeCertificateTest, Lines) {
  std::vector<config::Account> accounts(1);
  accounts[0].id = "le";
  accounts[0].directory = "https://acme.example/dir";
  config::Certificate acme = ACMECertificate();
  config::Certificate unknown = acme;
  // No account has this ID, which brings out the "[unknown directory]" text.
  unknown.account_id = "gone";
  config::Certificate one_plan = acme;
  one_plan.deployment_id = "p1";
  // Without domains the second line must vanish instead of ending after its prefix.
  one_plan.domains = {};
  config::Certificate workflow_wins = acme;
  // Workflow and plans are both set, to show that the workflow alone is named.
  workflow_wins.workflow_id = "wf";
  workflow_wins.deployment_ids = {"p1", "p2"};
  config::Certificate private_ca = acme;
  private_ca.issuer = "private-ca";
  // Validity, fingerprint and profile stay unset here, for the default wording; they are filled in
  // after the table has been checked.
  private_ca.private_ca.emplace();
  private_ca.private_ca->api_base = "https://api.example";
  private_ca.private_ca->ca_id = "ca-1";
  private_ca.private_ca->ip_addresses = {"10.0.0.1"};
  private_ca.enabled = false;
  private_ca.omit_common_name = true;
  config::Certificate private_ca_without_settings = acme;
  // The issuer is set but the settings are not, so the ACME description is expected.
  private_ca_without_settings.issuer = "private-ca";

  struct Case {
    std::string name;
    config::Certificate certificate;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"acme",
       acme,
       {"Certificate site uses ACME account le at https://acme.example/dir; key type ec256; "
        "profile default; preferred chain default; subject common name requested; enabled for "
        "automatic issuance and delivery; delivery no attached workflow or deployment plan",
        "Certificate site includes domains a.example, b.example"}},
      {"unknown account",
       unknown,
       {"Certificate site uses ACME account gone at [unknown directory]; key type ec256; profile "
        "default; preferred chain default; subject common name requested; enabled for automatic "
        "issuance and delivery; delivery no attached workflow or deployment plan",
        "Certificate site includes domains a.example, b.example"}},
      {"deployment_id alone, no names: one line",
       one_plan,
       {"Certificate site uses ACME account le at https://acme.example/dir; key type ec256; "
        "profile default; preferred chain default; subject common name requested; enabled for "
        "automatic issuance and delivery; delivery deployment plans [\"p1\"]"}},
      {"workflow wins over plans",
       workflow_wins,
       {"Certificate site uses ACME account le at https://acme.example/dir; key type ec256; "
        "profile default; preferred chain default; subject common name requested; enabled for "
        "automatic issuance and delivery; delivery workflow wf",
        "Certificate site includes domains a.example, b.example"}},
      {"private CA defaults",
       private_ca,
       {"Certificate site is issued by Corvane Private CA ca-1 at https://api.example; key type "
        "ec256; the CA default validity; CA certificate not pinned; profile server; subject "
        "common name omitted; disabled; delivery no attached workflow or deployment plan",
        "Certificate site includes DNS names a.example, b.example",
        "Certificate site includes IP addresses 10.0.0.1"}},
      {"private-ca without settings is described as ACME",
       private_ca_without_settings,
       {"Certificate site uses ACME account le at https://acme.example/dir; key type ec256; "
        "profile default; preferred chain default; subject common name requested; enabled for "
        "automatic issuance and delivery; delivery no attached workflow or deployment plan",
        "Certificate site includes domains a.example, b.example"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeCertificate(accounts, c.certificate), c.want) << c.name;

  // The table holds copies, so these changes do not reach the cases already checked. They turn the
  // three defaults into "90-day validity", "pinned to SHA-256 ab12" and "profile client".
  private_ca.private_ca->ca_fingerprint_sha256 = "ab12";
  private_ca.private_ca->validity_days = 90;
  private_ca.private_ca->profile = "client";
  EXPECT_THAT(DescribeCertificate(accounts, private_ca)[0],
              HasSubstr("; 90-day validity; CA certificate pinned to SHA-256 ab12; profile client;"));
}

// Wrapping must repeat the prefix, keep to the budget and lose no name, and a name too long for
// any line must still come out whole.
TEST(DescribeCertificateTest, ManyNamesWrapWithThePrefix) {
  config::Certificate c = ACMECertificate();
  c.domains.clear();
  for (int i = 0; i < 200; ++i) c.domains.push_back("host-" + std::to_string(i) + ".example.com");
  // At 420 characters this name cannot fit the budget together with the prefix.
  c.domains.push_back(std::string(420, 'x'));
  // The account list is empty because the first line, the one with the directory, is not examined
  // here.
  Lines lines = DescribeCertificate({}, c);
  ASSERT_GT(lines.size(), 3u);
  std::string joined;
  // Starts at 1 to skip the descriptive line; the lines that follow carry the names.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("Certificate site includes domains ")) << lines[i];
    // The budget is counted in characters, not bytes, and binds every line except the one with the
    // overlong name. That name has to stand alone on its line, uncut.
    if (lines[i].find(std::string(420, 'x')) == std::string::npos) {
      EXPECT_LE(base::RuneCount(lines[i]), ItemBudget) << lines[i];
    } else {
      EXPECT_EQ(lines[i], "Certificate site includes domains " + std::string(420, 'x'));
    }
    // Removes the prefix and puts back the separator that a line break replaces, which rebuilds
    // the list as if it had never been split.
    joined += lines[i].substr(std::string("Certificate site includes domains ").size()) + ", ";
  }
  // The first two names must be neighbours in order, and the last of the numbered ones must have
  // survived the wrapping.
  EXPECT_THAT(joined, HasSubstr("host-0.example.com, host-1.example.com,"));
  EXPECT_THAT(joined, HasSubstr("host-199.example.com, "));
}

// Runs describeStep on one step per case, all against the same workflow, so the expected values
// come from its variables: port 8443, host a.example, version 7.
TEST(DescribeStepTest, InputsAsTheyTakeEffect) {
  auto registry = RegistryWithSecretKind();
  const config::Workflow w = Workflow();
  struct Case {
    std::string name;
    config::WorkflowStep step;
    Lines want;
  };
  // The left operand is a whole reference and must become the number 8443. The right one is an
  // object with its keys out of order and a reference inside, so it shows resolution in depth and
  // sorting at once.
  config::WorkflowStep conditioned = Step("custom.kind", R"({"a": 1})");
  conditioned.when = config::Condition{.op = "equals",
                                       .left = json::Value::String("${variables.port}"),
                                       .right = *json::Parse(R"({"b":"x","a":"${workflow.id}"})")};
  // The right operand stays null and must be missing from the text, not shown as null.
  config::WorkflowStep left_only = Step("custom.kind", "{}");
  left_only.when.emplace();
  left_only.when->op = "exists";
  left_only.when->left = json::Value::String("x");
  // Cleaning depends on the type an action declares for an input, not on its look: file.backup has
  // its source "/a//b" cleaned to "/a/b" but keeps the filename "/x//y". "C:/certs//site.pem" is
  // not absolute by the rules of the host these cases expect, so it stays as written. Unresolved
  // names also stay, including "${variables}", which has no path after it.
  const std::vector<Case> cases = {
      {"whole reference keeps the number", Step("custom.kind", R"({"p": "${variables.port}"})"),
       {"custom.kind p: 8443"}},
      {"reference inside text", Step("custom.kind", R"({"p": "host:${variables.port}"})"),
       {"custom.kind p: host:8443"}},
      {"member of a structured variable",
       Step("custom.kind", R"({"h": "${variables.site.host}", "s": "${variables.site}"})"),
       {"custom.kind h: a.example; s: {\"host\":\"a.example\"}"}},
      {"not found stays as written",
       Step("custom.kind",
            R"({"a": "${variables.missing}", "b": "${secrets.key}", "c": "x ${steps.s0.out} ${variables}"})"),
       {"custom.kind a: ${variables.missing}; b: ${secrets.key}; c: x ${steps.s0.out} ${variables}"}},
      {"workflow facts",
       Step("custom.kind",
            R"({"v": "${workflow.version}", "t": "v${workflow.version} of ${workflow.name}", "o": "${workflow.other}"})"),
       {"custom.kind o: ${workflow.other}; t: v7 of Site; v: 7"}},
      {"inputs sorted by name, non-text values as JSON",
       Step("custom.kind", R"({"z": true, "a": [1, "x"], "m": null, "o": {"b": 1, "a": "<"}})"),
       {"custom.kind a: [1,\"x\"]; m: null; o: {\"a\":\"\\u003c\",\"b\":1}; z: true"}},
      {"no inputs: the action alone", Step("file.exists", "{}"), {"file.exists"}},
      {"condition with resolved operands",
       conditioned,
       {"custom.kind a: 1; when {\"operator\":\"equals\",\"left\":8443,\"right\":{\"a\":\"wf\","
        "\"b\":\"x\"}}"}},
      {"condition without right operand", left_only,
       {"custom.kind when {\"operator\":\"exists\",\"left\":\"x\"}"}},
      {"absolute path inputs cleaned",
       Step("file.copy",
            R"({"source": "/staging//a/../site.pem", "destination": "/certs/./x/", "overwrite": true})"),
       {"file.copy destination: /certs/x; overwrite: true; source: /staging/site.pem"}},
      {"relative path input shown as written",
       Step("file.copy", R"({"source": "certs//a/../s.pem", "destination": "C:/certs//site.pem"})"),
       {"file.copy destination: C:/certs//site.pem; source: certs//a/../s.pem"}},
      {"path resolved from a variable, then cleaned",
       Step("file.delete", R"({"path": "/certs//${variables.site.host}/../k.pem"})"),
       {"file.delete path: /certs/k.pem"}},
      {"non-path inputs of a known kind are not cleaned",
       Step("file.backup", R"({"source": "/a//b", "filename": "/x//y"})"),
       {"file.backup filename: /x//y; source: /a/b"}},
      {"sensitive secret references, sorted once each",
       Step("test.login", R"({"token": "${secrets.b}:${secrets.a}${secrets.a}", "user": "u"})"),
       {"test.login token: [sensitive input using secrets.a, secrets.b]; user: u"}},
      {"sensitive literal redacted", Step("test.login", R"({"token": "tok-LITERAL"})"),
       {"test.login token: [sensitive input redacted]"}},
      {"sensitive variable redacted", Step("test.login", R"({"token": "${variables.token}"})"),
       {"test.login token: [sensitive input redacted]"}},
      {"sensitive structure walked",
       Step("test.login", R"({"token": {"k": ["${secrets.x}", 5], "j": "${secrets.w}"}})"),
       {"test.login token: [sensitive input using secrets.w, secrets.x]"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeStep(*registry, w, c.step), c.want) << c.name;
  }
}

// The inputs make one text of 970 characters: 12 for "custom.kind ", 30 parts of 30 characters and
// 29 separators of 2. That is more than one line may hold.
TEST(DescribeStepTest, LongInputsWrapWithTheActionPrefix) {
  auto registry = workflow::DefaultRegistry();
  std::string inputs = "{";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) inputs += ",";
    // Counting from 100 gives all names three digits, so sorting by name equals numeric order and
    // each begins with "input1".
    inputs += "\"input" + std::to_string(100 + i) + "\": \"" + std::string(20, 'v') + "\"";
  }
  inputs += "}";
  Lines lines = describeStep(*registry, Workflow(), Step("custom.kind", inputs));
  ASSERT_GT(lines.size(), 1u);
  for (const std::string& line : lines) {
    // The prefix followed at once by an input name shows that a line begins with a whole input,
    // never in the middle of a value.
    EXPECT_TRUE(line.starts_with("custom.kind input1")) << line;
    // The text is plain ASCII, so bytes and characters agree.
    EXPECT_LE(line.size(), ItemBudget);
  }
}

TEST(DescribeWorkflowTest, EveryStepPrefixed) {
  config::Workflow w = Workflow();
  w.steps = {Step("workflow.wait", R"({"seconds": 5})"), Step("file.exists", "{}")};
  // Both steps come from Step with the ID s1; the second needs its own for the prefixes to differ.
  w.steps[1].id = "s2";
  EXPECT_EQ(DescribeWorkflow(w), (Lines{"Workflow wf step s1: workflow.wait seconds: 5",
                                        "Workflow wf step s2: file.exists"}));
  // A workflow without steps gives no lines at all, not a placeholder such as the "no outputs" of
  // a deployment.
  w.steps.clear();
  EXPECT_EQ(DescribeWorkflow(w), Lines{});
}

// No line ever shows the literal value of an input its kind declares sensitive, for every
// built-in kind that declares one and for a kind registered for the test.
TEST(DescribeWorkflowTest, SensitiveValuesNeverShown) {
  // An unusual text, so that finding it in a line can only mean that the input's value was shown.
  const std::string token = "tok-7f3a9c2e5b1d";
  auto registry = RegistryWithSecretKind();
  size_t checked = 0;
  // Goes through the registry's own definitions, so an action that later gains a sensitive input
  // is covered without a change here.
  for (const workflow::ActionDefinition& d : registry->Definitions()) {
    for (const workflow::Field& f : d.inputs) {
      if (!f.sensitive) continue;
      config::Workflow w = Workflow();
      // The same text is stored as a variable, because a value that arrives by reference must be
      // masked like one written in the step.
      w.variables.Set("secret", json::Value::String(token));
      config::WorkflowStep step = Step(d.type, "{}");
      step.action_version = d.version;
      step.with.Set(f.name, json::Value::String(token));
      config::WorkflowStep from_variable = step;
      from_variable.id = "s2";
      from_variable.with.Set(f.name, json::Value::String("${variables.secret}"));
      config::WorkflowStep with_output = step;
      with_output.id = "s3";
      // A literal joined to a reference that stays unresolved: the reference must not cause the
      // text beside it to be shown.
      with_output.with.Set(f.name, json::Value::String(token + "${steps.s1.output}"));
      w.steps = {step, from_variable, with_output};
      Lines lines;
      for (const config::WorkflowStep& s : w.steps) {
        for (std::string& line : describeStep(*registry, w, s)) lines.push_back(std::move(line));
      }
      // DescribeWorkflow uses its own default registry, which does not know the test's kind. Its
      // output is added for built-in kinds alone.
      if (workflow::DefaultRegistry()->Get(d.type, d.version) != nullptr) {
        Lines described = DescribeWorkflow(w);
        lines.insert(lines.end(), described.begin(), described.end());
      }
      // With no lines the loop below would pass without checking anything.
      ASSERT_FALSE(lines.empty());
      for (const std::string& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr(token))) << d.type << " " << f.name;
      }
      ++checked;
    }
  }
  // Guards against a run in which no definition had a sensitive input and the test proved nothing.
  EXPECT_GE(checked, 1u);
}

// One plan holds an output or installation for each branch, so the expected text shows the wording
// of every phrase and their order.
TEST(DescribeDeploymentTest, Parts) {
  platform::testing::TempDir tmp;
  const std::string existing = tmp.path();
  const std::string missing = "/nonexistent-corvane-dir";
  config::Deployment empty;
  config::Deployment plan;
  plan.directory = "/legacy//gen/";
  plan.outputs.resize(3);
  plan.outputs[0].kind = "jks";
  plan.outputs[0].directory = "/ks//dir";
  plan.outputs[0].name = "store";
  plan.outputs[0].keytool = "/usr/bin//keytool";
  plan.outputs[1].kind = "windows";
  plan.outputs[1].store_name = "My";
  plan.outputs[1].exportable = true;
  plan.outputs[2].kind = "pem";
  // Cleans back to the missing directory itself, to which the name is then added:
  // "/nonexistent-corvane-dir/site". The note reads "new directory" because the directory does not
  // exist.
  plan.outputs[2].directory = missing + "//sub/..";
  plan.outputs[2].name = "site";
  plan.outputs[2].read_principals = {"svc", "www"};
  plan.outputs[2].backup_directory = "/backup/./x";
  plan.outputs[2].unencrypted_key = true;
  plan.installations.resize(6);
  plan.installations[0].kind = "iis";
  // The spaces around the name must be gone from the label.
  plan.installations[0].site = " Default ";
  plan.installations[0].host = "h.example";
  plan.installations[0].port = 443;
  plan.installations[0].ip = "*";
  plan.installations[1].kind = "nginx";
  plan.installations[1].service = "nginx";
  plan.installations[1].config_file = "/etc/nginx//nginx.conf";
  plan.installations[1].server_root = "/etc/nginx/";
  plan.installations[1].program = "/usr/sbin//nginx";
  plan.installations[2].kind = "script";
  plan.installations[2].program = "/opt/run.sh";
  plan.installations[2].arguments = {"--a", "b"};
  plan.installations[3].kind = "script";
  // No arguments are given, and the expected text then has nothing between "arguments " and the
  // separator.
  plan.installations[3].program = "/opt/none.sh";
  plan.installations[4].kind = "windows-service";
  plan.installations[4].service = "svc";
  // This kind has no branch of its own and shows the general phrase, which begins with the kind.
  plan.installations[5].kind = "tomcat";
  plan.installations[5].service = "tomcat";
  plan.installations[5].program = "/opt//reload";
  Lines got = DescribeDeployment(plan);
  // The "|" marks the end of each line, so the comparison also fixes where the text wraps. A
  // change of ItemBudget or of any phrase's length can move that mark.
  std::string all;
  for (const std::string& line : got) {
    EXPECT_LE(line.size(), ItemBudget);
    all += line + "|";
  }
  EXPECT_EQ(all,
            "write legacy certificate generation files to /legacy/gen; write /ks/dir/store.jks "
            "using /usr/bin/keytool; import into Windows store My, private key exportable; write "
            "pem files at " + missing + "/site (new directory); write the private key without a "
            "password; grant key read access to svc, www; back up to /backup/x; bind IIS site "
            "Default *:443:h.example|run /usr/sbin/nginx using configuration "
            "/etc/nginx/nginx.conf and server root /etc/nginx, then reload nginx; run "
            "/opt/run.sh with arguments [\"--a\",\"b\"]; run /opt/none.sh with arguments ; "
            "restart service svc; tomcat: run /opt/reload and reload tomcat|");
  EXPECT_EQ(DescribeDeployment(empty), Lines{"no outputs"});

  // An output without a name ends at its directory, and an existing directory brings the owner
  // into the note.
  config::Deployment one;
  one.outputs.resize(1);
  one.outputs[0].kind = "pfx";
  one.outputs[0].directory = existing;
  EXPECT_EQ(DescribeDeployment(one),
            Lines{"write pfx files at " + existing + " (existing directory owned by root)"});
}

TEST(ExistingOwnerTest, RealDirectories) {
  platform::testing::TempDir tmp;
  // ASSERT, because the owner change and the "foreign" case below depend on this directory.
  ASSERT_TRUE(platform::testing::MakeDirectory(tmp.Join("foreign")).has_value());
  // A directory owned by nobody stands for an owner that the agent does not trust.
  ASSERT_TRUE(platform::testing::ChangeOwner(tmp.Join("foreign"), platform::testing::kNobodySID)
                  .has_value());
  struct Case {
    std::string directory;
    std::string want;
  };
  // "missing" is never created under the temporary directory. The last two cases expect no note,
  // since neither is an absolute path.
  const std::vector<Case> cases = {
      {tmp.path(), " (existing directory owned by root)"},
      {tmp.Join("foreign"), " (existing directory owned by nobody, which the agent will refuse)"},
      {tmp.Join("missing"), " (new directory)"},
      {"relative/dir", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(existingOwner(c.directory), c.want) << c.directory;
}

TEST(ValueTextTest, SummaryAndDisplay) {
  // A number contains no text to search, so it is redacted without any names.
  EXPECT_EQ(sensitiveSummary(json::Value::Int(5)), "[sensitive input redacted]");
  EXPECT_EQ(sensitiveSummary(json::Value::String("${secrets.a}${secrets.a}")),
            "[sensitive input using secrets.a]");
  // The first name merely begins like a secret and the second is a variable; neither may be
  // listed.
  EXPECT_EQ(sensitiveSummary(json::Value::String("${secretsx.a} ${variables.b}")),
            "[sensitive input redacted]");
  EXPECT_EQ(displayValue(json::Value()), "null");
  // The writer escapes the ampersand even inside ordinary text, so displayed JSON can differ from
  // the configured spelling.
  EXPECT_EQ(displayValue(json::Value::String("a&b")), "\"a\\u0026b\"");
  EXPECT_EQ(cleanPath(""), "");
  EXPECT_EQ(cleanPath("/certs//a/../site.pem"), "/certs/site.pem");
}

TEST(LookupConfigReferenceTest, Names) {
  const config::Workflow w = Workflow();
  struct Case {
    std::string name;
    // Writing the expected value as JSON makes its type visible: 7 is a number, while "wf" in
    // quotes is a text.
    std::optional<std::string> want;  // as JSON
  };
  // Misses are covered at each level: an unknown workflow fact, a path that goes on past a text or
  // a number, a missing variable, "variables" without a path, and names that belong to other
  // sources.
  const std::vector<Case> cases = {
      {"workflow.id", "\"wf\""},         {"workflow.name", "\"Site\""},
      {"workflow.version", "7"},         {"workflow.other", std::nullopt},
      {"workflow.id.x", std::nullopt},   {"variables.port", "8443"},
      {"variables.site", "{\"host\":\"a.example\"}"},
      {"variables.site.host", "\"a.example\""},
      {"variables.port.x", std::nullopt}, {"variables.missing", std::nullopt},
      {"variables", std::nullopt},       {"secrets.key", std::nullopt},
      {"certificate.id", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = lookupConfigReference(c.name, w);
    // Stops on a mismatch, so that *c.want below is read only when it has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(displayValue(*got), *c.want) << c.name;
    }
  }
}

// Two steps are the same when they would do the same thing, however they are labelled or written.
TEST(StepEffectTest, IgnoresIDAndName) {
  auto registry = workflow::DefaultRegistry();
  config::Workflow w = Workflow();
  config::WorkflowStep a = Step("file.copy", R"({"source": "/a//b", "destination": "/c"})");
  config::WorkflowStep b = a;
  b.id = "other";
  b.name = "Renamed";
  // The members are in the other order and the source is already clean. Equality therefore needs
  // "/a//b" in the first step to be cleaned and the order of members to be ignored.
  b.with = Inputs(R"({"destination": "/c", "source": "/a/b"})");
  EXPECT_TRUE(same(stepEffect(*registry, w, a), stepEffect(*registry, w, b)));
  // The timeout is part of the effect, so this single change must be noticed.
  b.timeout_seconds = 5;
  EXPECT_FALSE(same(stepEffect(*registry, w, a), stepEffect(*registry, w, b)));
  // A variable that the step uses changes its effect.
  config::WorkflowStep c = Step("custom.kind", R"({"p": "${variables.port}"})");
  // The step itself stays untouched; only the workflow differs. Its input resolves to 8443 in one
  // and 9443 in the other, so the effects must differ.
  config::Workflow changed = w;
  changed.variables.Set("port", json::Value::Int(9443));
  EXPECT_FALSE(same(stepEffect(*registry, w, c), stepEffect(*registry, changed, c)));
}

}  // namespace
}  // namespace corvane::impact
