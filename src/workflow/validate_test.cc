/*
 * Runs workflow validation against a registry of made-up kinds and compares the exact error texts.
 * Step writes one step as JSON; Check wraps the steps in a fixed workflow, validates it with a new
 * Engine and answers "ok" or the message. The validate hook of test.path copies the inputs it is
 * handed into `seen`, which shows what save-time checking substituted, so a test reads `seen`
 * after Check has answered "ok". The last tests call the helper functions directly, without an
 * engine.
 */
#include "workflow/validate.h"

#include <gtest/gtest.h>

#include "workflow/engine.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

using testing::F;
using testing::TestKind;

class ValidateTest : public ::testing::Test {
 protected:
  // Kinds with the test. prefix exercise the general rules; the others have names that the
  // kind-specific cases depend on. The input `label` of test.path accepts ${certificate.x}, for
  // instance, while `note` of windows_service.bind refuses ${certificate.thumbprint}.
  ValidateTest() {
    // A refused registration fails here, at its cause; otherwise it would surface later as an
    // unsupported action in some table row.
    auto add = [&](std::shared_ptr<basicAction> a) { EXPECT_TRUE(registry->Register(a)); };
    add(TestKind("test.sensitive", {F("token", "secret", true), F("note")},
                 {F("out"), F("secret_out", "string", true)}));
    auto path = TestKind("test.path", {F("path", "path"), F("label"), F("port", "integer"),
                                       F("nested", "object"), F("when")});
    // The hook keeps a bare `this`, so it must not run once the fixture is gone. That holds
    // because the Engine in Check is local and the registry is a member of the fixture.
    path->validate = [this](const Map& inputs) {
      seen = inputs;
      if (auto it = inputs.find("label"); it != inputs.end() && it->second.text() == "bad") {
        return base::Status(base::Fail("label must not be bad"));
      }
      return base::Status();
    };
    add(path);
    auto change = TestKind("test.change", {F("value")});
    // For a kind that changes state, the cases expect ${renewal.id} in `value` to be refused as
    // runtime-derived, while ${variables.dir} still passes.
    change->definition.changes_state = true;
    add(change);
    auto linux_only = TestKind("test.linux");
    linux_only->definition.platforms = {"linux"};
    add(linux_only);
    add(TestKind("certificate.compare", {F("expected"), F("actual")}, {F("matches", "boolean")}));
    add(TestKind("windows_cert_store.cleanup", {F("confirmed", "boolean"), F("note")}));
    add(TestKind("file.backup", {F("filename")}));
    add(TestKind("windows_service.bind", {F("thumbprint"), F("note")}));
    add(TestKind("iis.bind_certificate", {}, {F("thumbprint")}));
    add(TestKind("acme.obtain_certificate", {}, {F("certificate"), F("thumbprint")}));
    add(TestKind("remote.deploy", {F("certificate")}));
    add(TestKind("file.copy", {F("destination", "path")}));
  }

  // Validates a workflow whose steps are `steps` (a JSON array's contents).
  std::string Check(std::string_view steps, bool for_save = false) {
    // The variables are picked for edge cases: `nul` must count as missing, `ref` holds a
    // reference itself, `list` is not filled into a longer text, and `renewal_id` must stay
    // unsubstituted at save time although it has a value.
    config::Workflow w = testing::WorkflowFrom(
        std::string(R"({"schema_version":1,"id":"wf","name":"W","version":1,)"
                    R"("variables":{"port":8443,"dir":"/srv","nul":null,"ref":"${variables.port}",)"
                    R"("list":[1,2],"renewal_id":"stored"},)"
                    R"("secret_refs":["api_token"],"steps":[)") +
        std::string(steps) + "]}");
    Engine engine(registry);
    auto s = for_save ? engine.ValidateForSave(w) : engine.Validate(w);
    return s ? "ok" : s.error().message();
  }

  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  // The inputs from the latest call of the hook of test.path. The old content stays when
  // validation ends before the hook, so a test must see "ok" before it reads this.
  Map seen;
};

// Nothing is escaped: `with` must be a complete JSON value, and `extra` is pasted behind it, so it
// has to begin with a comma, as in `,"when":{...}`.
std::string Step(std::string_view id, std::string_view action, std::string_view with = "{}",
                 std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","action":")" + std::string(action) +
         R"(","action_version":1,"with":)" + std::string(with) + std::string(extra) + "}";
}

TEST_F(ValidateTest, Messages) {
  // Prior steps for the rows that need one. Both end in a comma so that the joined text stays a
  // valid array body.
  const std::string compare = Step("compare", "certificate.compare") + ",";
  const std::string sens = Step("s", "test.sensitive") + ",";
  struct Case {
    std::string steps;
    std::string want;
  };
  // Several rows fix which error wins. With both zeta and alpha unknown, alpha is reported, the
  // first by name; an undeclared secret in an input that is not sensitive gets the sensitivity
  // error. Others fix how far a reference is checked: steps.s.out.deeper passes because `out` is
  // declared, and a condition may read a sensitive step output though it may not read a secret.
  const Case cases[] = {
      {Step("a", "test.path", R"({"label":"x"})"), "ok"},
      {R"({"id":"a","action":"test.path","action_version":0})",
       R"(step a has an invalid action or action version)"},
      {Step("a", "test.missing"),
       R"(step "a" requires action "test.missing" version 1, but this agent does not support it)"},
      {Step("a", "test.linux"), R"(step "a" action "test.linux" does not support windows)"},
      {Step("a", "test.path", R"({"zeta":1,"alpha":2})"),
       R"(step "a" action "test.path" has unknown input "alpha")"},
      {Step("a", "test.path", R"({"label":"${secrets.api_token}"})"),
       R"(step "a" input "label" cannot reference secrets because it is not sensitive)"},
      {Step("a", "test.path", R"({"label":"${secrets.undeclared}"})"),
       R"(step "a" input "label" cannot reference secrets because it is not sensitive)"},
      {Step("a", "test.sensitive", R"({"token":"${secrets.api_token}"})"), "ok"},
      {Step("a", "test.sensitive", R"({"token":"${secrets.other}"})"),
       R"(step "a" references undeclared secret "secrets.other")"},
      {Step("a", "test.sensitive", R"({"token":"${secrets.api_token.x}"})"),
       R"(step "a" references undeclared secret "secrets.api_token.x")"},
      {Step("a", "test.path", R"({"label":"${steps.later.out}"})") + "," +
           Step("later", "test.sensitive"),
       R"(step "a" references unavailable prior step "steps.later.out")"},
      {sens + Step("a", "test.path", R"({"label":"${steps.s}"})"),
       R"(step "a" references unavailable prior step "steps.s")"},
      {sens + Step("a", "test.path", R"({"label":"${steps.s.nope}"})"),
       R"(step "a" references unknown output "steps.s.nope")"},
      {sens + Step("a", "test.path", R"({"label":"${steps.s.out.deeper}"})"), "ok"},
      {sens + Step("a", "test.path", R"({"path":"${steps.s.out}"})"),
       R"(step "a" input "path" cannot use runtime-derived reference "steps.s.out")"},
      {Step("a", "test.path", R"({"port":"${system.date}"})"),
       R"(step "a" input "port" cannot use runtime-derived reference "system.date")"},
      {Step("a", "test.change", R"({"value":"${renewal.id}"})"),
       R"(step "a" input "value" cannot use runtime-derived reference "renewal.id")"},
      {Step("a", "test.change", R"({"value":"${variables.dir}"})"), "ok"},
      {Step("a", "test.path", R"({"label":"${variables.port}"})"), "ok"},
      {Step("a", "test.path", R"({"label":"${variables.absent}"})"),
       R"(step "a" references missing workflow variable "variables.absent")"},
      {Step("a", "test.path", R"({"label":"${variables.nul}"})"),
       R"(step "a" references missing workflow variable "variables.nul")"},
      {Step("a", "test.path", R"({"label":"${foo.bar}"})"),
       R"(step "a" has unsupported variable reference "foo.bar")"},
      {Step("a", "test.path", R"({"nested":{"deep":["${foo.bar}"]}})"),
       R"(step "a" has unsupported variable reference "foo.bar")"},
      {Step("a", "test.path", R"({"label":"${workflow.anything}-${certificate.x}"})"), "ok"},
      {Step("a", "test.path", R"({"label":"bad"})"), R"(step "a": label must not be bad)"},
      {Step("a", "test.path", "{}", R"(,"when":{"operator":"exists","left":"${secrets.api_token}"})"),
       R"(step "a" conditions cannot reference secrets)"},
      {Step("a", "test.path", "{}", R"(,"when":{"operator":"exists","left":"${steps.b.out}"})"),
       R"(step "a" references unavailable prior step "steps.b.out")"},
      {sens + Step("a", "test.path", "{}",
                   R"(,"when":{"operator":"equals","left":"${steps.s.secret_out}","right":"${system.os}"})"),
       "ok"},
      // Kind-specific rules for runtime-derived references.
      {compare + Step("a", "windows_cert_store.cleanup", R"({"confirmed":"${steps.compare.matches}"})"),
       "ok"},
      {sens + Step("a", "windows_cert_store.cleanup", R"({"confirmed":"${steps.s.out}"})"),
       R"(step "a" input "confirmed" cannot use runtime-derived reference "steps.s.out")"},
      {compare + Step("a", "windows_cert_store.cleanup", R"({"note":"${steps.compare.matches}"})"),
       "ok"},
      {sens + Step("a", "certificate.compare", R"({"expected":"${steps.s.out}"})"), "ok"},
      {sens + Step("a", "certificate.compare", R"({"expected":"${steps.s.secret_out}"})"),
       R"(step "a" input "expected" cannot use runtime-derived reference "steps.s.secret_out")"},
      {Step("a", "file.backup", R"({"filename":"site-${system.timestamp}.bak"})"), "ok"},
      {Step("a", "file.backup", R"({"filename":"${system.dateCompact}"})"), "ok"},
      {Step("a", "file.backup", R"({"filename":"${system.date}"})"),
       R"(step "a" input "filename" cannot use runtime-derived reference "system.date")"},
      {Step("a", "file.copy", R"({"destination":"/srv/${system.date}"})"),
       R"(step "a" input "destination" cannot use runtime-derived reference "system.date")"},
      {Step("a", "windows_service.bind", R"({"thumbprint":"${certificate.thumbprint}"})"), "ok"},
      {Step("iis", "iis.bind_certificate") + "," +
           Step("a", "windows_service.bind", R"({"thumbprint":"${steps.iis.thumbprint}"})"),
       "ok"},
      {sens + Step("a", "windows_service.bind", R"({"thumbprint":"${steps.s.out}"})"),
       R"(step "a" input "thumbprint" cannot use runtime-derived reference "steps.s.out")"},
      {Step("a", "windows_service.bind", R"({"note":"${certificate.thumbprint}"})"),
       R"(step "a" input "note" cannot use runtime-derived reference "certificate.thumbprint")"},
      {Step("issue", "acme.obtain_certificate") + "," +
           Step("a", "remote.deploy", R"({"certificate":"${steps.issue.certificate}"})"),
       "ok"},
      {Step("issue", "acme.obtain_certificate") + "," +
           Step("a", "remote.deploy", R"({"certificate":"${steps.issue.thumbprint}"})"),
       R"(step "a" input "certificate" cannot use runtime-derived reference "steps.issue.thumbprint")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.steps), c.want) << c.steps;
}

// Without a registry the engine must answer with an error and not crash. The empty workflow shows
// that the registry is what gets reported, not the absence of steps.
TEST_F(ValidateTest, EngineWithoutRegistry) {
  Engine engine(nullptr);
  auto s = engine.Validate(config::Workflow{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "workflow action registry unavailable");
}

TEST_F(ValidateTest, SaveTimeSubstitution) {
  const std::string step = Step(
      "a", "test.path",
      R"({"port":"${variables.port}","label":"at ${variables.port}/${variables.list}",)"
      R"("path":"${variables.renewal_id}","when":"${variables.ref}",)"
      R"("nested":{"port":"${variables.port}","x":["${variables.port}"]}})");
  ASSERT_EQ(Check(step, true), "ok");
  // A reference that is the whole value takes over the variable's kind, so the port arrives as a
  // number and not as the text "8443".
  EXPECT_EQ(seen["port"], Value::Number(8443));
  // Inside a longer text the number becomes its text form, while the reference to a list stays as
  // written.
  EXPECT_EQ(seen["label"], Value::Text("at 8443/${variables.list}"));
  EXPECT_EQ(seen["path"], Value::Text("${variables.renewal_id}"));
  // The value of `ref` is itself a reference and so no literal; substitution does not follow it on
  // to 8443.
  EXPECT_EQ(seen["when"], Value::Text("${variables.ref}"));
  // Substitution reaches the members of a nested object but not the elements of an array:
  // nested.port becomes 8443, and the entry of `x` stays a reference.
  EXPECT_EQ(TextForm(seen["nested"]), "map[port:8443 x:[${variables.port}]]");

  ASSERT_EQ(Check(step, false), "ok");
  EXPECT_EQ(seen["port"], Value::Text("${variables.port}"));
  EXPECT_EQ(seen["label"], Value::Text("at ${variables.port}/${variables.list}"));
}

// Covers both empty sides: without variables the reference stays in place, and without inputs the
// result is empty whatever the variables hold.
TEST(ValidateHelpersTest, StaticInputsWithoutVariablesIsUnchanged) {
  Map inputs{{"a", Value::Text("${variables.x}")}};
  EXPECT_EQ(staticInputs(inputs, Map{}), inputs);
  EXPECT_EQ(staticInputs(Map{}, Map{{"x", Value::Number(1)}}), Map{});
}

// The word before the first dot has to match as a whole: stepsx.a is not dynamic although it
// starts with the letters of steps, and a bare "renewal" without a dot is.
TEST(ValidateHelpersTest, DynamicReferenceAndContains) {
  for (const char* r : {"steps.a.b", "system.date", "renewal", "certificate.thumbprint"}) {
    EXPECT_TRUE(dynamicReference(r)) << r;
  }
  for (const char* r : {"workflow.id", "variables.x", "secrets.x", "stepsx.a"}) {
    EXPECT_FALSE(dynamicReference(r)) << r;
  }
  EXPECT_TRUE(contains({"windows", "linux"}, "linux"));
  EXPECT_FALSE(contains({"windows"}, "Windows"));
}

}  // namespace
}  // namespace corvane::workflow
