// The client in-process: whole command lines through runWith with string streams and a recording
// stand-in for the service pipe, and the table, parser and rendering below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/build_settings.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "cmd/corvane/assignments.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/options.h"
#include "cmd/corvane/pipe.h"
#include "cmd/corvane/render.h"
#include "cmd/corvane/table.h"
#include "cmd/corvane/test_input.h"
#include "cmd/corvane/workflow_create.h"
#include "ipc/call.h"

namespace corvane::cli {
namespace {

using base::json::Value;
using testing::TextInput;

// Expected on standard error, with exit code 2, when the words match no command. Outputs are
// compared whole, so the closing newline is part of the text.
constexpr std::string_view kUnknown = "unknown command or arguments; use help\n";
// Stands at the front of an expected call when the case gives no --endpoint of its own.
constexpr std::string_view kDefaultPipe = ipc::kDefaultEndpoint;
// An answer that stands for a failed call.
constexpr std::string_view kNoAnswer = "no answer";

// The pipe calls of one run, as "<endpoint> <command> <payload>" each.
struct Recorder {
  // In the order the calls were made. A call is added before its answer is worked out, so a call
  // that fails is listed too.
  std::vector<std::string> calls;
  // Data that is a plain string is printed as it stands, so "done" and a newline on standard
  // output shows that a command got through to the pipe and its answer came back.
  std::string answer = R"({"ok":true,"data":"done"})";

  // Works in two stages, as the client does: the outer function receives the endpoint, the inner
  // one carries a single command. Both hold a pointer to this Recorder, so it must stay alive and
  // in place until the run is over; RunClient keeps it as a local for that long.
  Connector connector() {
    return [this](std::string_view endpoint) -> CallFunction {
      // The endpoint is copied into a string owned by the inner function, because the view is only
      // known to be good during the outer call, while the inner function may run later.
      return [this, endpoint = std::string(endpoint)](
                 const base::Context&, std::string_view command,
                 const base::SecretBuffer& payload) -> base::Result<ipc::Response> {
        // The blanks are added even when the payload is empty, so a bare status on endpoint E is
        // recorded as "E status " with a blank at its end. The expected calls in the tests carry
        // that blank too.
        calls.push_back(endpoint + " " + std::string(command) + " " + std::string(payload.view()));
        // Compared before decoding, because the marker is not JSON. It has to fail with the
        // transport's error, which the client turns into exit code 3, and not with a decoding
        // error.
        if (answer == kNoAnswer) return base::Fail(ipc::kErrLocalAgentUnavailable);
        ipc::Response response;
        // A mistake in the JSON of a test case comes back as a failed call, so it shows up as an
        // unexpected exit code or error text and not as a crash.
        if (auto ok = base::json::DecodeLenient(answer, response); !ok) {
          return base::Fail(ok.error());
        }
        return response;
      };
    };
  }
};

// What a single run left behind. RunClient fills it by position, so the order of the fields must
// match the order of the values in its return statement.
struct CliOutcome {
  int code;
  std::string out, err;
  std::vector<std::string> calls;
  bool read_input;
};

// Runs one command line, given without the program's name, on fresh streams and a fresh Recorder,
// so no case sees what an earlier one left. An empty answer means the default one, "done"; a test
// therefore cannot ask for an answer that is really empty, and uses kNoAnswer for a failed call.
CliOutcome RunClient(std::vector<std::string> args, std::string input = "",
                     std::string answer = "") {
  Recorder recorder;
  if (!answer.empty()) recorder.answer = std::move(answer);
  TextInput in(std::move(input));
  std::ostringstream out, err;
  // The streams and the recorder are locals that outlive this call, and their contents are
  // collected only after it returns.
  const int code = runWith(std::move(args), {in, out, err}, recorder.connector());
  return {code, out.str(), err.str(), recorder.calls, in.read()};
}

// Each row runs on its own and states the whole outcome: exit code, both outputs, the pipe call
// and whether input was read. Rows that refuse a command leave the call empty, which also proves
// that nothing was sent. Several local commands are given a wrong word together with a data folder
// that does not exist, and the expected text is still the one about the arguments, so these are
// judged before the folder matters.
TEST(RunTest, CommandLines) {
  const std::string pipe(kDefaultPipe);
  // Runs from n0 to n100. The first row that uses it passes the whole list and exceeds the limit
  // on names alone. The second cuts off everything up to the first comma, which leaves 100 names,
  // and adds one --ip address: 101 together, so the combined limit is what refuses it.
  std::string many_names = "n0.example.org";  // 101 names
  for (int i = 1; i <= 100; ++i) many_names += fmt::format(",n{}.example.org", i);
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    // The words after the program's name. An empty list is a bare "corvane", which prints the
    // usage on standard output and succeeds, while options without a command print it on standard
    // error and exit with 2.
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::string call = "";  // the one pipe call expected; none when empty
    std::string input = "";
    bool reads = false;  // whether standard input is read
  } cases[] = {
      {{}, 0, usage(), ""},
      {{"help", "status"}, 0, usage(), ""},
      {{"--json"}, 2, "", usage()},
      {{"--json", "help"}, 2, "", std::string(kUnknown)},
      // Help counts only as the first word: behind an option it is an unknown command.
      {{"--endpoint", "X", "help"}, 2, "", std::string(kUnknown)},
      {{"--stdin", "--help"}, 2, "", std::string(kUnknown)},
      // Two commands have help of their own, wherever the global options stand; anywhere else a
      // help word is an ordinary word of the command.
      {{"--json", "assignments", "help"}, 0, std::string(kAssignmentsHelp), ""},
      {{"workflows", "create", "--help", "--json"}, 0, std::string(kWorkflowCreateHelp), ""},
      {{"workflows", "create", "help", "--domains", "a.example"},
       2,
       "",
       "unexpected argument \"help\"\n" + std::string(kWorkflowCreateHelp)},
      {{"workflows", "create", "--template", "t", "-h"},
       2,
       "",
       "flag: help requested\n" + std::string(kWorkflowCreateHelp)},
      {{"assignments", "list", "--help"}, 2, "", std::string(kAssignmentsHelp)},
      {{"status", "--help"}, 2, "", "unexpected arguments\n"},
      {{"config", "get", "help"}, 2, "", std::string(kUnknown)},
      {{"enroll", "--help"}, 2, "", "enroll requires --api-base URL\n"},
      {{"version", "--help"}, 0, std::string(build::kAgentVersion) + "\n", ""},
      {{"jobs", "get", "--help"}, 0, "done\n", "", pipe + R"( job.get {"id":"--help"})"},
      {{"status", "--internal-pkcs12-decoder-v1"}, 40, "", ""},
      // A relative endpoint is a socket path in the working folder; the last one given counts.
      {{"--endpoint", "A", "status", "--endpoint", "B"}, 0, "done\n", "", here + "/B status "},
      {{"--endpoint", "run/../agent.sock", "status"},
       0,
       "done\n",
       "",
       here + "/agent.sock status "},
      {{"--endpoint", "/run/x/agent.sock", "status"}, 0, "done\n", "", "/run/x/agent.sock status "},
      {{"--endpoint", "\\\\.\\pipe\\other", "status"},
       0,
       "done\n",
       "",
       "\\\\.\\pipe\\other status "},
      {{"status", "--endpoint"}, 2, "", "--endpoint requires a value\n"},
      {{"status", "--data"}, 2, "", "--data requires a value\n"},
      {{"status", "--data=X"}, 2, "", "unexpected arguments\n"},
      {{"--json", "--stdin"}, 2, "", usage()},
      {{"jobs", "get"}, 2, "", std::string(kUnknown)},
      {{"jobs", "get", "a", "b"}, 2, "", std::string(kUnknown)},
      {{"jobs", "get", "a"}, 0, "done\n", "", pipe + R"( job.get {"id":"a"})"},
      {{"logs", "now"}, 2, "", "unexpected arguments\n"},
      {{"config", "get", "now"}, 2, "", std::string(kUnknown)},
      {{"certificates", "reset", "web"},
       0,
       "done\n",
       "",
       pipe + R"( acme.reset-order {"id":"web"})"},
      {{"certificates", "reset-order", "web"}, 2, "", std::string(kUnknown)},
      {{"acme", "reset", "web"}, 2, "", std::string(kUnknown)},
      {{"private-ca", "accept-rotation", "c<1>"},
       0,
       "done\n",
       "",
       pipe + R"( private-ca.accept-rotation {"certificate_id":"c\u003c1\u003e"})"},
      {{"update", "auto-install"}, 0, "done\n", "", pipe + " update.enable-auto-install "},
      {{"private-ca"}, 2, "", std::string(kUnknown)},
      {{"workflows"}, 2, "", std::string(kUnknown)},
      // Secrets: only the commands that send one read it, and only once their words are right.
      {{"register"}, 2, "", "register requires --api-base URL\n", "", "key", false},
      {{"register", "--api-base", "", "--stdin"},
       2,
       "",
       "register requires --api-base URL\n",
       "",
       "key",
       false},
      {{"enroll", "--api-base", "https://p.test", "extra", "--stdin"},
       2,
       "",
       "enroll requires --api-base URL\n",
       "",
       "tok",
       false},
      {{"register", "--stdin", "--api-base", "https://p.test"},
       0,
       "done\n",
       "",
       pipe + R"( register {"api_base":"https://p.test","credential":"k-1"})",
       "k-1\n",
       true},
      {{"enroll", "-api-base=https://p.test", "--stdin"},
       0,
       "done\n",
       "",
       pipe + R"( enroll {"api_base":"https://p.test","install_token":"t\"1"})",
       "t\"1",
       true},
      {{"enroll", "--api-base", "https://p.test"},
       2,
       "",
       "use --stdin when reading a secret from a pipe\n",
       "",
       "tok",
       false},
      {{"secret", "set", "other", "d1", "--stdin"}, 2, "", std::string(kUnknown), "", "x", false},
      {{"secret", "set", "dns", "--stdin"}, 2, "", std::string(kUnknown), "", "x", false},
      {{"secret", "set", "dns", "d1", "--stdin"},
       0,
       "done\n",
       "",
       pipe + R"( secret.set {"kind":"dns","id":"d1","value":"s3"})",
       " s3 \r\n",
       true},
      {{"secret", "set", "remote", "wf:admin", "--stdin"},
       0,
       "done\n",
       "",
       pipe + R"( secret.set {"kind":"remote","id":"wf:admin","value":"u:p"})",
       "u:p",
       true},
      {{"secret", "set", "dns", "d1", "--stdin"},
       2,
       "",
       "one nonempty secret is required\n",
       "",
       "a\nb\n",
       true},
      // Configuration files.
      {{"config", "apply"}, 2, "", std::string(kUnknown)},
      {{"config", "apply", "--file"}, 2, "", "--file FILE required\n"},
      {{"validate"}, 2, "", "--file FILE required\n"},
      {{"validate", "--file", "a.json", "b"}, 2, "", "--file FILE required\n"},
      {{"config", "apply", "--file", "/nonexistent/config.json"},
       2,
       "",
       "configuration input unavailable\n"},
      // Local commands and the routes of commands this build does not have.
      {{"version", "anything"}, 0, std::string(build::kAgentVersion) + "\n", ""},
      {{"run", "now", "--data", "/nonexistent"}, 2, "", "Unexpected run arguments\n"},
      {{"permissions", "--data", "/nonexistent"}, 2, "", "permissions requires check or restore\n"},
      {{"storage", "--data", "/nonexistent"}, 2, "", "storage requires restore-flat\n"},
      {{"broker", "--parent", "12", "--channel", "X", "--data", "D"},
       2,
       "",
       "broker does not accept --endpoint or --data overrides\n"},
      {{"hooks"}, 2, "", "post-renewal scripts are available on Linux only\n"},
      {{"tui"},
       2,
       "",
       "the terminal interface is available on Linux only; use the Corvane Agent desktop app on "
       "Windows\n"},
      {{"tui", "x"}, 2, "", "tui does not accept arguments\n"},
      {{"lock", "now", "--data", "/nonexistent"},
       2,
       "",
       "usage: corvane lock [--reason TEXT] | corvane lock status | corvane unlock\n"},
      {{"lock", "status", "--reason", "x", "--data", "/nonexistent"},
       2,
       "",
       "usage: corvane lock [--reason TEXT] | corvane lock status | corvane unlock\n"},
      {{"unlock", "x", "--data", "/nonexistent"},
       2,
       "",
       "usage: corvane lock [--reason TEXT] | corvane lock status | corvane unlock\n"},
      {{"broker", "--parent", "12", "--channel", "x"}, 2, "", "invalid broker arguments\n"},
      {{"broker", "--parent", "0", "--channel", "corvane-broker-" + std::string(32, 'a')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "12", "--channel", "corvane-broker-" + std::string(32, 'A')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "12", "--channel", "corvane-broker-" + std::string(31, 'a')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "12", "--channel", "corvane-broker-" + std::string(33, 'a')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "12", "--channel", " corvane-broker-" + std::string(32, 'a')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "4294967296", "--channel", "corvane-broker-" + std::string(32, 'a')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "+12", "--channel", "corvane-broker-" + std::string(32, 'a')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--channel", "corvane-broker-" + std::string(32, 'a')},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "12", "--channel", "corvane-broker-" + std::string(32, 'a'), "x"},
       2,
       "",
       "invalid broker arguments\n"},
      {{"broker", "--parent", "12", "--channel"}, 2, "", "--channel requires a value\n"},
      {{"broker", "--parent", "12", "--channel", "X", "--endpoint", "E"},
       2,
       "",
       "broker does not accept --endpoint or --data overrides\n"},
      {{"private-ca", "trust", "ca1", "--yes"},
       2,
       "",
       "private-ca trust requires the CA id shown by: corvane private-ca list (options: "
       "--fingerprint SHA256, --yes)\n"},
      {{"private-ca", "untrust", "ca1"},
       2,
       "",
       "private-ca untrust requires the CA id shown by: corvane private-ca list (options: "
       "--fingerprint SHA256)\n"},
      {{"workflows", "create", "--template", "t"},
       2,
       "",
       "--template, --certificate-id and --domains are required\n" +
           std::string(kWorkflowCreateHelp)},
      // More names than a certificate may carry is a wrong option, refused before any request,
      // with --json too.
      {{"workflows", "create", "--template", "generic-pem", "--certificate-id", "shop", "--set",
        "directory=/srv/certs", "--domains", many_names},
       2,
       "",
       "at most 100 DNS names are allowed\n" + std::string(kWorkflowCreateHelp)},
      {{"workflows", "create", "--template", "generic-pem", "--certificate-id", "shop", "--set",
        "directory=/srv/certs", "--issuer", "private-ca", "--ca", "Internal", "--ip", "10.0.0.1",
        "--domains", many_names.substr(many_names.find(',') + 1), "--json"},
       2,
       "",
       "at most 100 names and IP addresses are allowed together\n" +
           std::string(kWorkflowCreateHelp)},
      {{"assignments", "nope"}, 2, "", std::string(kAssignmentsHelp)},
  };
  // A failed check does not end the loop, since the checks are of the EXPECT kind; the printed
  // command line tells which row it belongs to.
  for (const Case& c : cases) {
    const std::string line = fmt::format("corvane {}", fmt::join(c.args, " "));
    const CliOutcome got = RunClient(c.args, c.input);
    EXPECT_EQ(got.code, c.code) << line;
    EXPECT_EQ(got.out, c.out) << line;
    EXPECT_EQ(got.err, c.err) << line;
    // The whole list is compared, not just its first entry, so a second call fails the row as
    // surely as a wrong one, and a row without an expected call fails on any call.
    EXPECT_EQ(got.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << line;
    // Guards the order of work for secrets: a row with wrong words must leave the input untouched,
    // so that a secret is not consumed by a command that is going to be refused. For instance,
    // register without --api-base is given "key" and must not read it.
    EXPECT_EQ(got.read_input, c.reads) << line;
  }
}

// Here the commands are mostly plain and the answers vary: how a refusal, a failed call and
// different shapes of data become exit code, text and, with --json, a document. Refusals give 1
// and a call without an answer gives 3, also with --json, where the text still goes to standard
// error.
TEST(RunTest, Answers) {
  // Chosen by the code "forbidden" alone; the answer's own message, "x" in the row below, is not
  // shown. The line a user sees ends at "prompt", whereas the error of callService, checked in
  // PipeTest, goes on with "or with sudo".
  constexpr std::string_view kForbidden =
      "forbidden: this command changes the agent; run it from an elevated (Run as administrator) "
      "prompt\n";
  // Used by two rows. As text it becomes "code: message" on standard error with nothing on
  // standard output; with --json the answer goes to standard output as a document, standard error
  // stays empty, and the exit code is 1 both times.
  const std::string conflict = R"({"ok":false,"code":"conflict","message":"revision 3 is stale"})";
  // Covers the three kinds of entry under "schedule": one with both "last" and "next", where only
  // "next" is replaced by the notice; one without "next", which must not gain a notice; and one
  // with "next" alone.
  const std::string unregistered =
      R"({"ok":true,"data":{"credential_present":false,"schedule":{)"
      R"("local_scan":{"next":"2025-03-02T08:00:00Z","last":"2025-03-01T08:00:00Z"},)"
      R"("managed_checks":{"enabled":false},"renewal_checks":{"next":"2025-03-01T20:00:00Z"}}}})";
  // The same facts under "state", where the times are flat members. The two names beginning with
  // "next_" get the notice, and "last_scan" keeps its time because it tells of something that did
  // happen.
  const std::string unregistered_state =
      R"({"ok":true,"data":{"credential_present":false,"state":{)"
      R"("last_scan":"2025-03-01T08:00:00Z","next_managed_scan":"2025-03-01T09:00:00Z",)"
      R"("next_scan":"2025-03-02T08:00:00Z"}}})";
  // The answer is the raw JSON the service would send, or kNoAnswer. The pipe calls are not
  // compared in this test; CommandLines and the table tests see to those.
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int code;
    std::string out, err;
  } cases[] = {
      {{"config", "get"}, conflict, 1, "", "conflict: revision 3 is stale\n"},
      {{"config", "get", "--json"}, conflict, 1, conflict + "\n", ""},
      {{"unregister"},
       R"({"ok":false,"code":"forbidden","message":"x"})",
       1,
       "",
       std::string(kForbidden)},
      {{"status"},
       std::string(kNoAnswer),
       3,
       "",
       "local agent unavailable or identity verification failed\n"},
      {{"status", "--json"},
       std::string(kNoAnswer),
       3,
       "",
       "local agent unavailable or identity verification failed\n"},
      {{"logs"}, R"({"ok":true,"data":{"os":"windows"}})", 0, "null\n", ""},
      {{"logs", "--json"}, R"({"ok":true,"data":{"os":"windows"}})", 0, "null\n", ""},
      {{"logs"},
       R"({"ok":true,"data":{"state":{"events":[{"type":"a","at":"t"},"x",{"b":1}]}}})",
       0,
       "{\"at\":\"t\",\"type\":\"a\"}\n{\"b\":1}\n",
       ""},
      {{"certificates", "check-ari", "web"},
       R"({"ok":true,"data":{"summary":"window opens soon","window":{"start":"s"}}})",
       0,
       "window opens soon\n",
       ""},
      {{"certificates", "check-ari", "web", "--json"},
       R"({"ok":true,"data":{"window":{"start":"s"},"summary":"window opens soon"}})",
       0,
       "{\"summary\":\"window opens soon\",\"window\":{\"start\":\"s\"}}\n",
       ""},
      {{"certificates", "list"},
       R"({"ok":true,"data":{"certificates":[]}})",
       0,
       "No entries\n",
       ""},
      {{"acme", "accounts", "--json"},
       R"({"ok":true,"data":{"accounts":[{"id":"a"}]}})",
       0,
       "[{\"id\":\"a\"}]\n",
       ""},
      {{"deployments", "list", "--json"},
       R"({"ok":true,"data":{"deployments":{"d":1}}})",
       0,
       "{\"d\":1}\n",
       ""},
      {{"status", "--json"},
       R"({"ok":true,"data":{"b":"<x&y>","a":1}})",
       0,
       "{\"a\":1,\"b\":\"\\u003cx\\u0026y\\u003e\"}\n",
       ""},
      {{"status"},
       R"({"ok":true,"data":{"b":[],"a":1}})",
       0,
       "{\n  \"a\": 1,\n  \"b\": []\n}\n",
       ""},
      {{"status"}, R"({"ok":true})", 0, "null\n", ""},
      // Without a platform credential the service does no periodic work: the text shows why the
      // times of its schedule pass unmet; the JSON answer and a registered agent's times stay.
      {{"status"},
       unregistered,
       0,
       "{\n  \"credential_present\": false,\n  \"schedule\": {\n"
       "    \"local_scan\": {\n"
       "      \"last\": \"2025-03-01T08:00:00Z\",\n"
       "      \"next\": \"waits for registration (corvane register or corvane enroll)\"\n"
       "    },\n"
       "    \"managed_checks\": {\n      \"enabled\": false\n    },\n"
       "    \"renewal_checks\": {\n"
       "      \"next\": \"waits for registration (corvane register or corvane enroll)\"\n"
       "    }\n  }\n}\n",
       ""},
      {{"status", "--json"},
       unregistered,
       0,
       R"({"credential_present":false,"schedule":{"local_scan":{"last":"2025-03-01T08:00:00Z",)"
       R"("next":"2025-03-02T08:00:00Z"},"managed_checks":{"enabled":false},)"
       R"("renewal_checks":{"next":"2025-03-01T20:00:00Z"}}})"
       "\n",
       ""},
      // The state's copies of the scan times read as the schedule's do.
      {{"status"},
       unregistered_state,
       0,
       "{\n  \"credential_present\": false,\n  \"state\": {\n"
       "    \"last_scan\": \"2025-03-01T08:00:00Z\",\n"
       "    \"next_managed_scan\":"
       " \"waits for registration (corvane register or corvane enroll)\",\n"
       "    \"next_scan\": \"waits for registration (corvane register or corvane enroll)\"\n"
       "  }\n}\n",
       ""},
      {{"status", "--json"},
       unregistered_state,
       0,
       R"({"credential_present":false,"state":{"last_scan":"2025-03-01T08:00:00Z",)"
       R"("next_managed_scan":"2025-03-01T09:00:00Z","next_scan":"2025-03-02T08:00:00Z"}})"
       "\n",
       ""},
      {{"status"},
       R"({"ok":true,"data":{"credential_present":true,)"
       R"("state":{"next_scan":"2025-03-02T08:00:00Z"}}})",
       0,
       "{\n  \"credential_present\": true,\n  \"state\": {\n"
       "    \"next_scan\": \"2025-03-02T08:00:00Z\"\n  }\n}\n",
       ""},
      {{"status"},
       R"({"ok":true,"data":{"credential_present":true,)"
       R"("schedule":{"local_scan":{"next":"2025-03-02T08:00:00Z"}}}})",
       0,
       "{\n  \"credential_present\": true,\n  \"schedule\": {\n"
       "    \"local_scan\": {\n      \"next\": \"2025-03-02T08:00:00Z\"\n    }\n  }\n}\n",
       ""},
  };
  // The answer is part of the message printed on failure because many rows share the same words,
  // such as "status", and would otherwise look alike.
  for (const Case& c : cases) {
    const std::string line =
        fmt::format("corvane {} answered {}", fmt::join(c.args, " "), c.answer);
    const CliOutcome got = RunClient(c.args, "", c.answer);
    EXPECT_EQ(got.code, c.code) << line;
    EXPECT_EQ(got.out, c.out) << line;
    EXPECT_EQ(got.err, c.err) << line;
  }
}

// Every operation of the table is reached by its own words, so the help and the accepted
// commands are the same list.
TEST(TableTest, EveryOperationIsReachable) {
  // Counts forms, not operations. It is raised before the inner loop, so a form whose operations
  // are skipped there still counts.
  size_t forms = 0;
  for (const CommandForm& form : commandForms()) {
    ++forms;
    for (const Operation& op : form.operations) {
      // Starts from the operation's own words, split at blanks, and is then completed with the
      // least that its kind of payload needs to be accepted.
      std::vector<std::string> words;
      for (std::string_view w : base::Split(op.words, ' ')) words.emplace_back(w);
      std::string input;
      // There is no default branch, so a compiler that warns about unhandled enumerators points
      // here when a new kind of payload is added and needs arguments of its own.
      switch (form.payload) {
        case Payload::kId:
        case Payload::kCertificateId:
          words.push_back("x");
          break;
        case Payload::kSecret:
          // An id and a secret. Without --stdin the client would refuse to read the secret from a
          // stream that is not a terminal, and no call would be made.
          words.insert(words.end(), {"x", "--stdin"});
          input = "secret";
          break;
        case Payload::kConnect:
          // The address must be nonempty, or the command is refused before it reads its secret.
          words.insert(words.end(), {"--api-base", "https://p.test", "--stdin"});
          input = "secret";
          break;
        case Payload::kConfigFile:
          continue;  // needs a file; the peer tests send one
        case Payload::kNone:
        // Shares the branch for commands that need nothing further. The checks below still apply,
        // so any operation listed under such a form must make exactly one pipe call as well.
        case Payload::kLocal:
          break;
      }
      const CliOutcome got = RunClient(words, input);
      // Must be an ASSERT, since the next check reads the first call and there may be none. It
      // ends the whole test, so operations after the failing one are not tried.
      ASSERT_EQ(got.calls.size(), 1u) << op.words << ": " << got.err;
      // The blank at the end closes the command's name: a call to "job.get" matches, one to a
      // longer name that merely begins so does not. The payload after it is left to CommandLines.
      EXPECT_TRUE(
          got.calls[0].starts_with(std::string(kDefaultPipe) + " " + std::string(op.command) + " "))
          << got.calls[0];
    }
  }
  // Has to be changed together with the table when a form is added or removed. It also keeps the
  // test from passing on a table that came back empty or short.
  EXPECT_EQ(forms, 48u);
}

// Every global option the manual page describes is one the client takes out of the line wherever
// it stands: after the command's words, the command still reaches the service.
TEST(TableTest, EveryGlobalOptionIsTaken) {
  // The options come from the table itself, so a new one is tried here without a change to the
  // test, provided it takes either no value or one that may be an absolute path.
  for (const GlobalOption& option : globalOptions()) {
    std::vector<std::string> args{"status", std::string(option.name)};
    // The option's placeholder serves as the last part of an absolute path, so "PATH" gives
    // "/run/x/PATH". An option without a placeholder is a switch and gets no value, which would
    // otherwise be left over as an unexpected argument.
    if (!option.argument.empty()) args.push_back("/run/x/" + std::string(option.argument));
    const CliOutcome got = RunClient(args);
    EXPECT_EQ(got.code, 0) << option.name << ": " << got.err;
    ASSERT_EQ(got.calls.size(), 1u) << option.name;
    // Looks for the command between blanks and not for a whole line, because the endpoint in front
    // of it changes when the option under test is --endpoint.
    EXPECT_NE(got.calls[0].find(" status "), std::string::npos) << got.calls[0];
  }
}

// One line of the help text: the synopsis indented by two blanks and padded so that the
// description begins at `column`.
std::string HelpLine(std::string synopsis, std::string_view help, size_t column = 34) {
  std::string line = "  " + synopsis;
  // Resizing pads but also cuts: "  status" is 8 characters and gets 26 blanks to reach 34, while
  // a synopsis of more than 32 characters would lose its end. Such long forms are therefore
  // written out in the test, with their description on a line of its own.
  line.resize(column, ' ');
  return line + std::string(help) + "\n";
}

// Pins the top of the help, a choice of entries from its middle, its last sentence, and the
// absence of some words the client accepts but does not advertise. A change to these texts in the
// table or the layout must be made here as well.
TEST(TableTest, UsageLayout) {
  const std::string& text = usage();
  EXPECT_TRUE(text.starts_with(
      "Corvane Agent\n\nUsage: corvane [--json] [--stdin] [--endpoint PATH] [--data DIR] "
      "COMMAND\n\n" +
      HelpLine("status", "Service, certificate and job status") +
      HelpLine("enroll --api-base URL", "Connect using an install token (hidden prompt)")))
      << text;
  // For descriptions that stand on a line of their own: the same column as HelpLine's default, so
  // both kinds line up. The secret commands use column 46 instead.
  const std::string indent34(34, ' ');
  // Each fragment begins with a newline, so it can match only at the start of a line. The list
  // needs elements of a single type for the loop to deduce it, which is why the fragment made of a
  // bare literal is wrapped in std::string.
  for (const std::string& expected : {
           "\n  private-ca trust CA-ID [--fingerprint SHA256] [--yes]\n" + indent34 +
               "Show the CA root, then install it into this machine's trust store\n",
           std::string("\n  workflows capabilities|templates\n  workflows preflight ID\n"),
           "\n" +
               HelpLine("lock [--reason TEXT]",
                        "Turn the configuration lock on: refuse configuration changes proposed "
                        "by the") +
               indent34 +
               "Corvane platform (dashboard-assigned workflows); administrator or root\n",
           "\n  secret set dns|eab|output|workflow|file-monitor ID\n" + std::string(46, ' ') +
               "Store/replace a secret (hidden prompt)\n",
           "\n" + HelpLine("secret rotate-sealing-key",
                           "Replace the key platform appliance credentials are sealed to "
                           "(administrator)",
                           46),
           "\n" + HelpLine("run [--data DIR]",
                           "Run the service (under systemd, or the stand-in manager of "
                           "scripts/run-local)"),
           "\n" + HelpLine("version", "Print build version") +
               "\nUse --stdin for secret input in automation. Secrets are never accepted as "
               "arguments.\n"
               "Configuration edits are local administrative requests, not cloud shell "
               "instructions.\n"
               "Exit codes: 0 success; 1 operation failed; 2 invalid usage; 3 service "
               "unavailable.\n"
               "Queued operations return a job ID; inspect status for their eventual outcome.\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_TRUE(text.ends_with("eventual outcome.\n"));
  // The two blanks in front match a synopsis at the start of its line, so the bare word may still
  // occur within a description. "pkcs12" has no blanks and may not occur anywhere.
  for (std::string_view hidden : {"  broker", "  hooks", "  tui", "pkcs12"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

// The rows fix these rules: one or two dashes are alike, three are an error; the value follows "="
// or is the next word, even "-x"; the last of repeated options wins; parsing stops at the first
// plain word, at "-", which is kept, or after "--", which is dropped. Numbers take the prefixes
// 0x, 0o, 0b and a leading 0 for octal, so "017" is 15 and "09" is an error.
TEST(OptionsTest, Parser) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // "file=... yes=... n=... | positional..." or "error: ..."
  } cases[] = {
      {{"--file", "a"}, "file=a yes=0 n=- |"},
      {{"-file=a=b"}, "file=a=b yes=0 n=- |"},
      {{"--file", "-x"}, "file=-x yes=0 n=- |"},
      {{"--file", "a", "--file", "b"}, "file=b yes=0 n=- |"},
      {{"--yes", "--yes=false"}, "file= yes=0 n=- |"},
      {{"-yes=t", "p", "--file", "a"}, "file= yes=1 n=- | p --file a"},
      {{"--", "--file", "a"}, "file= yes=0 n=- | --file a"},
      {{"-", "x"}, "file= yes=0 n=- | - x"},
      {{"--n", "0x1f"}, "file= yes=0 n=31 |"},
      {{"--n=0o17"}, "file= yes=0 n=15 |"},
      {{"--n", "017"}, "file= yes=0 n=15 |"},
      {{"--n", "0b101"}, "file= yes=0 n=5 |"},
      {{"--n", "-12"}, "file= yes=0 n=-12 |"},
      {{"--n", "0"}, "file= yes=0 n=0 |"},
      {{"--n", "12x"}, "error"},
      {{"--n", "0x"}, "error"},
      {{"--n", "09"}, "error"},
      {{"--yes=maybe"}, "error"},
      {{"--file"}, "error"},
      {{"--other", "a"}, "error"},
      {{"---file", "a"}, "error"},
      {{"-h"}, "help"},
      {{"--help"}, "help"},
  };
  for (const Case& c : cases) {
    // A new parser for each row, because the parsed values are kept in it and would carry over.
    // The options must be declared before Parse, which rejects names it does not know.
    OptionParser parser("test");
    parser.Value("file");
    parser.Switch("yes");
    parser.Number("n");
    auto rest = parser.Parse(c.words);
    std::string got;
    if (!rest) {
      // A request for help comes back as an error of its own kind, so that a caller can tell it
      // from a wrong option. Other errors are folded into one word, as their texts are not the
      // subject here.
      got = rest.error().Is(kErrHelpRequested) ? "help" : "error";
    } else {
      // Optional, so that "--n 0" is told from a missing --n: the first is written as 0, the
      // second as "-". An absent file, by contrast, reads as the empty string.
      const std::optional<int64_t> n = parser.number("n");
      got = fmt::format("file={} yes={:d} n={} |", parser.value("file"), parser.on("yes"),
                        n ? std::to_string(*n) : "-");
      // The leftover words are appended in their order. In "-yes=t p --file a" the plain word p
      // ends the options, so "--file a" is found here and the file stays empty.
      for (const std::string& w : *rest) got += " " + w;
    }
    EXPECT_EQ(got, c.want) << fmt::format("{}", fmt::join(c.words, " "));
  }
}

// Both pairs are taken out of the list and the later value wins. The word after the option is its
// value whatever it looks like, so "--json" is taken as the endpoint here and does not remain as
// an option; only "status" is left.
TEST(OptionsTest, TakeOptionalValue) {
  std::vector<std::string> args{"--endpoint", "A", "status", "--endpoint", "--json"};
  auto taken = takeOptionalValue(args, "--endpoint");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->value, "--json");
  EXPECT_TRUE(taken->found);
  EXPECT_EQ(args, std::vector<std::string>{"status"});

  // The first pair is complete and the second lacks its value.
  std::vector<std::string> trailing{"status", "--endpoint", "A", "--endpoint"};
  auto missing = takeOptionalValue(trailing, "--endpoint");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "--endpoint requires a value");
  // On failure the list is as it was before, including the complete first pair: the words must not
  // be removed until the whole list has been found valid.
  EXPECT_EQ(trailing, (std::vector<std::string>{"status", "--endpoint", "A", "--endpoint"}));
}

// An array prints one line for each object and passes over other elements, so an array of strings
// prints nothing, while an empty array prints "No entries". Object members come out sorted by
// name, a string is printed without quotes, and a number keeps its spelling, as "1.50" shows.
TEST(RenderTest, Texts) {
  struct Case {
    std::string_view value;  // JSON; empty for an absent value
    std::string_view want;
  } cases[] = {
      {"[]", "No entries\n"},
      {R"(["a","b"])", ""},
      {R"([{"b":2,"a":"<"},3,{"c":{"d":[1]}}])",
       "{\"a\":\"\\u003c\",\"b\":2}\n{\"c\":{\"d\":[1]}}\n"},
      {R"("plain \"text\"")", "plain \"text\"\n"},
      {R"({"b":{"c":true},"a":[]})", "{\n  \"a\": [],\n  \"b\": {\n    \"c\": true\n  }\n}\n"},
      {"1.50", "1.50\n"},
      {"null", "null\n"},
      {"", "null\n"},
  };
  for (const Case& c : cases) {
    std::optional<Value> value;
    // The result of Parse is used unchecked, so the texts in the table must be valid JSON. An
    // empty text leaves the optional without a value, which prints the same as a JSON null.
    if (!c.value.empty()) value = *base::json::Parse(c.value);
    std::ostringstream out;
    render(out, value);
    EXPECT_EQ(out.str(), c.want) << c.value;
  }
}

// A path is followed member by member through objects. A missing name, a step into an array and a
// step into a number all give null, so the caller cannot tell them from a member that is null.
// Names must match in letter case: "State.events" finds nothing, though "state.events" does.
TEST(PipeTest, SelectValue) {
  const Value data = *base::json::Parse(R"({"state":{"events":[1],"n":null},"list":[{"a":1}]})");
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"state.events", "[1]"},  {"state", R"({"events":[1],"n":null})"},
      {"state.n", "null"},      {"state.missing", "null"},
      {"list.a", "null"},       {"state.events.x", "null"},
      {"State.events", "null"},
  };
  for (const Case& c : cases) {
    // Compared as written JSON, which shows the whole selected value in a failure message.
    EXPECT_EQ(base::json::Write(selectValue(data, c.path)), c.want) << c.path;
  }
}

TEST(PipeTest, CallService) {
  // Captured by reference, so assigning to it changes what the next call returns. While it is
  // empty, the call fails.
  std::string answer;
  const CallFunction call = [&](const base::Context&, std::string_view,
                                const base::SecretBuffer&) -> base::Result<ipc::Response> {
    if (answer.empty()) return base::Fail(ipc::kErrLocalAgentUnavailable);
    ipc::Response response;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has to return a result.
    EXPECT_TRUE(base::json::DecodeLenient(answer, response));
    return response;
  };
  const auto ctx = base::Context::Background();

  auto failed = callService(ctx, call, "status", base::SecretBuffer());
  ASSERT_FALSE(failed.has_value());
  // The error answers to both kinds: the general one, by which a caller can recognise an
  // unreachable service, and the cause beneath it. Its message is the cause's alone, with nothing
  // added in front.
  EXPECT_TRUE(failed.error().Is(kErrServiceUnavailable));
  EXPECT_TRUE(failed.error().Is(ipc::kErrLocalAgentUnavailable));
  EXPECT_EQ(failed.error().message(), ipc::kErrLocalAgentUnavailable.message());

  answer = R"({"ok":false,"code":"forbidden","message":"no"})";
  auto forbidden = callService(ctx, call, "config.apply", base::SecretBuffer());
  ASSERT_FALSE(forbidden.has_value());
  // A refusal means that the service was reached, so it must not count as unavailable. The
  // client's exit codes rest on this difference: 1 for a refusal, 3 for no answer.
  EXPECT_FALSE(forbidden.error().Is(kErrServiceUnavailable));
  EXPECT_EQ(forbidden.error().message(),
            "forbidden: this command changes the agent; run it from an elevated (Run as "
            "administrator) prompt or with sudo");

  // Codes without a text of their own give the code and the service's message, joined by a colon.
  answer = R"({"ok":false,"code":"conflict","message":"stale"})";
  EXPECT_EQ(callService(ctx, call, "config.apply", base::SecretBuffer()).error().message(),
            "conflict: stale");

  // The answer's data decoded leniently: unknown members ignored, names in any letter case.
  answer = R"({"ok":true,"data":{"OK":true,"Code":"c","extra":[1]}})";
  // Serves here merely as a handy record with known members. It receives the answer's data, not
  // the answer itself, which is why "ok" and "code" appear a second time inside "data".
  ipc::Response record;
  ASSERT_TRUE(callService(ctx, call, "x.get", base::SecretBuffer(), record));
  EXPECT_TRUE(record.ok);
  EXPECT_EQ(record.code, "c");

  // The call succeeds but its data is a string and cannot fill a record. The error names the
  // command, x.get, and gives no detail of the decoding.
  answer = R"({"ok":true,"data":"text"})";
  EXPECT_EQ(callService(ctx, call, "x.get", base::SecretBuffer(), record).error().message(),
            "invalid service response for x.get");
}

}  // namespace
}  // namespace corvane::cli
