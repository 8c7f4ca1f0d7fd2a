#include "agent/delivery/report_lines.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace corvane::agent {
namespace {

using Lines = std::vector<std::string>;
using workflow::Value;

const std::string kThumb = "0123456789abcdef0123456789abcdef01234567";

workflow::StepResult Step(std::string id, std::string action, std::string_view outputs = "{}") {
  workflow::StepResult s;
  s.id = std::move(id);
  s.action = std::move(action);
  s.action_version = 1;
  s.status = "succeeded";
  s.attempts = 1;
  s.started_at = base::Time::Date(2026, 3, 1, 12, 0, 0);
  s.completed_at = base::Time::Date(2026, 3, 1, 12, 0, 1, 250'000'000);
  auto v = base::json::Parse(outputs);
  EXPECT_TRUE(v.has_value()) << outputs;
  if (v) s.outputs = v->object();
  return s;
}

workflow::Result SampleRun() {
  workflow::Result r;
  r.workflow_id = "wf";
  r.version = 3;
  r.status = "succeeded";
  r.started_at = base::Time::Date(2026, 3, 1, 12, 0, 0);
  r.ended_at = base::Time::Date(2026, 3, 1, 12, 0, 2, 500'000'000);
  return r;
}

TEST(ReportLineTest, HeaderAndSteps) {
  workflow::Result run = SampleRun();
  run.steps = {Step("copy", "file.copy", R"({"source": "/a", "destination": "/b", "bytes": 5})")};
  run.steps[0].name = "Copy it";
  run.steps[0].error = "retried once";
  EXPECT_EQ(workflowReportLines(run),
            (Lines{"Workflow wf v3: succeeded; dry_run=false; started_at=2026-03-01T12:00:00Z; "
                   "ended_at=2026-03-01T12:00:02.5Z; duration_ms=2500",
                   "Workflow step copy (file.copy v1): succeeded; attempts=1; "
                   "started_at=2026-03-01T12:00:00Z; completed_at=2026-03-01T12:00:01.25Z; "
                   "duration_ms=1250; name=Copy it; error=retried once\n  Outputs: "
                   "{\"destination\":\"/b\",\"source\":\"/a\"}"}));
}

TEST(ReportLineTest, NeverStartedRunAndBackwardsStep) {
  workflow::Result run;
  run.workflow_id = "wf";
  run.status = "failed";
  run.dry_run = true;
  workflow::StepResult step = Step("s", "custom.kind", R"({"path": "/x"})");
  std::swap(step.started_at, step.completed_at);
  run.steps = {step};
  Lines lines = workflowReportLines(run);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Workflow wf v0: failed; dry_run=true; started_at=unknown; ended_at=unknown; "
            "duration_ms=0");
  EXPECT_EQ(lines[1],
            "Workflow step s (custom.kind v1): succeeded; attempts=1; "
            "started_at=2026-03-01T12:00:01.25Z; completed_at=2026-03-01T12:00:00Z; duration_ms=0");
}

TEST(ReportLineTest, PublicValues) {
  std::vector<Value> sans;
  for (int i = 0; i < 150; ++i) sans.push_back(Value::Text("n" + std::to_string(i)));
  struct Case {
    std::string name;
    std::string key;
    Value value;
    std::string want;  // the value as JSON
  };
  const std::vector<Case> cases = {
      {"40-digit thumbprint", "thumbprint", Value::Text(kThumb), "\"" + kThumb + "\""},
      {"41-digit thumbprint", "thumbprint", Value::Text(kThumb + "0"), "\"[redacted]\""},
      {"letter past F", "thumbprint", Value::Text("G" + kThumb.substr(1)), "\"[redacted]\""},
      {"sha256 digest", "sha256", Value::Text(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\""},
      {"short text", "subject", Value::Text("CN=a"), "\"CN=a\""},
      {"number", "port", Value::Number(443), "443"},
      {"integer", "exitCode", Value::Integer(3), "3"},
      {"boolean", "ready", Value::Bool(true), "true"},
      {"null", "x", Value(), "null"},
      {"time", "notAfter", Value::Time(base::Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000)),
       "\"2026-01-02T03:04:05.5Z\""},
      {"remote target keeps three texts", "remote_target",
       Value::Object({{"driver", Value::Text("f5")}, {"host", Value::Text("lb")},
                      {"object", Value::Text("cert")}, {"password", Value::Text("x")},
                      {"port", Value::Number(443)}}),
       R"({"driver":"f5","host":"lb","object":"cert"})"},
      {"other maps", "details", Value::Object({{"a", Value::Text("b")}}), "\"[omitted]\""},
      {"mixed list", "files", Value::List({Value::Text("a"), Value::Object({}), Value::Number(1)}),
       R"(["a","[omitted]",1])"},
  };
  for (const Case& c : cases) {
    workflow::Map m{{"v", publicReportValue(c.key, c.value)}};
    EXPECT_EQ(base::json::Write(base::json::Value::MakeObject(workflow::ToJSON(m))),
              "{\"v\":" + c.want + "}")
        << c.name;
  }
  Value list = publicReportValue("sans", Value::List(sans));
  ASSERT_EQ(list.items().size(), 100u);
  EXPECT_EQ(list.items().back().text(), "n99");
  Value texts = publicReportValue("sans", Value::Texts(std::vector<std::string>(150, "x")));
  EXPECT_EQ(texts.texts().size(), 100u);
}

TEST(ReportLineTest, OnlyAllowedOutputsAreShown) {
  workflow::Result run = SampleRun();
  run.steps = {
      Step("inspect", "certificate.inspect_endpoint",
           R"({"host": "a.example", "port": 443.0, "thumbprint": ")" + kThumb + "0" +
               R"(", "raw": "x", "sans": [)" + [] {
                 std::string s;
                 for (int i = 0; i < 150; ++i) s += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
                 return s;
               }() + "]}"),
      Step("deploy", "remote.deploy",
           R"({"remote_target": {"driver": "f5", "host": "lb", "object": "c", "user": "admin"}, "other": {"a": 1}})"),
      Step("custom", "custom.kind", R"({"path": "/x"})"),
  };
  Lines lines = workflowReportLines(run);
  ASSERT_EQ(lines.size(), 4u);
  const std::string& inspect = lines[1];
  EXPECT_NE(inspect.find("\n  Outputs: {\"host\":\"a.example\",\"port\":443,\"sans\":[\"n0\","),
            std::string::npos)
      << inspect;
  EXPECT_NE(inspect.find("\"n99\"],\"thumbprint\":\"[redacted]\"}"), std::string::npos) << inspect;
  EXPECT_EQ(inspect.find("n100"), std::string::npos);
  EXPECT_EQ(inspect.find("raw"), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with(
      "\n  Outputs: {\"remote_target\":{\"driver\":\"f5\",\"host\":\"lb\",\"object\":\"c\"}}"))
      << lines[2];
  EXPECT_EQ(lines[3].find("Outputs"), std::string::npos);
}

TEST(ReportLineTest, SecretsInFreeTextAreScrubbed) {
  workflow::Result run = SampleRun();
  run.steps = {Step("s", "process.execute")};
  run.steps[0].error =
      "failed: -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
      "-----END PRIVATE KEY----- done";
  run.steps[0].rollback = "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  Lines lines = workflowReportLines(run);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("error=failed: [redacted] done"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("MIIEvQ"), std::string::npos);
  EXPECT_EQ(lines[1].find("abcdefghijklmnop"), std::string::npos);
}

TEST(ReportLineTest, TheBudgetEndsTheList) {
  workflow::Result run = SampleRun();
  for (int i = 0; i < 400; ++i) {
    run.steps.push_back(Step("s" + std::to_string(i), "file.copy",
                             R"({"source": "/)" + std::string(100, 'a') + R"(", "destination": "/b"})"));
  }
  Lines lines = workflowReportLines(run);
  ASSERT_GT(lines.size(), 2u);
  ASSERT_LT(lines.size(), 402u);
  EXPECT_EQ(lines.back(), "Additional workflow details omitted (report size limit).");
  size_t size = lines[0].size();
  for (size_t i = 1; i + 1 < lines.size(); ++i) size += lines[i].size() + 1;
  EXPECT_LE(size, kWorkflowReportBudget);
  EXPECT_GT(size + lines[1].size() + 1, kWorkflowReportBudget);

  // A header alone never ends in the omission line, however long.
  workflow::Result long_header = SampleRun();
  for (int i = 0; i < 6000; ++i) long_header.workflow_id += "word ";
  Lines header = workflowReportLines(long_header);
  ASSERT_EQ(header.size(), 1u);
  EXPECT_TRUE(header[0].starts_with("Workflow wfword word")) << header[0].substr(0, 80);
  EXPECT_TRUE(header[0].ends_with("\u2026"));
}

TEST(ReportLineTest, TimesAndDurations) {
  EXPECT_EQ(reportTime(base::Time()), "unknown");
  EXPECT_EQ(reportTime(base::Time::Date(2025, 3, 1, 12, 0, 0, 250'000'000)),
            "2025-03-01T12:00:00.25Z");
  const base::Time t = base::Time::Date(2025, 3, 1, 12, 0, 0);
  EXPECT_EQ(reportDuration(t, t.Add(base::kMillisecond * 1500 + base::kMicrosecond * 999)), 1500);
  EXPECT_EQ(reportDuration(t, t.Add(-base::kSecond)), 0);
  EXPECT_EQ(reportDuration(base::Time(), t), 0);
  EXPECT_EQ(workflowPublicFields("file.copy"), (std::vector<std::string>{"source", "destination"}));
  EXPECT_TRUE(workflowPublicFields("custom.kind").empty());
}

}  // namespace
}  // namespace corvane::agent
