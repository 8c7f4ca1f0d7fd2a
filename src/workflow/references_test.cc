#include "workflow/references.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

using testing::RecordingSecrets;

Value J(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return FromJSON(*v);
}

class ReferencesTest : public ::testing::Test {
 protected:
  ReferencesTest() {
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":3,)"
        R"("variables":{"port":443,"names":["a","b"],"host":"h"},"steps":[]})");
    RunOptions options;
    options.variables = Map{{"host", Value::Text("run-host")}};
    values = baseValues(w, options, clock);
    Map steps;
    steps["check"] = Value::Object({{"status", Value::Text("skipped")}});
    steps["inspect"] = Value::Object(
        {{"notAfter", Value::Time(base::Time::Date(2027, 1, 2, 3, 4, 5))},
         {"domains", Value::Texts({"a.example", "b.example"})},
         {"exitCode", Value::Integer(1000000)}});
    values["steps"] = Value::Object(std::move(steps));
  }

  base::SimulatedClock clock{base::Time::Date(2026, 3, 1, 9, 5, 7)};
  Map values;
  RecordingSecrets secrets{{{"pfx_password", "hunter2"}}};
};

TEST_F(ReferencesTest, BaseValues) {
  EXPECT_EQ(TextForm(values["workflow"]), "map[id:wf name:W version:3]");
  EXPECT_EQ(TextForm(values["system"]),
            "map[arch:amd64 date:2026-03-01 dateCompact:20260301 os:windows "
            "timestamp:20260301-090507 timestampUtc:2026-03-01T09:05:07Z]");
  EXPECT_EQ(TextForm(values["certificate"]), "map[previousThumbprint:]");
  EXPECT_FALSE(values.contains("renewal"));
  EXPECT_EQ(TextForm(*values["variables"].Find("host")), "run-host");

  RunOptions with;
  auto artifact = std::make_shared<Artifact>();
  artifact->thumbprint = "AB";
  artifact->domains = {"x.example"};
  artifact->not_after = base::Time::Date(2027, 1, 1);
  artifact->renewal_id = "r1";
  with.artifact = artifact;
  Map v = baseValues(config::Workflow{}, with, clock);
  EXPECT_EQ(v["certificate"].Find("notAfter")->kind(), ValueKind::kTime);
  EXPECT_EQ(TextForm(*v["certificate"].Find("domains")), "[x.example]");
  EXPECT_EQ(TextForm(*v["certificate"].Find("subject")), "");
  EXPECT_EQ(TextForm(v["renewal"]), "map[id:r1]");
}

TEST_F(ReferencesTest, Resolve) {
  struct Case {
    Value input;
    std::string want;  // "<kind>:<text form>" or "err:<message>"
  };
  const Case cases[] = {
      {Value::Text("${variables.port}"), "3:443"},
      {Value::Text("${workflow.id}:${variables.port}"), "4:wf:443"},
      {Value::Text("${variables.port}-${variables.port}/${workflow.version}"), "4:443-443/3"},
      {Value::Text("${variables.names}"), "6:[a b]"},
      {Value::Text("n=${variables.names}"), "4:n=[a b]"},
      {Value::Text("${steps.inspect.notAfter}"), "8:2027-01-02 03:04:05 +0000 UTC"},
      {Value::Text("${steps.inspect.exitCode}"), "2:1000000"},
      {Value::Text("${steps.inspect.domains}"), "5:[a.example b.example]"},
      {Value::Text("${certificate.previousThumbprint}"), "4:"},
      {Value::Text("${steps.check.status}"), "4:skipped"},
      {Value::Text("plain ${} ${a b}"), "4:plain ${} ${a b}"},
      {Value::Number(5), "3:5"},
      {J(R"({"target":{"host":"${variables.host}","port":"${variables.port}"}})"),
       "7:map[target:map[host:run-host port:443]]"},
      {J(R"(["${workflow.id}",2])"), "6:[wf 2]"},
      {Value::Text("${certificate.thumbprint}"),
       "err:reference certificate.thumbprint is unavailable"},
      {Value::Text("${workflow.id.x}"), "err:reference workflow.id.x is not an object"},
      {Value::Text("${secrets}"), "err:reference secrets is unavailable"},
      {Value::Text("${secrets.a.b}"), "err:reference secrets.a.b is unavailable"},
      {Value::Text("${steps.check.other}"), "err:reference steps.check.other is unavailable"},
      {Value::Text("${secrets.missing}"), "err:required secret missing is unavailable"},
      {J(R"({"target":{"host":"${nope.x}"}})"),
       "err:input target: input host: reference nope.x is unavailable"},
  };
  base::Context ctx = base::Context::Background();
  for (const Case& c : cases) {
    auto got = resolve(ctx, c.input, values, &secrets);
    if (got && !c.input.is_object()) {
      EXPECT_EQ(std::to_string(static_cast<int>(got->kind())) + ":" + TextForm(*got), c.want)
          << TextForm(c.input);
    } else if (c.input.is_object()) {
      auto map = resolveMap(ctx, c.input.object(), values, &secrets);
      std::string text = map ? "7:" + TextForm(Value::Object(*map)) : "err:" + map.error().message();
      EXPECT_EQ(text, c.want) << TextForm(c.input);
    } else {
      EXPECT_EQ("err:" + got.error().message(), c.want) << TextForm(c.input);
    }
  }
}

TEST_F(ReferencesTest, Secrets) {
  base::Context ctx = base::Context::Background();
  auto whole = resolve(ctx, Value::Text("${secrets.pfx_password}"), values, &secrets);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text(), "hunter2");
  secrets.asked.clear();

  auto inside = resolve(ctx, Value::Text("pass=${secrets.pfx_password}"), values, &secrets);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "secrets must occupy an entire input value");
  EXPECT_TRUE(secrets.asked.empty());

  auto failing = resolve(ctx, Value::Text("${secrets.api_token}"), values, &secrets);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "required secret api_token is unavailable");

  auto none = resolve(ctx, Value::Text("${secrets.pfx_password}"), values, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "secret store unavailable");
}

TEST_F(ReferencesTest, CancelledContextStopsResolution) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto one = resolve(ctx, Value::Number(1), values, &secrets);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(base::kErrCanceled));
  auto map = resolveMap(ctx, J(R"({"target":{"host":"h"}})").object(), values, &secrets);
  ASSERT_FALSE(map);
  EXPECT_TRUE(map.error().Is(base::kErrCanceled));
  // The object itself is a value resolved under the cancelled context, so the error stops there.
  EXPECT_EQ(map.error().message(), "input target: " + base::kErrCanceled.message());
  EXPECT_TRUE(resolveMap(ctx, Map{}, values, &secrets));
}

TEST_F(ReferencesTest, References) {
  Map inputs{{"a", J(R"({"x":["${b.c}","${a.b} ${a.b}"]})")}, {"z", Value::Text("${s.t}")}};
  config::Condition cond;
  cond.op = "equals";
  cond.left = base::json::Value::String("${c.d}");
  EXPECT_EQ(references(&inputs, &cond), (std::vector<std::string>{"a.b", "b.c", "c.d", "s.t"}));
  EXPECT_TRUE(references(nullptr, nullptr).empty());
}

TEST_F(ReferencesTest, Conditions) {
  struct Case {
    std::string op;
    std::optional<std::string> left;  // JSON text; absent: null
    std::optional<std::string> right;
    std::string want;  // "true", "false" or "err:<message>"
  };
  const Case cases[] = {
      {"true", "true", {}, "true"},
      {"true", R"("true")", {}, "false"},
      {"false", "false", {}, "true"},
      {"false", "0", {}, "false"},
      {"equals", R"("${variables.port}")", R"("443")", "true"},
      {"equals", "true", R"("true")", "true"},
      {"equals", {}, {}, "true"},
      {"equals", R"("a")", {}, "false"},
      {"notEquals", R"("a")", R"("A")", "true"},
      {"certificateChanged", R"("a")", R"("a")", "false"},
      {"exists", R"("${variables.host}")", {}, "true"},
      {"exists", R"("")", {}, "false"},
      {"notExists", "null", {}, "true"},
      {"notExists", R"("x")", {}, "false"},
      {"contains", R"("abcdef")", R"("cd")", "true"},
      {"contains", R"("abc")", {}, "false"},
      {"matches", R"("release-42")", R"("[0-9]+$")", "true"},
      {"matches", R"("release")", R"("^x")", "false"},
      {"matches", R"("x")", R"("(")", "err:invalid condition pattern"},
      {"greaterThan", R"("10")", "9", "true"},
      {"lessThan", "1.5", R"("2e0")", "true"},
      {"greaterThan", R"("ten")", "9", "err:numeric condition requires numbers"},
      {"lessThan", R"(" 1")", "2", "err:numeric condition requires numbers"},
      {"lessThan", "1", {}, "err:numeric condition requires numbers"},
      {"bogus", "1", "1", "err:unsupported condition"},
      {"exists", R"("${steps.check.out}")", {}, "err:reference steps.check.out is unavailable"},
  };
  base::Context ctx = base::Context::Background();
  for (const Case& c : cases) {
    config::Condition cond;
    cond.op = c.op;
    if (c.left) cond.left = *base::json::Parse(*c.left);
    if (c.right) cond.right = *base::json::Parse(*c.right);
    auto got = evaluateCondition(ctx, cond, values, &secrets);
    std::string text = got ? (*got ? "true" : "false") : "err:" + got.error().message();
    EXPECT_EQ(text, c.want) << c.op << " " << c.left.value_or("-") << " " << c.right.value_or("-");
  }
}

}  // namespace
}  // namespace corvane::workflow
