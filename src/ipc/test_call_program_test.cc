// corvane-test-call as the tests use it: one call as another account, its answer or its error
// line, and its exit codes.
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "ipc/server_test_util.h"
#include "testing/built_program.h"

namespace corvane::ipc {
namespace {

constexpr std::string_view kUser = "S-1-22-1-1000";
constexpr std::string_view kGroup = "S-1-22-2-1000";

// Answers with the payload it was sent as data (the client sends only valid JSON).
Response EchoPayload(const base::Context&, Request request) {
  auto data = base::json::Parse(request.payload.view());
  return Response{.ok = true, .code = "", .message = "", .data = std::move(data).value()};
}

TEST(TestCallProgramTest, Calls) {
  testing::TestServer server(EchoPayload);
  struct Case {
    std::string payload;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {R"({"a": [1, "b"]})", corvane::testing::kTestCallAnswered,
       R"({"ok":true,"data":{"a":[1,"b"]}})"
       "\n"},
      // No input: the payload is null.
      {"", corvane::testing::kTestCallAnswered, "{\"ok\":true}\n"},
      // Refused by the client before it connects.
      {"{", corvane::testing::kTestCallOtherError,
       "error: malformed JSON at line 1, column 2: unexpected end of JSON input\n"},
      {std::string(MaxMessage, ' '), corvane::testing::kTestCallRequestTooLarge,
       "error: request too large\n"},
  };
  for (const Case& c : cases) {
    auto call = server.CallAs(kUser, kGroup, {}, "echo", c.payload);
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->exit_code, c.exit_code) << c.payload.substr(0, 20);
    EXPECT_EQ(call->output, c.output) << c.payload.substr(0, 20);
    EXPECT_EQ(call->answer.has_value(), c.exit_code == corvane::testing::kTestCallAnswered);
  }
}

TEST(TestCallProgramTest, NoAgentAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const std::string program = corvane::testing::BuiltProgram(CORVANE_TEST_CALL_PROGRAM);
  const Case cases[] = {
      {{program, "--endpoint", "/nonexistent/agent.sock", "--command", "status"},
       corvane::testing::kTestCallUnavailable},
      {{program, "--endpoint", "/nonexistent/agent.sock"}, corvane::testing::kTestCallUsage},
      {{program, "--endpoint"}, corvane::testing::kTestCallUsage},
      {{program, "--unknown", "x"}, corvane::testing::kTestCallUsage},
      {{program, "--help"}, corvane::testing::kTestCallAnswered},
  };
  for (const Case& c : cases) {
    auto ran = platform::testing::RunProgramAs(kUser, kGroup, {}, c.args);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->exit_code, c.exit_code) << c.args.back();
  }
}

// A server this client does not accept (it expects another executable) gets no request.
TEST(TestCallProgramTest, ServerCheckFails) {
  testing::TestServer server(testing::EchoCommand);
  auto ran = platform::testing::RunProgramAs(
      kUser, kGroup, {},
      {corvane::testing::BuiltProgram(CORVANE_TEST_CALL_PROGRAM), "--endpoint", server.endpoint(),
       "--command", "status", "--expected-executable", "/opt/corvane/corvane"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->exit_code, corvane::testing::kTestCallUnavailable);
  EXPECT_EQ(ran->output, "error: local agent unavailable or identity verification failed\n");
}

}  // namespace
}  // namespace corvane::ipc
