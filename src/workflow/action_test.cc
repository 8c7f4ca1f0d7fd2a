/*
 * Pins the exact JSON of action definitions and the behaviour of a basicAction that has only some
 * of its functions set. The JSON cases compare whole strings, so a change in key order, in the
 * omission of empty values or in shared help text fails them.
 */
#include "workflow/action.h"

#include <gtest/gtest.h>

#include "base/json/bind.h"
#include "workflow/inputs.h"

namespace corvane::workflow {
namespace {

// The bare definition leaves platforms and inputs empty to show them written as null, and its
// false flags still appear. Inside the output field the rule is the opposite: description,
// required, sensitive and options are left out when empty or false.
TEST(ActionDefinitionTest, JsonBytes) {
  ActionDefinition bare{.type = "acme.obtain_certificate",
                        .version = 1,
                        .name = "Obtain certificate",
                        .description = "Exposes the issued certificate.",
                        .outputs = {field("thumbprint", "string", false)},
                        .supports_dry_run = true};
  EXPECT_EQ(base::json::Marshal(bare),
            R"({"type":"acme.obtain_certificate","version":1,"name":"Obtain certificate",)"
            R"("description":"Exposes the issued certificate.","platforms":null,"inputs":null,)"
            R"("outputs":[{"name":"thumbprint","type":"string"}],"changes_state":false,)"
            R"("requires_elevated":false,"supports_dry_run":true,"supports_rollback":false})");

  Field password = field("password", "secret", true);
  // Set by hand because field() takes only the name, type and required flag.
  password.sensitive = true;
  ActionDefinition full{.type = "certificate.export",
                        .version = 1,
                        .name = "Export certificate",
                        .description = "d",
                        .platforms = {"windows"},
                        .inputs = {field("mode", "string", false), password},
                        .outputs = {field("path", "path", false)},
                        .changes_state = true,
                        .requires_elevated = true,
                        .supports_dry_run = true,
                        .supports_rollback = true};
  // The long descriptions of "mode" and "path", and the copy and move options, are not given
  // above: field() supplies them for those names. Rewording that help text means updating this
  // string as well.
  EXPECT_EQ(
      base::json::Marshal(full),
      R"({"type":"certificate.export","version":1,"name":"Export certificate","description":"d",)"
      R"("platforms":["windows"],"inputs":[{"name":"mode","type":"string","description":"Copy )"
      R"(keeps the original file; move removes it after a successful backup. The backup name )"
      R"(already includes a UTC timestamp.","options":["copy","move"]},{"name":"password",)"
      R"("type":"secret","required":true,"sensitive":true}],"outputs":[{"name":"path",)"
      R"("type":"path","description":"Use an absolute path on this computer. References such )"
      R"(as ${variables.directory} are supported."}],"changes_state":true,)"
      R"("requires_elevated":true,"supports_dry_run":true,"supports_rollback":true})");
}

// Clears the list as well as changing the name, so a copy that shared its inputs with the action
// would be caught too.
TEST(ActionDefinitionTest, DefinitionIsACopy) {
  basicAction action;
  action.definition = {.type = "a.b", .version = 1, .name = "A", .inputs = {field("x", "string", false)}};
  ActionDefinition copy = action.Definition();
  copy.inputs.clear();
  copy.name = "changed";
  EXPECT_EQ(action.Definition().name, "A");
  EXPECT_EQ(action.Definition().inputs.size(), 1u);
}

// Sets execute alone, since it is the one function without a fallback. The key "anything" shows
// that an unset validate does not look at the inputs.
TEST(BasicActionTest, Defaults) {
  basicAction action;
  action.execute = [](const base::Context&, const ActionContext&, const Map&) {
    return base::Result<Map>(Map{{"done", Value::Bool(true)}});
  };
  base::Context ctx = base::Context::Background();
  auto pre = action.Preflight(ctx, ActionContext{}, Map{});
  ASSERT_TRUE(pre);
  EXPECT_EQ(*pre, (Map{{"ready", Value::Bool(true)}}));
  EXPECT_TRUE(action.Validate(Map{{"anything", Value::Text("x")}}));
  EXPECT_TRUE(action.Rollback(ctx, ActionContext{}, Map{}, Map{}));
  EXPECT_EQ(*action.Execute(ctx, ActionContext{}, Map{}), (Map{{"done", Value::Bool(true)}}));
}

}  // namespace
}  // namespace corvane::workflow
