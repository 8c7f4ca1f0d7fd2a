/*
 * Tests the command table and the dispatcher in process, with no socket, no role check and no
 * caller on the context. The table tests hold the built and not-built rows against the role table
 * and against lookup by exact name. The fixture tests pass a command through Send to Handle and
 * judge the answer's code and message, taking the expected payload behaviour from the row's own
 * rule. The last tests use the agent's shared state directly: they hold `work` and `mu` to show
 * the order of checks, and install a hook that must be in place before the first command is sent.
 */
#include "agent/commands/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "agent/jobs/jobs.h"
#include "config/challenge.h"

namespace corvane::agent {
namespace {

using testing::CommandFixture;

// The decoder's exact text for an empty payload. Tests compare it whole, so a change of wording
// there has to be made here too.
constexpr std::string_view kEmptyInput = "malformed JSON: the input is empty";

// Returns pointers to the table's own rows, not copies, because a test below compares these
// addresses with the result of findCommand. That is why the loops bind by reference.
std::vector<const Command*> AllRows() {
  std::vector<const Command*> rows;
  for (const Command& c : builtCommands()) rows.push_back(&c);
  for (const Command& c : notBuiltCommands()) rows.push_back(&c);
  return rows;
}

TEST(CommandTableTest, SameNamesAsTheRoleTable) {
  // The set finds duplicates and also sorts the names, so the comparison with CommandNames below
  // holds only if that list is sorted and free of duplicates as well.
  std::set<std::string> names;
  for (const Command* row : AllRows()) {
    EXPECT_TRUE(names.insert(std::string(row->name)).second) << "twice: " << row->name;
    EXPECT_EQ(findCommand(row->name), row) << row->name;
  }
  const std::vector<std::string> roles = ipc::CommandNames();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), roles);
  // A fixed count catches a command dropped from both tables at once, which the comparison above
  // would miss. Adding a command to both means raising this number.
  EXPECT_EQ(names.size(), 51u);
}

TEST(CommandTableTest, NamesAreExact) {
  // These inputs rule out folding of case, trimming of spaces or newlines, matching by prefix
  // ("config") and patterns ("acme.*").
  for (const char* name : {"Status", "STATUS", "session.Info", "config.get ", " status", "status\n",
                           "", "nope", "config", "acme.*"}) {
    EXPECT_EQ(findCommand(name), nullptr) << name;
  }
}

class DispatchTest : public CommandFixture {};

TEST_F(DispatchTest, EveryRoleTableNameReachesItsRow) {
  // activity.watch would otherwise wait its whole time for a change.
  agent_->localCommands.activityWatchLimit = std::chrono::milliseconds(1);
  for (const std::string& name : ipc::CommandNames()) {
    // `null` passes the dispatcher's decoding under both the strict and the empty-or-null rule, so
    // the request gets as far as the row's handler. A refusal from there is fine as long as it
    // carries a message.
    const ipc::Response answer = Send(name, "null");
    EXPECT_NE(answer.code, "unsupported") << name;
    if (!answer.ok) {
      EXPECT_FALSE(answer.message.empty()) << name;
    }
  }
}

TEST_F(DispatchTest, UnknownNamesAreUnsupported) {
  for (const char* name : {"Status", "CONFIG.GET", "Session.info", "nope", ""}) {
    const ipc::Response answer = Send(name, "{}");
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.code, "unsupported") << name;
    EXPECT_EQ(answer.message, "unsupported local command") << name;
    EXPECT_FALSE(answer.data.has_value()) << name;
  }
}

// Whether the answer is the refusal of a payload that did not decode.
bool Undecodable(const ipc::Response& answer) {
  // The code alone cannot tell, because handlers answer "invalid" for their own reasons too:
  // schedule.run with `null` decodes and is then refused with the setup error. The decoder's
  // message prefixes make the difference.
  return answer.code == "invalid" &&
         (answer.message.starts_with("malformed JSON") ||
          answer.message.starts_with("invalid JSON") || answer.message.starts_with("JSON exceeds"));
}

TEST_F(DispatchTest, PayloadRules) {
  for (const Command* row : AllRows()) {
    const std::string name(row->name);
    const ipc::Response empty = Send(name, "");
    // Even for a command that knows `id`, the key `unexpected` must make strict decoding fail.
    const ipc::Response extra = Send(name, R"({"id":"web","unexpected":1})");
    switch (row->payload) {
      case PayloadRule::kStrict:
        EXPECT_EQ(empty.code, "invalid") << name;
        EXPECT_EQ(empty.message, kEmptyInput) << name;
        EXPECT_TRUE(Undecodable(extra)) << name;
        break;
      case PayloadRule::kEmptyOrNull:
        EXPECT_FALSE(Undecodable(empty)) << name;
        EXPECT_FALSE(Undecodable(Send(name, "null"))) << name;
        // A byte order mark before {} is neither empty nor `null`, so it goes through the strict
        // decoder, which has to accept the mark.
        EXPECT_FALSE(Undecodable(Send(name, "\xEF\xBB\xBF{}"))) << name;
        EXPECT_TRUE(Undecodable(extra)) << name;
        EXPECT_TRUE(Undecodable(Send(name, "[]"))) << name;
        break;
      case PayloadRule::kNotRead:
        EXPECT_FALSE(Undecodable(empty)) << name;
        EXPECT_FALSE(Undecodable(Send(name, "{not json"))) << name;
        break;
      // Nothing is asserted, since the operation behind the command does the decoding and chooses
      // its own messages.
      case PayloadRule::kByHandler:
        break;
    }
  }
}

TEST_F(DispatchTest, DecodingErrors) {
  // Some rows get past decoding on purpose: job.get with `null` has zero fields and then finds no
  // job. The oversized row is 15 bytes of valid JSON followed by 1,048,576 spaces; trailing spaces
  // are legal, so size is the one ground for refusing it.
  struct Case {
    const char* command;
    std::string payload;
    const char* code;
    std::string message;  // empty: any
  } cases[] = {
      {"job.get", "", "invalid", std::string(kEmptyInput)},
      {"schedule.run", "", "invalid", std::string(kEmptyInput)},
      {"job.get", "null", "not-found", "job unavailable"},
      {"workflow.preflight", "null", "unavailable",
       "workflow.preflight is not available in this agent build yet"},
      // Decoded, then refused by the schedule: this agent holds no platform credential.
      {"schedule.run", "null", "invalid", std::string(errSetupRequired.message())},
      {"schedule.run", "\xEF\xBB\xBF{\"task\":\"scan\"}", "invalid",
       std::string(errSetupRequired.message())},
      {"schedule.run", R"({"task":"scan","Task":"scan"})", "invalid", ""},
      {"schedule.run", R"({"task":"scan"} {})", "invalid", ""},
      {"schedule.run", R"({"task":1})", "invalid", ""},
      {"schedule.run", R"({"task":"scan"})" + std::string(1 << 20, ' '), "invalid",
       "JSON exceeds size limit"},
      {"logs.get", R"({"limit":1.5})", "invalid", ""},
      {"activity.watch", R"({"since":-1})", "invalid", ""},
      {"dns.resolve", R"({"id":"d","domain":"a.example","api_base":"","value":"","target":""})",
       "invalid", "enter the delegation secret"},
      {"workflow.validate", R"({"id":"wf","bogus":true})", "invalid", ""},
      {"acme.check-ari", "", "invalid", ""},
      {"acme.check-ari", R"({"id":"nope"})", "not-found", "select a configured certificate"},
  };
  for (const Case& c : cases) {
    const ipc::Response answer = Send(c.command, c.payload);
    // The payload is cut to 40 characters so that a failure does not print the row of more than a
    // million bytes.
    EXPECT_FALSE(answer.ok) << c.command << " " << c.payload.substr(0, 40);
    EXPECT_EQ(answer.code, c.code) << c.command << " " << c.payload.substr(0, 40);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message, c.message) << c.command;
    }
  }
}

TEST_F(DispatchTest, ConfigGetAnswersTheWholeConfiguration) {
  // The payload is not JSON at all, which shows that config.get does not read it.
  const ipc::Response answer = Send("config.get", "anything");
  ASSERT_TRUE(answer.ok) << answer.message;
  ASSERT_TRUE(answer.data.has_value());
  EXPECT_EQ(*answer.data, base::json::ToValue(agent_->Config()));
}

TEST_F(DispatchTest, ConfigValidate) {
  config::Config live = agent_->Config();
  const ipc::Response same = Send("config.validate", ConfigText());
  ASSERT_TRUE(same.ok) << same.message;
  EXPECT_EQ(*same.data, base::json::Value::String("Configuration is valid"));

  config::Config broken = live;
  broken.certificates[0].account_id = "missing";
  EXPECT_EQ(Send("config.validate", config::EncodeIndented(broken)).code, "invalid");

  config::Config challenged = live;
  challenged.certificates[0].challenge.emplace();
  challenged.certificates[0].challenge->type = "http-01";
  const ipc::Response refused = Send("config.validate", config::EncodeIndented(challenged));
  EXPECT_EQ(refused.code, "invalid");
  EXPECT_EQ(refused.message, config::kErrChallengeUnsupported.message());

  // Workflows go through the workflow engine (here the build's shape check).
  config::Config with_workflow = live;
  with_workflow.workflows.push_back(config::fixtures::MinimalWorkflow("wf"));
  EXPECT_TRUE(Send("config.validate", config::EncodeIndented(with_workflow)).ok);

  // `null` decodes to a configuration of zero fields, which validation must then refuse.
  EXPECT_EQ(Send("config.validate", "null").code, "invalid");
  // Validation must leave the live configuration as it was, including after the candidate that
  // passed.
  EXPECT_EQ(ConfigText(), config::EncodeIndented(live));
}

TEST_F(DispatchTest, ConfigApplyChecksBeforeTheLocks) {
  config::Config broken = agent_->Config();
  broken.api_base = "not a url";
  {
    // With `work` held, a broken candidate still answers "invalid" and a sound one "busy", so
    // validation comes before the attempt on `work`.
    const std::lock_guard pass(agent_->work);
    EXPECT_EQ(Send("config.apply", config::EncodeIndented(broken)).code, "invalid");
    const ipc::Response busy = Send("config.apply", ConfigText());
    EXPECT_EQ(busy.code, "busy");
    EXPECT_EQ(busy.message, kBusyConfigText);
    // Reading goes on while the pass runs.
    EXPECT_TRUE(Send("config.get").ok);
    EXPECT_TRUE(Send("status").ok);
  }
  {
    // `mu` is only waited for once `work` is had.
    const std::lock_guard held(agent_->mu);
    // The empty payload is refused before `mu` is reached; if the handler took `mu` first, this
    // call would hang instead of failing.
    EXPECT_EQ(Send("config.apply", "").code, "invalid");
  }
  EXPECT_TRUE(Send("config.apply", ConfigText()).ok);
  // Both locks were given back.
  EXPECT_TRUE(agent_->work.try_lock());
  agent_->work.unlock();
  EXPECT_TRUE(agent_->mu.try_lock());
  agent_->mu.unlock();
}

TEST_F(DispatchTest, PayloadIsWipedBeforeTheAnswer) {
  std::vector<std::string> seen;
  // The hook copies the bytes it is shown, so they can be examined after the command has returned.
  agent_->localCommands.payloadWiped = [&](std::string_view wiped) { seen.emplace_back(wiped); };
  const std::string secret = R"({"kind":"workflow","id":"wf","value":"hunter2-secret"})";
  const std::string resolve =
      R"({"id":"d","domain":"a.example","api_base":"","value":"token-value","target":""})";
  Send("secret.set", secret);
  Send("dns.resolve", resolve);
  Send("config.apply", "{broken");
  Send("no.such.command", secret);
  // One wipe per command, including the one whose payload does not decode and the one with an
  // unknown name.
  ASSERT_EQ(seen.size(), 4u);
  for (const std::string& wiped : seen) {
    // npos means that no byte other than zero was found. An empty string would pass as well, so
    // the sizes are checked below to prove that whole payloads were seen.
    EXPECT_EQ(wiped.find_first_not_of('\0'), std::string::npos);
  }
  EXPECT_EQ(seen[0].size(), secret.size());
  EXPECT_EQ(seen[1].size(), resolve.size());
}

}  // namespace
}  // namespace corvane::agent
