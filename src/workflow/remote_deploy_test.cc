/*
 * Checks the `remote.deploy` action from stored inputs to finished runs. The first tests pass JSON
 * step inputs or hand-built values to the parsing and policy functions, need no appliance, and
 * mostly compare whole error texts. The fixture-based tests then take the dry run and the real run
 * against a fake TLS appliance, with a test driver in place of the built-in ones and a fake
 * credential source that records what it is asked for. The script tests extend that fixture with
 * small shell programs. The fixture replaces the system roots, the driver registry and the
 * clean-up hook outside itself, so its tests must run one after another within a process.
 */
#include "workflow/remote_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "platform/test_support.h"
#include "remote/redactor.h"
#include "remote/registry/registry.h"
#include "redact/work_bound_for_test.h"
#include "remote/script.h"
#include "remote/tls.h"
#include "testing/fake_appliance.h"
#include "testing/pki.h"
#include "testing/program_places.h"
#include "testing/script_files.h"
#include "testing/test_appliance_driver.h"
#include "workflow/diagnostics.h"
#include "workflow/engine.h"
#include "workflow/redaction.h"
#include "workflow/registry.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Well-formed enough to pass the `platform:<credential id>` check; the row with
// `platform:not-a-uuid` is its refused counterpart.
constexpr std::string_view kUUID = "0b6f2d4e-8c1a-4f3b-9e2d-5a7c9b1e3f40";

// Text that does not parse, or is not an object, is reported through EXPECT_TRUE or comes back as
// an empty map, so the calling test goes on and its own comparison shows the row at fault.
Map In(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  if (!v || !v->is_object()) return {};
  return FromJSON(v->object());
}

// Turns a status into text so that one comparison covers both outcomes: success becomes the empty
// string, which is why an empty `error` in the tables below means "accepted".
std::string Message(const base::Status& s) { return s ? "" : s.error().message(); }

// One row of stored step inputs as JSON, with the complete message expected from the check, or an
// empty string when the inputs must pass.
struct Case {
  std::string inputs;
  std::string error;
};

const std::string kBadHost = " is not a host name or IP address (no scheme, port or path)";
// Covers more than the range: 0 and 65536 are refused with it, and so are the string "8443" and
// the boolean true. 65535, null and a variable reference pass the stored check.
const std::string kPort = "target port must be 1-65535";
// Expected for a secret reference in the credential's name or kind, while a variable reference in
// the name passes. The credential block only says where to look, so a secret value has no place in
// it.
const std::string kSecretName =
    "credential names where the credential comes from; it cannot hold a secret reference";
// The same message answers an unknown source such as `vault` and a platform source whose id is
// malformed.
const std::string kSource = "credential source must be local or platform:<credential id>";
// Expected both when the pin is absent and when it is a literal of the wrong length, such as "abc"
// or 63 digits. A pin written as a reference passes until it is resolved.
const std::string kPinLength =
    "pin verification needs the SHA-256 fingerprint of the management certificate (64 "
    "hexadecimal digits)";

// One changed input per row against {"driver":"f5-bigip","target":{"host":"fw.example.com"},
// "credential":{"source":"local","name":"admin"}}.
TEST(RemoteDeployTest, ValidateRemote) {
  // Upper case on purpose: the stored check accepts it, and the test of resolved values shows it
  // coming out in lower case.
  const std::string pin(64, 'A');
  // The rows follow the order of the inputs: driver, target, tls, credential, options, then the
  // script driver. Stored inputs get the lenient reading, so a value that may still change passes
  // here and is judged again once resolved: host 7, verify true and a local credential without a
  // name are accepted. The driver is the exception and must be literal, since the rest of the
  // check depends on it. A script step may omit both its credential and its executable at this
  // stage.
  const std::vector<Case> cases = {
      {R"({"driver":"f5-bigip","target":{"host":"fw.example.com"},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"target":{"host":"fw.example.com"}})", "driver is required"},
      {R"({"driver":"f5-bigip","credential":{"source":"local","name":"admin"}})", "target is required"},
      {R"({"driver":5,"target":{"host":"h"}})", "driver must be a string"},
      {R"({"driver":"${variables.driver}","target":{"host":"h"}})",
       "driver must be written literally, not as a reference"},
      {R"({"driver":"nope","target":{"host":"h"}})",
       R"(unknown driver "nope"; drivers: f5-bigip, fortigate, netscaler-adc, paloalto-panos, sonicwall, script)"},
      {R"({"driver":"F5-BIGIP","target":{"host":"h"}})",
       R"(unknown driver "F5-BIGIP"; drivers: f5-bigip, fortigate, netscaler-adc, paloalto-panos, sonicwall, script)"},
      // target
      {R"({"driver":"f5-bigip","target":"fw","credential":{"source":"local","name":"admin"}})", "target must be an object"},
      {R"({"driver":"f5-bigip","target":{"host":"fw","scheme":"https"},"credential":{"source":"local","name":"admin"}})",
       R"(target has unknown key "scheme"; use host and port)"},
      {R"({"driver":"f5-bigip","target":{"host":"https://fw"},"credential":{"source":"local","name":"admin"}})",
       "target host: \"https://fw\"" + kBadHost},
      {R"({"driver":"f5-bigip","target":{},"credential":{"source":"local","name":"admin"}})", "target host is required"},
      {R"({"driver":"f5-bigip","target":{"host":null},"credential":{"source":"local","name":"admin"}})", "target host is required"},
      {R"({"driver":"f5-bigip","target":{"host":"${variables.host}"},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":7},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":0},"credential":{"source":"local","name":"admin"}})", kPort},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":65536},"credential":{"source":"local","name":"admin"}})", kPort},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":"8443"},"credential":{"source":"local","name":"admin"}})", kPort},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":true},"credential":{"source":"local","name":"admin"}})", kPort},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":"${variables.port}"},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":65535},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":null},"credential":{"source":"local","name":"admin"}})", ""},
      // tls
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":[],"credential":{"source":"local","name":"admin"}})", "tls must be an object"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"mode":"pin"},"credential":{"source":"local","name":"admin"}})",
       R"(tls has unknown key "mode")"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"PIN"},"credential":{"source":"local","name":"admin"}})",
       "TLS verification must be system, pin, ca or insecure"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":""},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":true},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"pin","pin_sha256":"${variables.pin}"},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"pin","pin_sha256":")" + pin + R"("},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"pin","pin_sha256":"abc"},"credential":{"source":"local","name":"admin"}})", kPinLength},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"pin"},"credential":{"source":"local","name":"admin"}})", kPinLength},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"pin","insecure_skip_verify":true},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"insecure_skip_verify":"yes"},"credential":{"source":"local","name":"admin"}})",
       "tls insecure_skip_verify must be true or false"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"insecure_skip_verify":"${variables.insecure}"},"credential":{"source":"local","name":"admin"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"ca","ca_file":"ca.pem"},"credential":{"source":"local","name":"admin"}})",
       "CA verification needs the absolute path of a PEM CA bundle file on this computer"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"ca","ca_file":"${variables.ca}"},"credential":{"source":"local","name":"admin"}})", ""},
      // credential
      {R"({"driver":"f5-bigip","target":{"host":"fw"}})", "credential is required: where the appliance credential comes from"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{}})", "credential is required: where the appliance credential comes from"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":"local"})", "credential must be an object"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"admin","kind":"api-token"}})",
       "the f5-bigip driver logs in with a username-password credential, not api-token"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"admin","kind":"password"}})",
       "credential kind must be username-password or api-token"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"Admin"}})",
       "credential name must be a simple name (lowercase letters, digits, _ or -)"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"${secrets.login}"}})", kSecretName},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"${variables.login}"}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"a","kind":"${secrets.kind}"}})", kSecretName},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"vault","name":"a"}})", kSource},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"platform:not-a-uuid","name":"a"}})", kSource},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"platform:)" + std::string(kUUID) + R"("}})", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","password":"x"}})",
       R"(credential has unknown key "password"; use source, name and kind)"},
      // options
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"a"},"options":"x"})", "options must be an object"},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"a"},"options":{"partition":"Common"}})", ""},
      // script driver
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"/usr/local/bin/deploy"}})", ""},
      {R"({"driver":"script","target":{"host":"fw"}})", ""},
      {R"({"driver":"script","target":{"host":"fw"},"credential":{"source":"local","name":"login"},"options":{"executable":"/x"}})", ""},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"/x","arguments":["--pw","${secrets.pw}"]}})",
       "the script gets its credential on stdin; arguments cannot reference secrets"},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"/x","arguments":["${variables.site}"]}})", ""},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"/x","arguments":"--all"}})", "arguments must be a list"},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"/x","arguments":[1]}})", "arguments must contain strings"},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"deploy.sh"}})", "the script executable must be an absolute path"},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"${variables.exe}"}})", ""},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"shell":"/bin/sh"}})",
       R"(the script driver has no option "shell"; options: executable, arguments)"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the inputs are
  // printed to identify the row.
  for (const Case& c : cases) {
    EXPECT_EQ(Message(validateRemote(In(c.inputs))), c.error) << c.inputs;
  }
  // A built-in driver's own option check speaks for itself.
  EXPECT_THAT(Message(validateRemote(In(
                  R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"a"},"options":{"vip":"x"}})"))),
              HasSubstr("unknown option \"vip\""));
}

// The strict counterpart of the stored check: values are final here, so what was tolerated as "not
// known yet" becomes an error. Host 7, accepted above, now gives "target host is required", and a
// local credential without a name is refused.
TEST(RemoteDeployTest, RemoteInputsOfResolvedValues) {
  struct Resolved {
    std::string inputs;
    std::string error;
    std::string want;  // host:port verify pin kind source name executable
  };
  // 64 digits, the exact length required; `substr(1)` below makes the 63-digit pin that must be
  // refused.
  const std::string pin(64, 'A');
  // In `want` an empty field still leaves its separators: without a pin there are two spaces after
  // `system`, and a script step without a credential has five before `/x`. The rows also fix the
  // conversions: port 8443.7 becomes 8443, an absent port becomes 443, `insecure_skip_verify`
  // overrides `pin` but keeps the pin, and ` /opt//deploy/../bin/run.sh ` becomes
  // `/opt/bin/run.sh`. The f5-bigip driver supplies a missing credential kind; the script driver
  // has none to supply, so the step must name it.
  const std::vector<Resolved> cases = {
      {R"({"driver":"f5-bigip","target":{"host":" fw.example.com "},"credential":{"source":"local","name":"admin"}})", "",
       "fw.example.com:443 system  username-password local admin "},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":8443.7},"tls":{"verify":" pin ","pin_sha256":")" + pin + R"("},"credential":{"source":"local","name":"a"}})", "",
       "fw:8443 pin " + std::string(64, 'a') + " username-password local a "},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"pin","pin_sha256":")" + pin + R"(","insecure_skip_verify":true},"credential":{"source":"local","name":"a"}})", "",
       "fw:443 insecure " + std::string(64, 'a') + " username-password local a "},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"verify":"pin","pin_sha256":")" + pin.substr(1) + R"("},"credential":{"source":"local","name":"a"}})", kPinLength, ""},
      {R"({"driver":"f5-bigip","target":{"host":7},"credential":{"source":"local","name":"a"}})", "target host is required", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw","port":"443"},"credential":{"source":"local","name":"a"}})", kPort, ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"tls":{"insecure_skip_verify":"true"},"credential":{"source":"local","name":"a"}})",
       "tls insecure_skip_verify must be true or false", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local"}})", "a local credential needs a name", ""},
      {R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"platform:)" + std::string(kUUID) + R"("}})", "",
       "fw:443 system  username-password platform:" + std::string(kUUID) + "  "},
      {R"({"driver":"script","target":{"host":"fw"},"credential":{"source":"local","name":"login"},"options":{"executable":"/x"}})",
       "credential needs a source and a kind", ""},
      {R"({"driver":"script","target":{"host":"fw"},"credential":{"source":"local","name":"login","kind":"api-token"},"options":{"executable":" /opt//deploy/../bin/run.sh "}})", "",
       "fw:443 system  api-token local login /opt/bin/run.sh"},
      {R"({"driver":"script","target":{"host":"fw"}})", "the script driver needs options.executable", ""},
      {R"({"driver":"script","target":{"host":"fw"},"options":{"executable":"/x"}})", "", "fw:443 system     /x"},
  };
  // The comparison is an ASSERT because the code after it reads the parsed value: a row that fails
  // unexpectedly must stop the test there. An expected failure has nothing to read and moves on to
  // the next row.
  for (const Resolved& c : cases) {
    auto spec = remoteInputs(In(c.inputs));
    ASSERT_EQ(spec ? "" : spec.error().message(), c.error) << c.inputs;
    if (!spec) continue;
    const remote::Target& t = spec->target;
    // Joins the fields into one line so that a row states the whole outcome, including fields that
    // must stay empty.
    EXPECT_EQ(t.Host + ":" + std::to_string(t.Port) + " " + t.TLS.Verify + " " + t.TLS.PinSHA256 +
                  " " + spec->credential.kind + " " + spec->credential.source + " " +
                  spec->credential.name + " " + spec->executable,
              c.want)
        << c.inputs;
  }
  // Checks trimming inside a built-in driver's options, which the joined line above does not show:
  // " Common " must arrive as "Common".
  auto trimmed = remoteInputs(
      In(R"({"driver":"f5-bigip","target":{"host":"fw"},"credential":{"source":"local","name":"a"},"options":{"partition":" Common "}})"));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->options.Find("partition")->text(), "Common");
}

// The specs are filled by hand instead of parsed, so the outcome depends on the driver, the verify
// mode and the context alone.
TEST(RemoteDeployTest, RuleForAssignedRuns) {
  const std::string insecure =
      "an unverified management certificate (insecure) is accepted only by a workflow created on "
      "this computer; pin the certificate's SHA-256 or name a CA file instead";
  const std::string script = "the script driver runs only in workflows created on this computer";
  RemoteContext local;
  RemoteContext assigned;
  // This flag is the one difference between the two contexts, so a row that changes its answer
  // between them does so because of it.
  assigned.assigned = true;
  struct Row {
    std::string driver;
    std::string verify;
    const RemoteContext* remote;
    std::string error;
  };
  // A null context must give the same refusals as an assigned one: a run that cannot show where
  // its workflow came from gets the stricter rule. The last row shows that the strict rule stops
  // at `insecure` and `script`; a pinned connection passes even without a context.
  const std::vector<Row> rows = {
      {"f5-bigip", "insecure", &local, ""},     {"script", "system", &local, ""},
      {"f5-bigip", "insecure", &assigned, insecure}, {"script", "system", &assigned, script},
      {"f5-bigip", "insecure", nullptr, insecure},   {"script", "system", nullptr, script},
      {"f5-bigip", "pin", nullptr, ""},
  };
  for (const Row& r : rows) {
    remoteSpec spec;
    spec.driver = r.driver;
    spec.target.TLS.Verify = r.verify;
    EXPECT_EQ(Message(remotePolicy(spec, r.remote)), r.error) << r.driver << " " << r.verify;
  }
}

// Fixes two small helpers whose edge cases the parser builds on: which values count as "not
// given", and which texts can be checked before references are resolved.
TEST(RemoteDeployTest, ObjectInputAndLiteral) {
  const Map inputs = In(R"({"a":{"x":1},"n":null,"s":"text"})");
  EXPECT_EQ(objectInput(inputs, "a")->size(), 1u);
  // Null and absent are both read as an empty object, so a caller cannot tell them apart and need
  // not handle them separately. A value of another type is an error instead of being ignored.
  EXPECT_TRUE(objectInput(inputs, "n")->empty());
  EXPECT_TRUE(objectInput(inputs, "missing")->empty());
  EXPECT_EQ(objectInput(inputs, "s").error().message(), "s must be an object");
  struct Row {
    Value value;
    std::string text;
    bool literal;
  };
  // One reference anywhere makes the whole text non-literal, as in `x-${steps.a.b}-y`, but the
  // characters `${` alone do not: `${ not a reference }` stays literal. A number or an empty value
  // gives the same false flag with an empty text, so the flag alone does not mean that a reference
  // is present.
  const std::vector<Row> rows = {
      {Value::Text("fw"), "fw", true},
      {Value::Text("${variables.host}"), "${variables.host}", false},
      {Value::Text("x-${steps.a.b}-y"), "x-${steps.a.b}-y", false},
      {Value::Text("${ not a reference }"), "${ not a reference }", true},
      {Value::Integer(3), "", false},
      {Value(), "", false},
  };
  for (const Row& r : rows) {
    LiteralValue l = literal(r.value);
    EXPECT_EQ(l.text, r.text);
    EXPECT_EQ(l.literal, r.literal) << r.text;
  }
}

// One matching step is enough, wherever it stands in the workflow.
TEST(RemoteDeployTest, UsesLocalOnlyDriver) {
  struct Row {
    std::string steps;
    bool want;
  };
  // The action decides first: `process.execute` with an input named driver and the value `script`
  // does not count. For `remote.deploy`, a driver that cannot be matched to the registry counts as
  // local-only, so a reference and the number 7 both answer true.
  const std::vector<Row> rows = {
      {R"([{"id":"a","action":"remote.deploy","action_version":1,"with":{"driver":"script"}}])", true},
      {R"([{"id":"a","action":"remote.deploy","action_version":1,"with":{"driver":"${variables.driver}"}}])", true},
      {R"([{"id":"a","action":"remote.deploy","action_version":1,"with":{"driver":"f5-bigip"}},{"id":"b","action":"remote.deploy","action_version":1,"with":{"driver":"sonicwall"}}])", false},
      {R"([{"id":"a","action":"remote.deploy","action_version":1,"with":{"driver":"f5-bigip"}},{"id":"b","action":"remote.deploy","action_version":1,"with":{"driver":"script"}}])", true},
      {R"([{"id":"a","action":"process.execute","with":{"driver":"script"}}])", false},
      {R"([{"id":"a","action":"remote.deploy","action_version":1,"with":{"driver":7}}])", true},
  };
  for (const Row& r : rows) {
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":)" + r.steps + "}");
    EXPECT_EQ(UsesLocalOnlyDriver(w), r.want) << r.steps;
  }
}

// Records what the step asks for and answers a fixed credential.
class FakeCredentials final : public RemoteCredentialSource {
 public:
  // Answers the configured `kind` whatever kind was requested, which lets a test hand the step a
  // credential that does not fit and see it refused.
  base::Result<std::unique_ptr<remote::Credential>> RemoteCredential(
      const base::Context&, const RemoteCredentialRequest& request) override {
    // Recorded before the error is considered, so a refused request is counted too; an empty list
    // therefore proves that the source was not asked.
    requests.push_back(request);
    if (!error.empty()) return base::Fail(error);
    auto c = std::make_unique<remote::Credential>();
    c->Kind = kind;
    // Fills only the fields that belong to the kind, leaving the others empty as they were
    // created.
    if (kind == remote::kUsernamePassword) {
      c->Username = base::SecretBuffer(std::string_view("deployer"));
      c->Password = base::SecretBuffer(std::string_view(password));
    } else {
      c->Token = base::SecretBuffer(std::string_view("s3cret-appliance-token"));
    }
    // Ownership goes to the caller, which has to wipe the credential; the fake keeps nothing but
    // its own plain test texts.
    return c;
  }
  // Grows over the life of the fixture and is not cleared between runs within one test.
  std::vector<RemoteCredentialRequest> requests;
  std::string kind{remote::kUsernamePassword};
  std::string password = "s3cret-appliance-pw";
  // When not empty, the request fails with exactly this text.
  std::string error;
};

// A test driver in the registry, a fake appliance over TLS trusted through the system roots, an
// issued chain for "www.example.test" and a local run context.
class RemoteRunTest : public ::testing::Test {
 protected:
  // Sets up a run that succeeds unless a test changes something, so each test states just its own
  // deviation.
  RemoteRunTest() {
    // The fake appliance's certificate is signed by its own test root, so verify mode `system` can
    // pass only if that root is what the system roots return. The PEM is captured as the lambda's
    // own value.
    remote::systemRoots() = [root = appliance_.RootPEM()] { return root; };
    // This answer plays the certificate the device holds after the upload. Returning the issued
    // leaf lets the driver's verification pass; a later test returns the intermediate to make it
    // fail.
    appliance_.Answer("POST", "/upload", {.body = chain_.leaf.PEM(), .content_type = "text/plain"});
    auto artifact = std::make_shared<Artifact>();
    // Leaf first, then the intermediate. The deploy test expects just the leaf to be uploaded, so
    // the order matters.
    artifact->chain = base::SecretBuffer(std::string_view(
        corvane::testing::ChainPEM({chain_.leaf, chain_.intermediate})));
    artifact->private_key = base::SecretBuffer(std::string_view(chain_.leaf.key().PKCS8PEM()));
    // The first name also becomes the prefix of the object name on the device when a step sets no
    // name of its own.
    artifact->domains = {"www.example.test"};
    artifact_ = artifact;
    // The context and the fixture share one fake, so a test can change its answers before a run
    // and read the recorded requests afterwards.
    context_.credentials = credentials_;
    // The ids and the variable have recognisable values because tests look for them again in the
    // credential request and in the script's envelope.
    context_.run_id = "run-42";
    context_.template_id = "tpl";
    context_.template_version = "3";
    context_.variables = Map{{"site", Value::Text("berlin")}};
  }
  // Runs after the test body, also when an ASSERT ended it early. The hook has to go because the
  // tests' hooks refer to vectors local to their bodies; the root override has to go so that later
  // tests do not trust the fake appliance.
  ~RemoteRunTest() override {
    remote::systemRoots() = {};
    SetRemoteCleanupHookForTesting({});
  }

  // The artifact and the remote context are passed as plain pointers and stay owned by the fixture
  // or the test, so they must outlive the run. Passing null for `remote` describes a run without
  // appliance context.
  ActionContext Context(const RemoteContext* remote) {
    ActionContext c;
    c.workflow_id = "edge";
    c.step_id = "push";
    c.artifact = artifact_.get();
    c.remote = remote;
    return c;
  }
  // The step that reaches the fake appliance. `extra` is pasted in before the closing brace, so it
  // must be empty or begin with a comma, as in `,"options":{"name":"web"}`.
  std::string Step(std::string_view extra = "") { return StepAt(appliance_.port(), extra); }
  // Takes the port separately so that a test can aim the same step at a port where nothing
  // listens.
  std::string StepAt(int port, std::string_view extra = "") {
    return R"({"driver":"test-appliance","target":{"host":")" + appliance_.host() +
           R"(","port":)" + std::to_string(port) +
           R"(},"credential":{"source":"local","name":"login"})" + std::string(extra) + "}";
  }

  // Declared before `registry_`, which holds a pointer to it: members are built in this order and
  // destroyed in reverse, so the driver outlives its registration.
  corvane::testing::TestApplianceDriver driver_;
  // While this lives, the known drivers are `test-appliance` and `script`; the built-in ones such
  // as f5-bigip are unknown to the fixture's tests.
  remote::registry::ScopedDriversForTesting registry_{{&driver_}};
  corvane::testing::FakeAppliance appliance_;
  // Must stay above the members built later and is ready when the constructor body runs, which
  // reads the leaf, the intermediate and the key from it.
  corvane::testing::Chain chain_ = corvane::testing::MakeChain({.dns_names = {"www.example.test"}});
  std::shared_ptr<Artifact> artifact_;
  std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>();
  RemoteContext context_;
  base::Context ctx_ = base::Context::Background();
  platform::testing::TempDir dir_;
};

// The successful path in full: what the step returns, what the appliance received, what the
// credential source was asked, and the clean-up afterwards.
TEST_F(RemoteRunTest, DeploysThroughTheRegistryDriver) {
  std::vector<std::string> cleaned;
  SetRemoteCleanupHookForTesting([&](std::string_view what) { cleaned.emplace_back(what); });
  auto out = executeRemote(ctx_, Context(&context_), In(Step(R"(,"options":{"name":"web"})")));
  ASSERT_TRUE(out) << out.error().message();
  // The appliance's own TLS certificate. It is fetched to show that the reported fingerprint is a
  // different one.
  const std::string fingerprint = appliance_.LeafSHA256();
  // Looked up through a pointer so that a missing key fails the assertion with a clear place
  // instead of throwing from `at`.
  const Value* target = out->contains("remote_target") ? &out->at("remote_target") : nullptr;
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->Find("driver")->text(), "test-appliance");
  EXPECT_EQ(target->Find("host")->text(), appliance_.host());
  // The `name` option replaces the domain as the prefix. Only the prefix is checked, as the rest
  // is made by the step.
  EXPECT_TRUE(target->Find("object")->text().starts_with("web-"));
  EXPECT_EQ(out->at("tls_verify").text(), "system");
  EXPECT_TRUE(out->at("verified").bool_value());
  EXPECT_EQ(out->at("bound").text(), "vip-1");
  EXPECT_EQ(out->at("fingerprint_sha256").text().size(), 64u);
  EXPECT_NE(out->at("fingerprint_sha256").text(), fingerprint);  // the issued leaf, not the TLS one
  // The leaf went up; the credential request carries the run's facts.
  ASSERT_EQ(appliance_.Requests().size(), 1u);
  EXPECT_EQ(appliance_.Requests()[0].body, chain_.leaf.PEM());
  ASSERT_EQ(credentials_->requests.size(), 1u);
  const RemoteCredentialRequest& r = credentials_->requests[0];
  EXPECT_EQ(r.workflow_id + " " + r.step_id + " " + r.name + " " + r.source + " " + r.kind + " " +
                r.run_id,
            "edge push login local username-password run-42");
  // Compares the whole sequence, so a clean-up that is missing, repeated or out of order fails the
  // test.
  EXPECT_THAT(cleaned, ElementsAre("session", "redactor", "credential", "key"));
}

// Three failures at different points of a deployment, to show that the outputs describe how far
// each one got.
TEST_F(RemoteRunTest, AFailedDeployIsScrubbedLosesItsChainAndKeepsItsOutputs) {
  std::vector<std::string> cleaned;
  SetRemoteCleanupHookForTesting([&](std::string_view what) { cleaned.emplace_back(what); });
  // With this option the test driver fails late: the outputs below already say verified and bound.
  auto out = executeRemote(ctx_, Context(&context_), In(Step(R"(,"options":{"fail":"yes"})")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the device refused the binding for [redacted]: inner cause");
  // The inner error's text has been folded into the message, where it was scrubbed. A cause still
  // attached would offer a second path to text that was not.
  EXPECT_EQ(out.error().Cause(), nullptr);
  const Map* outputs = failedOutputs(out.error());
  ASSERT_NE(outputs, nullptr);
  EXPECT_TRUE(outputs->at("verified").bool_value());
  EXPECT_EQ(outputs->at("bound").text(), "vip-1");
  EXPECT_EQ(outputs->at("tls_verify").text(), "system");
  EXPECT_TRUE(outputs->at("remote_target").Find("object")->text().starts_with("www.example.test-"));
  // The same four clean-ups in the same order as after a success: the failure path must not skip
  // one.
  EXPECT_THAT(cleaned, ElementsAre("session", "redactor", "credential", "key"));

  // The device holds another certificate: not verified, and its fingerprint is reported.
  appliance_.Answer("POST", "/upload", {.body = chain_.intermediate.PEM(), .content_type = "text/plain"});
  // The upload itself succeeds here; the failure comes from comparing what the device returned
  // with the issued leaf. `bound` is therefore still empty, in contrast to the failure above.
  auto other = executeRemote(ctx_, Context(&context_), In(Step()));
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("not the issued certificate"));
  const Map* other_outputs = failedOutputs(other.error());
  ASSERT_NE(other_outputs, nullptr);
  EXPECT_FALSE(other_outputs->at("verified").bool_value());
  EXPECT_EQ(other_outputs->at("bound").text(), "");
  EXPECT_EQ(other_outputs->at("fingerprint_sha256").text().size(), 64u);

  // An appliance that cannot be reached (its port closed): the connection error, with the first
  // outputs.
  auto closed = platform::testing::ClosedLoopbackPort::TCP();
  // Without a port known to be closed, the step could reach some other listener and the expected
  // connection error would prove nothing.
  ASSERT_TRUE(closed) << closed.error().message();
  auto down = executeRemote(ctx_, Context(&context_), In(StepAt(closed->port())));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), HasSubstr("upload: the connection to"));
  const Map* down_outputs = failedOutputs(down.error());
  ASSERT_NE(down_outputs, nullptr);
  EXPECT_FALSE(down_outputs->at("verified").bool_value());
  EXPECT_EQ(down_outputs->at("remote_target").Find("object")->text().substr(0, 17),
            "www.example.test-");
}

// Every row must fail before the appliance sees a request, and without outputs, as there is
// nothing yet to report.
TEST_F(RemoteRunTest, RefusalsBeforeAnythingIsSent) {
  RemoteContext assigned;
  assigned.assigned = true;
  // The assigned context gets a working credential source, so its refusal can come only from the
  // rule on unverified TLS and not from missing credentials.
  assigned.credentials = credentials_;
  struct Row {
    std::string name;
    std::string inputs;
    const RemoteContext* remote;
    bool artifact;
    std::string credential_kind;
    std::string credential_error;
    std::string error;
  };
  // The first row passes the rule for assigned runs, since it uses system verification and a
  // registry driver, and fails one stage later for want of a credential source. An empty
  // `credential_kind` stands for username-password, an empty `credential_error` for a source that
  // answers.
  const std::vector<Row> rows = {
      {"no run context", Step(), nullptr, true, "", "",
       "appliance credentials are unavailable to this run"},
      {"insecure in an assigned run", Step(R"(,"tls":{"insecure_skip_verify":true})"), &assigned,
       true, "", "",
       "an unverified management certificate (insecure) is accepted only by a workflow created "
       "on this computer; pin the certificate's SHA-256 or name a CA file instead"},
      {"no artifact", Step(), &context_, false, "", "", "certificate artifact unavailable"},
      {"credential source error", Step(), &context_, true, "", "remote credential refused",
       "remote credential refused"},
      {"credential of another kind", Step(), &context_, true, "api-token", "",
       "the credential is api-token, the step needs username-password"},
      {"local credential without a name",
       R"({"driver":"test-appliance","target":{"host":"h"},"credential":{"source":"local"}})",
       &context_, true, "", "", "a local credential needs a name"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both settings are written anew for each row, because the fake is shared and a refusal set by
    // one row would otherwise decide the rows after it.
    credentials_->kind = r.credential_kind.empty() ? std::string(remote::kUsernamePassword)
                                                   : r.credential_kind;
    credentials_->error = r.credential_error;
    ActionContext c = Context(r.remote);
    if (!r.artifact) c.artifact = nullptr;
    auto out = executeRemote(ctx_, c, In(r.inputs));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), r.error);
    // A null here is part of the contract: these refusals carry no outputs, unlike failures once
    // the deployment has begun.
    EXPECT_EQ(failedOutputs(out.error()), nullptr);
  }
  EXPECT_TRUE(appliance_.Requests().empty());
}

// Combines the accepted and refused dry runs, then checks at the end that none of them left a
// trace at the appliance or the credential source.
TEST_F(RemoteRunTest, PreflightTouchesNothing) {
  const std::string ca_file = dir_.Join("ca.pem");
  ASSERT_TRUE(platform::testing::WriteFile(ca_file, appliance_.RootPEM()));
  struct Row {
    std::string extra;
    std::string error;
    std::string verify;
  };
  // A missing CA bundle is found here although no connection is made, because the dry run reads
  // the file. Insecure mode is accepted since the context is a local one.
  const std::vector<Row> rows = {
      {"", "", "system"},
      {R"(,"tls":{"verify":"ca","ca_file":")" + ca_file + R"("})", "", "ca"},
      {R"(,"tls":{"verify":"ca","ca_file":")" + dir_.Join("missing.pem") + R"("})",
       "the CA bundle " + dir_.Join("missing.pem") + " cannot be read", ""},
      {R"(,"tls":{"insecure_skip_verify":true})", "", "insecure"},
  };
  for (const Row& r : rows) {
    auto out = preflightRemote(ctx_, Context(&context_), In(Step(r.extra)));
    ASSERT_EQ(out ? "" : out.error().message(), r.error) << r.extra;
    if (!out) continue;
    // Compares the whole map, so an extra key fails too. `remote_target` has no `object` here, in
    // contrast to a real run.
    EXPECT_EQ(*out, (Map{{"ready", Value::Bool(true)},
                         {"tls_verify", Value::Text(r.verify)},
                         {"remote_target",
                          Value::Object(Map{{"driver", Value::Text("test-appliance")},
                                            {"host", Value::Text(appliance_.host())}})}}));
  }
  // The script's executable must exist as a regular file.
  const std::string script = R"({"driver":"script","target":{"host":"fw"},"options":{"executable":")";
  auto missing = preflightRemote(ctx_, Context(&context_), In(script + dir_.Join("none") + R"("}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "executable is unavailable or not a regular file");
  // The CA bundle serves as the executable: it exists as a regular file, and its contents do not
  // matter because the dry run starts no program.
  auto present = preflightRemote(ctx_, Context(&context_), In(script + ca_file + R"("}})"));
  EXPECT_TRUE(present) << present.error().message();
  // A program another account could replace would not run, so preflight refuses it too.
  corvane::testing::ProgramPlaces places;
  auto swapped =
      preflightRemote(ctx_, Context(&context_), In(script + places.swapped() + R"("}})"));
  ASSERT_FALSE(swapped);
  EXPECT_THAT(swapped.error().message(),
              ::testing::HasSubstr(places.swapped() + " was not run: the program is in a location"));
  // The file is the one just accepted, so the missing run context is the sole reason for this
  // refusal.
  auto assigned = preflightRemote(ctx_, Context(nullptr), In(script + ca_file + R"("}})"));
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error().message(),
            "the script driver runs only in workflows created on this computer");

  EXPECT_TRUE(appliance_.Requests().empty());
  // Stricter than counting requests: it also rules out a connection that was opened and closed
  // without sending one.
  EXPECT_EQ(appliance_.Handshakes(), 0u);
  EXPECT_TRUE(credentials_->requests.empty());
}

// Adds the script driver to the fixture. The test programs write to relative paths and the tests
// read the results from `dir_`, so both must mean the same directory.
class RemoteScriptTest : public RemoteRunTest {
 protected:
  // Uses one fixed file name, so a test that needs two programs must run the first before writing
  // the second.
  std::string Script(std::string_view body) {
    return corvane::testing::WriteScript(dir_.Join("deploy.sh"), body);
  }
  std::string Read(std::string_view name) { return corvane::testing::ReadText(dir_.Join(name)); }
  // Has no credential unless the caller adds one; like `extra` in `Step`, the text must then begin
  // with a comma. The two arguments are fixed so that a script can echo them back.
  std::string ScriptStep(const std::string& path, std::string_view credential = "") {
    return R"({"driver":"script","target":{"host":"fw.example.test"},"options":{"executable":")" +
           path + R"(","arguments":["--site","berlin"]})" + std::string(credential) + "}";
  }
};

// The script saves its stdin, which shows the exact envelope it was given, and prints its
// arguments, which shows that they were passed separately and in order.
TEST_F(RemoteScriptTest, WithoutACredentialTheEnvelopeHasNone) {
  const std::string path = Script("cat > envelope.json\necho \"done $1 $2\"\n");
  auto out = executeRemote(ctx_, Context(&context_), In(ScriptStep(path)));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->at("exitCode").integer(), 0);
  EXPECT_EQ(out->at("stdout").text(), "done --site berlin\n");
  EXPECT_EQ(out->at("stderr").text(), "");
  // The mode is reported even though the step itself opens no TLS connection; it is the resolved
  // setting, also handed to the script in the envelope.
  EXPECT_EQ(out->at("tls_verify").text(), "system");
  EXPECT_EQ(out->at("remote_target").Find("object")->text(), "");
  const std::string envelope = Read("envelope.json");
  // The beginning and the end are compared exactly and the middle is left out, since the
  // certificate is newly made for each fixture. The port 443 is the default, as the step names
  // none.
  EXPECT_TRUE(envelope.starts_with(
      R"({"schema":1,"driver":"script","template":{"id":"tpl","version":"3"},"run_id":"run-42",)"
      R"("target":{"host":"fw.example.test","port":443,"tls":{"verify":"system"}},"certificate":{"names":["www.example.test"],)"))
      << envelope;
  EXPECT_TRUE(envelope.ends_with(R"(,"variables":{"site":"berlin"}})")) << envelope;
  EXPECT_THAT(envelope, Not(HasSubstr("credential")));
  // A step without a credential block must not ask the source at all, not merely leave the answer
  // out of the envelope.
  EXPECT_TRUE(credentials_->requests.empty());
}

// Plain `cat` sends the whole envelope, credential included, back to stdout, so scrubbing has
// something real to remove.
TEST_F(RemoteScriptTest, AFailingScriptKeepsItsScrubbedOutputInTheFailureRecord) {
  const std::string path = Script("cat; echo oops >&2; exit 3\n");
  // Must match the kind in the step, or the run would end with the kind mismatch before the script
  // starts.
  credentials_->kind = std::string(remote::kAPIToken);
  auto out = executeRemote(
      ctx_, Context(&context_),
      In(ScriptStep(path, R"(,"credential":{"source":"local","name":"tok","kind":"api-token"})")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the script exited with code 3");
  const OutputError* failure = out.error().As<OutputError>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->exit_code, 3);
  EXPECT_EQ(failure->stderr_tail, "oops\n");
  // The value is replaced inside the JSON while the kind and the field names stay readable, which
  // keeps the record useful for finding the cause.
  EXPECT_THAT(failure->stdout_tail, HasSubstr(R"("credential":{"kind":"api-token","token":"[redacted]"})"));
  EXPECT_THAT(failure->stdout_tail, Not(HasSubstr("s3cret")));
  EXPECT_TRUE(failure->redacted);
  EXPECT_FALSE(failure->stdout_truncated);
  // The same error serves both readers: the failure record with its tails and the step's output
  // map, which must agree on the exit code and stderr.
  const Map* outputs = failedOutputs(out.error());
  ASSERT_NE(outputs, nullptr);
  EXPECT_EQ(outputs->at("exitCode").integer(), 3);
  EXPECT_EQ(outputs->at("stderr").text(), "oops\n");
  EXPECT_EQ(outputs->at("tls_verify").text(), "system");
}

// The run has its first outputs by the time the executable is checked, so this failure carries
// them, unlike the refusals before a deployment begins. The message is the one the dry run gives.
TEST_F(RemoteScriptTest, AMissingExecutableFailsWithTheOutputs) {
  auto out = executeRemote(ctx_, Context(&context_), In(ScriptStep(dir_.Join("none.sh"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "executable is unavailable or not a regular file");
  ASSERT_NE(failedOutputs(out.error()), nullptr);
}

// A password of one repeated letter keeps a place open at every letter of the long runs of it
// in an appliance's answer or a script's output, until the redaction's bound on work withholds
// the rest unchecked: one warning for each such redaction, with the bytes withheld.
TEST_F(RemoteScriptTest, WhatRedactionWithheldIsWarnedOfOnce) {
  namespace fixture = redact::testing;
  // Set once for all rows; the appliance rows and the script rows then redact with the same value.
  credentials_->password = fixture::RepeatedLetterValue();
  struct Case {
    const char* name;
    bool script;
    size_t lines;  // of 150 letters in an answer, of 199 in the script's output
    std::string_view warning;
  };
  // Each source of text appears once past the bound and once below it, so a warning that is
  // missing and one that is given too readily both show up.
  const Case cases[] = {
      {"appliance answer", false, fixture::kLinesPastTheBound, kApplianceAnswerWithheld},
      {"appliance answer below the bound", false, fixture::kLinesBelowTheBound, ""},
      {"script output", true, 100, kStepOutputWithheld},
      {"script output below the bound", true, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, Map>> logged;
    ActionContext context = Context(&context_);
    // Collects level and message in one string and keeps the fields, so the count, the wording and
    // the contents can be checked separately.
    context.log = [&](std::string_view level, std::string_view message, const Map& fields) {
      logged.emplace_back(std::string(level) + " " + std::string(message), fields);
    };
    size_t withheld = 0;
    if (c.script) {
      const std::string path =
          Script("cat > /dev/null\nline=$(printf '%199s' | tr ' ' a)\ni=0\nwhile [ $i -lt " +
                 std::to_string(c.lines) +
                 " ]; do echo \"$line\"; i=$((i+1)); done\necho 'ERROR: deploy failed'\n");
      auto out = executeRemote(
          ctx_, context,
          In(ScriptStep(
              path,
              R"(,"credential":{"source":"local","name":"login","kind":"username-password"})")));
      ASSERT_TRUE(out) << out.error().message();
      // What the program wrote, as far as its output is kept, up to the marker at its end.
      const std::string& stdout_text = out->at("stdout").text();
      // A line is 199 letters and a newline, 200 bytes, and the closing "ERROR: deploy failed"
      // with its newline is 21. So 100 lines make 20021 bytes and 5 lines make 1021, capped at
      // what the driver keeps of the output.
      const size_t written = std::min<size_t>(200 * c.lines + 21, remote::kScriptOutputLimit);
      if (stdout_text.ends_with(kRedacted)) {
        // The marker at the end takes the place of everything withheld, so the bytes missing
        // before it are the amount. This holds as long as nothing earlier was replaced, since a
        // replacement would change the length of the kept text.
        withheld = written - (stdout_text.size() - kRedacted.size());
      }
    } else {
      const std::string body =
          fixture::RepeatedLetterLines(c.lines, "error: the device refused the certificate");
      appliance_.Answer("POST", "/upload",
                        {.status = 400, .body = body, .content_type = "text/plain"});
      auto out = executeRemote(ctx_, context, In(Step()));
      ASSERT_FALSE(out);
      EXPECT_THAT(out.error().message(), HasSubstr("upload: the device answered HTTP 400: aaa"));
      remote::Credential credential;
      credential.Username = base::SecretBuffer(std::string_view("deployer"));
      credential.Password = base::SecretBuffer(credentials_->password);
      // Here the message does not show how much was withheld, so the same body is redacted again
      // with an equal credential to get the expected number. The user name and password must match
      // what the fake source answers, or the two redactions could differ.
      withheld = remote::NewRedactor(&credential).Scrub(body).withheld;
    }
    if (c.warning.empty()) {
      EXPECT_EQ(withheld, 0u);
      EXPECT_TRUE(logged.empty());
      continue;
    }
    // More than the final line must be withheld; otherwise the case would not show that the
    // repeated lines were cut as well.
    EXPECT_GT(withheld, std::string_view("ERROR: deploy failed\n").size());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, "warn " + std::string(c.warning));
    // Compares all the fields as one text, so the warning is held to the action, the step, the
    // workflow and a byte count, with none of the withheld text among them.
    EXPECT_EQ(TextForm(Value::Object(logged[0].second)),
              "map[action:remote.deploy step:push withheld_bytes:" + std::to_string(withheld) +
                  " workflow:edge]");
  }
}

// The kind as the default registry builds it, run by the engine: validation on the stored
// workflow, the dry run, and a real run that deploys.
TEST_F(RemoteRunTest, TheEngineRunsTheKind) {
  // Built while the fixture's driver registration is in force, so the definition lists the test
  // driver.
  auto registry = DefaultRegistry();
  auto kind = registry->Get("remote.deploy", 1);
  ASSERT_NE(kind, nullptr);
  ActionDefinition def = kind->Definition();
  // Relies on the driver being the first input of the definition. The registry's drivers come
  // first and `script`, which is not one of them, is added at the end.
  EXPECT_EQ(def.inputs[0].options, (std::vector<std::string>{"test-appliance", "script"}));
  EXPECT_EQ(def.inputs[0].description,
            "Appliance driver: test-appliance, script. script runs a local program and is only "
            "for workflows created on this computer.");
  Engine engine(registry);
  config::Workflow w = testing::WorkflowFrom(
      R"({"schema_version":1,"id":"edge","name":"Edge","version":1,"steps":[{"id":"push","action":"remote.deploy","action_version":1,"with":)" +
      Step() + "}]}");
  ASSERT_TRUE(engine.Validate(w)) << Message(engine.Validate(w));
  RunOptions options;
  // The engine shares ownership of the artifact, where a direct call above passes a plain pointer.
  options.artifact = artifact_;
  // A copy of the context, but its credential source is still the fixture's fake.
  options.remote = std::make_shared<RemoteContext>(context_);
  options.dry_run = true;
  Result dry = engine.Run(ctx_, w, options);
  EXPECT_EQ(dry.status, kStatusSucceeded) << dry.error;
  EXPECT_TRUE(appliance_.Requests().empty());
  // The same options with one flag changed, so the difference between the two runs is the dry run
  // alone.
  options.dry_run = false;
  Result run = engine.Run(ctx_, w, options);
  ASSERT_EQ(run.status, kStatusSucceeded) << run.error;
  ASSERT_EQ(run.steps.size(), 1u);
  EXPECT_EQ(run.steps[0].outputs.Find("bound")->text(), "vip-1");
  // Exactly one upload after both runs: the dry run added none and the real run did not repeat its
  // own.
  EXPECT_EQ(appliance_.Requests().size(), 1u);
  // A stored workflow with an unknown driver does not validate.
  config::Workflow bad = testing::WorkflowFrom(
      R"({"schema_version":1,"id":"edge","name":"Edge","version":1,"steps":[{"id":"push","action":"remote.deploy","action_version":1,"with":{"driver":"f5-bigip","target":{"host":"h"}}}]})");
  // The same driver name passes in the first test, where the built-in drivers are registered. The
  // step also lacks a credential, but the driver is judged first. A substring is enough, as the
  // engine may add its own words around the message.
  EXPECT_THAT(Message(engine.Validate(bad)),
              HasSubstr(R"(unknown driver "f5-bigip"; drivers: test-appliance, script)"));
}

}  // namespace
}  // namespace corvane::workflow
