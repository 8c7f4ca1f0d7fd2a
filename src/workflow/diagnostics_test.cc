/*
 * Checks the output tail buffer, the failure record, the collection of sensitive inputs and the
 * redaction of stored results. Inputs are built in memory and no program is started. Expected
 * texts are compared exactly, so the order of collected values and the number of bytes dropped are
 * part of what is tested.
 */
#include "workflow/diagnostics.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "workflow/engine.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

// The letters repeat every 26 bytes, so a tail cut at a slightly wrong offset compares unequal.
// The expected tail in the first test starts at offset 3616, which is 2 past a multiple of 26,
// hence at 'c'.
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(TailBufferTest, KeepsTheLastBytes) {
  const std::string data = Pattern(20000);
  tailBuffer one;
  EXPECT_EQ(one.Write(data), 20000u);
  EXPECT_EQ(one.String(), data.substr(20000 - 16384));
  EXPECT_TRUE(one.Truncated());

  tailBuffer many;
  // Splitting the data into 61 writes, the last of 20 bytes, must give the same tail as one large
  // write. The buffer first overflows on the 50th write, when 16650 bytes exceed the limit by 266.
  for (size_t i = 0; i < data.size(); i += 333) many.Write(std::string_view(data).substr(i, 333));
  EXPECT_EQ(many.String(), one.String());
  EXPECT_TRUE(many.Truncated());

  // 16000 and 384 add up to exactly 16384, so this pins the boundary: a full buffer is not yet a
  // truncated one.
  tailBuffer exact;
  exact.Write(data.substr(0, 16000));
  exact.Write(data.substr(0, 384));
  EXPECT_EQ(exact.String().size(), 16384u);
  EXPECT_FALSE(exact.Truncated());
}

TEST(TailBufferTest, CutCharacterShowsOneReplacement) {
  tailBuffer b(4);
  // The literal is split because a hex escape takes every hex digit after it, and 'a' and 'b' are
  // hex digits.
  b.Write("x\xe2\x82\xac" "ab");  // "x€ab": the cut keeps the euro sign's last two bytes
  EXPECT_EQ(b.String(), "\xef\xbf\xbd" "ab");
  tailBuffer invalid(16);
  // Three bad bytes in a row collapse into one replacement, while the valid U+FFFD after 'b' is
  // copied unchanged.
  invalid.Write("a\xff\xfe\xfd" "b\xef\xbf\xbd");
  EXPECT_EQ(invalid.String(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

config::WorkflowStep StepOf(std::string id, std::string action) {
  config::WorkflowStep s;
  s.id = std::move(id);
  s.action = std::move(action);
  return s;
}

TEST(StepFailureTest, FromErrorsAndOutputs) {
  config::WorkflowStep step = StepOf("run", "process.execute");
  std::vector<std::string_view> none;
  struct Case {
    Map outputs;
    std::optional<int64_t> exit;
  };
  // Only an integer value supplies the exit code. The text "3" and the floating-point 3 both leave
  // it unset, without any conversion.
  for (const Case& c : {Case{Map{{"exitCode", Value::Integer(3)}}, 3},
                        Case{Map{{"exitCode", Value::Text("3")}}, std::nullopt},
                        Case{Map{{"exitCode", Value::Number(3)}}, std::nullopt}}) {
    StepFailure f = stepFailure(base::Error("plain"), &c.outputs, none, step);
    EXPECT_EQ(f.exit_code, c.exit);
    EXPECT_EQ(f.stdout_tail, "");
    EXPECT_FALSE(f.redacted || f.stdout_truncated || f.stderr_truncated);
  }
  StepFailure bare = stepFailure(base::Error("plain"), nullptr, none, step);
  EXPECT_EQ(bare.step_id, "run");
  EXPECT_EQ(bare.action, "process.execute");
}

TEST(StepFailureTest, SecretsLeaveTheTails) {
  config::WorkflowStep step = StepOf("run", "process.execute");
  const std::string secret = "correct-horse";
  const std::string b64 = base::EncodeBase64(
      std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
      base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  std::vector<std::string_view> secrets{secret};
  // The outputs say 9 and the error says 2, so the result shows which source takes precedence.
  Map exit_outputs{{"exitCode", Value::Integer(9)}};

  base::Error err = MakeOutputError(OutputError{.message = "process exited with code 2",
                                                .exit_code = 2,
                                                .stdout_tail = "got " + secret + " and " + b64,
                                                .stderr_tail = "clean"});
  // Wrapping puts the payload one level down, so the test also proves that it is found through the
  // chain.
  base::Error wrapped = err.Wrap("step run");
  StepFailure f = stepFailure(wrapped, &exit_outputs, secrets, step);
  EXPECT_EQ(f.exit_code, 2);
  EXPECT_EQ(f.stdout_tail, "got [redacted] and [redacted]");
  EXPECT_EQ(f.stderr_tail, "clean");
  EXPECT_TRUE(f.redacted);

  // A truncated tail loses its first L - 1 bytes (L: the most bytes an occurrence of the longest
  // form, here the 26 hex digits, can take with each character written in 14 bytes, as long as a
  // surrogate pair escaped twice).
  const size_t l = 26 * 14;
  // Here l is 364, so 363 bytes are dropped. The 400-byte tail keeps its last 37 bytes; the
  // 362-byte tail is shorter than the cut and becomes empty.
  StepFailure cut = stepFailure(
      MakeOutputError(OutputError{.message = "m",
                                  .stdout_tail = Pattern(400),
                                  .stderr_tail = Pattern(l - 2),
                                  .stdout_truncated = true,
                                  .stderr_truncated = true}),
      nullptr, secrets, step);
  EXPECT_EQ(cut.stdout_tail, Pattern(400).substr(l - 1));
  EXPECT_EQ(cut.stderr_tail, "");
  EXPECT_TRUE(cut.redacted);
  EXPECT_TRUE(cut.stdout_truncated);

  // With no secrets there is nothing whose end could have been left behind, so even a truncated
  // tail is kept whole and the record is not marked as redacted.
  StepFailure nothing_known = stepFailure(
      MakeOutputError(OutputError{.message = "m", .stdout_tail = "abc", .stdout_truncated = true}),
      nullptr, std::vector<std::string_view>{}, step);
  EXPECT_EQ(nothing_known.stdout_tail, "abc");
  EXPECT_FALSE(nothing_known.redacted);
}

// Covers both ways an input becomes sensitive: environment is declared so by its kind, while
// api_token and password qualify by name. The note input is neither and must not appear.
TEST(StepFailureTest, SensitiveInputValues) {
  auto registry = std::make_shared<Registry>();
  auto process = testing::TestKind("process.execute", {testing::F("environment", "object", true),
                                                       testing::F("note")});
  ASSERT_TRUE(registry->Register(process));
  config::Workflow w = testing::WorkflowFrom(
      R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[)"
      R"({"id":"a","action":"process.execute","action_version":1,"with":{"api_token":"abc",)"
      R"("environment":{"A":"first-value","B":"${secrets.x}","C":["listed-value"]},)"
      R"("note":"not-collected"}},)"
      R"({"id":"b","action":"unknown.kind","action_version":1,"with":{"password":"stored-pw"}}]})");
  std::map<std::string, Map> resolved{
      {"a", Map{{"api_token", Value::Text("resolved-token")},
                {"environment", Value::Object({{"A", Value::Text("first-value")},
                                               {"B", Value::Text("from-secret")}})}}}};
  // Step a uses its recorded inputs, so "listed-value", present only in the stored ones, is
  // absent. Step b has no record and falls back to its stored password, although its kind is not
  // registered.
  EXPECT_EQ(sensitiveInputValues(registry.get(), resolved, w),
            (std::vector<std::string>{"resolved-token", "first-value", "from-secret", "stored-pw"}));
  // From the stored inputs, "abc" is dropped for having 3 bytes and "${secrets.x}" for being a
  // reference; the nested list is still searched.
  EXPECT_EQ(sensitiveInputValues(registry.get(), {}, w),
            (std::vector<std::string>{"first-value", "listed-value", "stored-pw"}));
}

TEST(RedactProcessOutputsTest, Idempotent) {
  Result r;
  r.steps.resize(2);
  r.steps[0].id = "p";
  r.steps[0].action = "process.execute";
  r.steps[0].outputs.Set("stdout", base::json::Value::String("ok"));
  r.steps[0].outputs.Set("exitCode", base::json::Value::Int(0));
  r.steps[1].id = "q";
  r.steps[1].action = "file.copy";
  r.steps[1].outputs.Set("stdout", base::json::Value::String("kept"));
  r.outputs.Set("p.stdout", base::json::Value::String("ok"));
  r.outputs.Set("q.stdout", base::json::Value::String("kept"));
  // Only the process step p changes, both in its own outputs and under "p.stdout" in the run's.
  // The exit code and the file.copy step's stdout stay.
  EXPECT_TRUE(RedactProcessOutputs(&r));
  EXPECT_EQ(base::json::Marshal(r.steps[0].outputs), R"({"stdout":"[redacted]","exitCode":0})");
  EXPECT_EQ(base::json::Marshal(r.outputs), R"({"p.stdout":"[redacted]","q.stdout":"kept"})");
  // A second pass finds the text already replaced and must report no change.
  EXPECT_FALSE(RedactProcessOutputs(&r));
  EXPECT_FALSE(RedactProcessOutputs(nullptr));
}

}  // namespace
}  // namespace corvane::workflow
