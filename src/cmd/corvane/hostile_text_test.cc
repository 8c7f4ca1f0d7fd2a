// Texts from outside the client (a peer's certificate, a dashboard proposal, a service refusal, a
// platform error, a monitored endpoint's names) driven through whole command lines against a
// scripted service: everything printed is visible text, the characters a terminal would obey are
// shown as escapes, readable text comes through unchanged, and a value stays on its own line.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "cmd/corvane/assignments.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/test_input.h"
#include "cmd/corvane/test_visible.h"
#include "privateca/ca.h"
#include "testing/pki.h"

namespace corvane::cli {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;
using testing::HostileText;
using testing::IsVisibleText;
using testing::kHostileTexts;
using ::testing::StartsWith;

// Both identifiers are plain ASCII, so they print the same in text and in JSON and can be written
// straight into the expected output.
constexpr std::string_view kHostileCAID = "5a7c3e1f-2b4d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kHostileAssignmentID = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e01";

// The service stand-in: each command gets its scripted answer; anything else is refused.
struct ScriptedService {
  // An entry is a Result, so it can hold a response or an error that stands for a call that
  // failed. The transparent comparison lets the lookup take the command's string_view without
  // building a string.
  std::map<std::string, base::Result<ipc::Response>, std::less<>> answers;

  void Answer(std::string_view command, json::Value data) {
    // Scripts a successful answer. A second call for the same command replaces the first one's
    // data.
    answers.insert_or_assign(
        std::string(command),
        ipc::Response{.ok = true, .code = "", .message = "", .data = std::move(data)});
  }

  // The connector and the call function it returns both keep `this`, so the service must outlive
  // the run that uses them. The name given to the connector and the request bytes are ignored: the
  // command alone picks the answer.
  Connector connector() {
    return [this](std::string_view) -> CallFunction {
      return [this](const base::Context&, std::string_view command,
                    const base::SecretBuffer&) -> base::Result<ipc::Response> {
        // The answer is copied out and stays in the map, so one service can be run several times
        // and a command may ask the same thing twice.
        if (auto it = answers.find(command); it != answers.end()) return it->second;
        // An unscripted command comes back as a refusal whose message is its own name, so a test
        // that scripted too little shows in its output which call it missed.
        return ipc::Response{.ok = false,
                             .code = "unexpected",
                             .message = std::string(command),
                             .data = std::nullopt};
      };
    };
  }
};

struct Printed {
  int code;
  std::string out, err;
};

// Runs one command line in this process, with streams of its own, and returns the exit code and
// what was printed. The text is copied out before the streams go.
Printed RunScripted(ScriptedService& service, std::vector<std::string> args) {
  testing::TextInput in;
  std::ostringstream out, err;
  const int code = runWith(std::move(args), {in, out, err}, service.connector());
  return {code, out.str(), err.str()};
}

json::Value Text(std::string_view text) { return json::Value::String(std::string(text)); }

json::Value ObjectOf(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) object.Set(std::string(key), value);
  return json::Value::MakeObject(std::move(object));
}

// Counts line feeds, not lines: "a\nb" gives 1 and "a\nb\n" gives 2. A last line without its line
// feed is therefore noticed as one too few.
size_t Lines(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

// The member `key` of the JSON document `text` (one object), as read back.
std::string ReadMember(std::string_view text, std::string_view key) {
  // Text that does not parse, is no object or lacks the member gives a fixed marker instead of a
  // null access, so the caller's comparison fails with something readable.
  base::Result<json::Value> value = json::Parse(text);
  if (!value || !value->is_object() || value->Find(key) == nullptr) return "(not read)";
  return value->Find(key)->text();
}

// The service supplies a CA whose label and root subject are the hostile text. The command must
// show both in its dialog without breaking the dialog's layout, whether it then refuses or
// installs.
TEST(HostileTextTest, TrustDialogShowsTheNamesItAsksAbout) {
  for (const HostileText& t : kHostileTexts) {
    SCOPED_TRACE(t.name);
    // Text that is not UTF-8 is put in the label only; the root then gets a plain subject, and the
    // expected subject below makes the same choice.
    const corvane::testing::Cert root =
        corvane::testing::MakeCA(t.utf8() ? t.raw : std::string_view("Plain Root"));
    privateca::CA ca;
    ca.ID = std::string(kHostileCAID);
    ca.Label = std::string(t.raw);
    ca.Status = "active";
    ca.RootPEM = root.PEM();
    // Taken from the CA's root once RootPEM is set. The same value is expected in the dialog and
    // given as --fingerprint, which is what lets the third variant succeed.
    const std::string fingerprint = privateca::Fingerprint(*ca.Root());
    ScriptedService service;
    service.Answer("private-ca.get", json::ToValue(ca));
    service.Answer("private-ca.trust", ObjectOf({{"store", Text(t.raw)},
                                                 {"subject", Text(t.raw)},
                                                 {"fingerprint_sha256", Text(fingerprint)},
                                                 {"usage", Text("serverAuth, clientAuth")}}));
    const std::string label(t.utf8() ? t.in_dialog() : t.read_back);
    const std::string subject(t.utf8() ? t.in_dialog() : "Plain Root");
    // The dialog is three lines, one line feed each. A line feed from the label or the subject
    // that got through unescaped would break both this prefix and the line counts below.
    const std::string dialog = "Corvane Private CA " + label + " (" + std::string(kHostileCAID) +
                               ")\n  root subject:     " + subject +
                               "\n  root SHA-256:     " + fingerprint + "\n";

    // Without a fingerprint the command shows the dialog and exits with 1. In text form the
    // refusal adds a fourth line to standard error; with --json standard error holds the dialog's
    // three lines alone. The matching fingerprint stands in for the confirmation, so that run
    // exits with 0 and has no refusal.
    struct Variant {
      std::vector<std::string> args;
      int code;
      size_t err_lines;  // the dialog's three, and a refusal's
    } variants[] = {
        {{"private-ca", "trust", std::string(kHostileCAID)}, 1, 4},
        {{"--json", "private-ca", "trust", std::string(kHostileCAID)}, 1, 3},
        {{"private-ca", "trust", std::string(kHostileCAID), "--fingerprint", fingerprint}, 0, 3},
    };
    for (const Variant& v : variants) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(v.args, " ")));
      const Printed got = RunScripted(service, v.args);
      EXPECT_EQ(got.code, v.code) << got.err;
      EXPECT_TRUE(IsVisibleText(got.err, /*direction=*/true));
      EXPECT_TRUE(IsVisibleText(got.out));
      // Only the start is compared, since in the first variant the refusal's line follows the
      // dialog; the line count then covers the rest.
      EXPECT_THAT(got.err, StartsWith(dialog));
      EXPECT_EQ(Lines(got.err), v.err_lines) << got.err;
    }
    // Installed: the service's store name is shown on the result's one line.
    const Printed installed = RunScripted(service, variants[2].args);
    // The run above picks its arguments by position: index 2 is the variant with the fingerprint,
    // the one that installs. Reordering the variants would break this check.
    EXPECT_EQ(Lines(installed.out), 1u) << installed.out;
    EXPECT_THAT(installed.out,
                HasSubstr(") installed into " + std::string(t.shown_read_back()) + ", "));
  }
}

// A proposal whose every text is `text`, in the state "failed" so that every line is printed.
assignmentRecord HostileRecord(std::string_view text) {
  const std::string s(text);
  assignmentRecord r;
  r.assignment.id = std::string(kHostileAssignmentID);
  r.assignment.revision = 2;
  r.assignment.template_ = {.id = s, .version = s};
  // The text is the variable's name as well as its value, so both sides of the printed line are
  // exercised.
  r.assignment.variables.Set(s, json::Value::String(s));
  // An array is not a text, so it is printed as JSON and follows different escaping from the plain
  // variable above.
  r.assignment.variables.Set("list", json::Value::Array({json::Value::String(s)}));
  // The second domain is harmless, so the expected line also shows where the hostile one ends and
  // the separator begins.
  r.assignment.certificate = {.id = s, .name = s, .domains = {s, "b.example"}, .key_type = s};
  // The kind keeps a real value because the expected issuer line, "ACME account" and the text,
  // depends on it; the hostile text goes into the account.
  r.assignment.issuer = {.kind = "acme", .ca_id = "", .account_id = s};
  r.assignment.dns_delegations = {{.domain = s, .id = s, .cname_target = s}};
  r.assignment.note = s;
  r.assignment.created_by = s;
  r.state = "failed";
  r.decided_by = s;
  r.caller = s;
  r.reason = s;
  r.certificate_id = s;
  r.workflow_id = s;
  r.job_id = s;
  r.thumbprint = s;
  return r;
}

// The status "error" brings out the detail after "the last check failed; ", and auto_apply brings
// out the line that names the organization and the API address. With other values those texts
// might not be printed and nothing would be tested.
assignmentsStatus HostileStatus(std::string_view text) {
  assignmentsStatus status;
  status.status = "error";
  status.detail = std::string(text);
  status.policy = assignmentPolicy{
      .auto_apply = true, .organization_id = std::string(text), .api_base = std::string(text)};
  status.assignments = {HostileRecord(text)};
  return status;
}

TEST(HostileTextTest, AssignmentFieldsStayOnTheirLines) {
  const std::string id(kHostileAssignmentID);
  const std::vector<std::string> show = {"assignments", "show", id};
  const std::vector<std::string> list = {"assignments", "list", "--all"};
  // The same records filled with "plain" give the line counts to compare with, so the test needs
  // no fixed numbers that change whenever a line is added to the output.
  ScriptedService plain;
  plain.Answer("assignments.get", json::ToValue(HostileRecord("plain")));
  plain.Answer("assignments.list", json::ToValue(HostileStatus("plain")));
  const size_t show_lines = Lines(RunScripted(plain, show).out);
  const size_t list_lines = Lines(RunScripted(plain, list).out);

  for (const HostileText& t : kHostileTexts) {
    SCOPED_TRACE(t.name);
    ScriptedService service;
    service.Answer("assignments.get", json::ToValue(HostileRecord(t.raw)));
    service.Answer("assignments.list", json::ToValue(HostileStatus(t.raw)));
    // A proposal is read to decide on it: its texts show as the dialogs show them.
    const std::string s(t.utf8() ? t.in_dialog() : t.read_back);
    // A value that is no text shows as JSON, whose escapes are those of the dialogs: the
    // direction override as \u202e, the controls as \u escapes.
    const std::string in_json(!t.utf8() ? t.read_back : t.dialog.empty() ? t.json : t.dialog);

    const Printed shown = RunScripted(service, show);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_TRUE(IsVisibleText(shown.out, true));
    // One line more than the "plain" run means that a line feed in some field reached the output
    // unescaped.
    EXPECT_EQ(Lines(shown.out), show_lines) << shown.out;
    // Each entry carries the label before the text and what follows it, mostly the line feed, so a
    // field that is cut or spills over does not match. Variable names are padded to 14 characters:
    // "list:" has 5 and gets 9 blanks, which with the indent of two and one separating blank puts
    // its value in column 18, under those of "Reason:" and "Note:".
    for (const std::string& line : {
             "Assignment " + id + " (revision 2) - failed\n  Reason:        " + s + "\n",
             " by " + s + "\n",
             "  Note:          " + s + "\n",
             "  Template:      " + s + " " + s + "\n",
             "  Certificate:   " + s + " (" + s + ", b.example)\n",
             "  Issuer:        ACME account " + s + "\n",
             "  DNS-01 delegation for " + s + ": record " + s + ", CNAME _acme-challenge." + s +
                 " \u2192 " + s + " (credential",
             fmt::format("  {:<14} {}\n", s + ":", s),
             fmt::format("  {:<14} [\"{}\"]\n", "list:", in_json),
             " by " + s + " (" + s + ")\n",
             "  Configured:    certificate " + s + ", workflow " + s + ", configuration",
             "  Job:           " + s + "\n  Thumbprint:    " + s + "\n",
         }) {
      EXPECT_THAT(shown.out, HasSubstr(line));
    }

    const Printed listed = RunScripted(service, list);
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(IsVisibleText(listed.out));
    EXPECT_EQ(Lines(listed.out), list_lines) << listed.out;
    EXPECT_THAT(listed.out, StartsWith("Dashboard assignments: the last check failed; " + s +
                                       "\nAuto-apply is ON: assignments from organization " + s +
                                       " at " + s + " are applied"));
    // The widths are minimums: a longer text pushes the later columns to the right and is not cut.
    // The identifier fills its 36 characters exactly, "failed" gets 12 blanks to reach 18, and the
    // last column has no padding.
    EXPECT_THAT(listed.out, HasSubstr(fmt::format("{:<36}  {:<18}  {:<28}  {:<18}  {}\n", id,
                                                  "failed", s, s + " " + s, s)));

    // With --json: one line each, the texts as JSON escapes that read back to what was sent.
    for (const std::vector<std::string>& words : {show, list}) {
      std::vector<std::string> args = words;
      args.push_back("--json");
      const Printed got = RunScripted(service, args);
      EXPECT_EQ(got.code, 0) << got.err;
      EXPECT_TRUE(IsVisibleText(got.out));
      // The single line feed is the one that ends the document; those inside the texts must be
      // escapes.
      EXPECT_EQ(Lines(got.out), 1u);
      if (t.utf8()) {
        EXPECT_THAT(got.out, HasSubstr("\"note\":\"" + std::string(t.json) + "\""));
      }
    }
    assignmentRecord read;
    // Decoding must work for each text, also one that is not UTF-8. Only the comparison with the
    // raw bytes is limited to UTF-8, because a JSON string cannot carry other bytes unchanged.
    ASSERT_TRUE(
        json::DecodeLenient(RunScripted(service, {"assignments", "show", id, "--json"}).out, read));
    if (t.utf8()) {
      EXPECT_EQ(read.assignment.note, t.raw);
    }
  }
}

// A refusal, or a call that failed, carries the text; every way a command reports it shows it.
TEST(HostileTextTest, RefusalsAndFailedCallsAreShown) {
  // Paired by index with answered_by below, so an entry added to one list needs its partner in the
  // other.
  const std::vector<std::vector<std::string>> commands = {
      {"config", "get"},
      {"assignments", "list"},
      {"private-ca", "trust", std::string(kHostileCAID), "--yes"},
      {"workflows", "create", "--template", "windows-machine-store", "--certificate-id", "shop",
       "--domains", "a.example.org"},
  };
  const std::vector<std::string> answered_by = {"config.get", "assignments.list", "private-ca.get",
                                                "config.get"};
  for (const HostileText& t : kHostileTexts) {
    SCOPED_TRACE(t.name);
    for (size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(commands[i], " ")));
      ScriptedService refused;
      // Set directly, as Answer() can only script successful responses.
      refused.answers.insert_or_assign(answered_by[i], ipc::Response{.ok = false,
                                                                     .code = "conflict",
                                                                     .message = std::string(t.raw),
                                                                     .data = std::nullopt});
      const Printed text = RunScripted(refused, commands[i]);
      EXPECT_EQ(text.code, 1);
      EXPECT_EQ(text.out, "");
      // Standard error is compared whole: a message "in use" would have to give exactly "conflict:
      // in use" and a line feed.
      EXPECT_EQ(text.err, "conflict: " + std::string(t.shown) + "\n");

      std::vector<std::string> args = commands[i];
      args.push_back("--json");
      // With --json the refusal moves to standard output, as one line of JSON, while the exit code
      // stays 1.
      const Printed as_json = RunScripted(refused, args);
      EXPECT_EQ(as_json.code, 1);
      EXPECT_TRUE(IsVisibleText(as_json.out));
      EXPECT_EQ(Lines(as_json.out), 1u) << as_json.out;
      // The closing quote ties the text to the end of its string; the message may have other words
      // before it, so its start is left open.
      EXPECT_THAT(as_json.out, HasSubstr(std::string(t.json) + "\""));
      if (t.utf8()) {
        EXPECT_THAT(ReadMember(as_json.out, "message"), HasSubstr(std::string(t.raw)));
      }

      ScriptedService failed;
      // Here the call itself fails and yields an error without a response. There is no code to
      // print, so the text stands alone on its line.
      failed.answers.insert_or_assign(answered_by[i], base::Fail(base::Error(std::string(t.raw))));
      const Printed down = RunScripted(failed, commands[i]);
      EXPECT_EQ(down.err, std::string(t.shown) + "\n");
    }
  }
}

// Answer data printed as it comes: compact JSON lines of a list, the whole answer with --json,
// indented JSON, and a bare text.
TEST(HostileTextTest, AnswerDataIsEscaped) {
  // The compact form has no blank after a member's colon and the indented one has; the bare form
  // is a text without quotes or JSON escapes.
  enum class Form { kCompact, kIndented, kBare };
  struct Case {
    // The words typed, the service command that must be scripted for them, and the form expected.
    // The two differ for the inventory, which is taken from the answer to "status".
    std::vector<std::string> args;
    std::string command;
    Form form;
  } cases[] = {
      {{"certificates", "inventory"}, "status", Form::kCompact},
      {{"status", "--json"}, "status", Form::kCompact},
      {{"private-ca", "list", "--json"}, "private-ca.list", Form::kCompact},
      {{"status"}, "status", Form::kIndented},
      {{"jobs", "get", "j1"}, "job.get", Form::kIndented},
      {{"private-ca", "refresh"}, "private-ca.refresh", Form::kIndented},
      {{"certificates", "check-ari", "web"}, "acme.check-ari", Form::kBare},
  };
  for (const HostileText& t : kHostileTexts) {
    SCOPED_TRACE(t.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
      // The printed object holds the text under "hostile"; a list's is the element of the
      // inventory, a bare text is the summary of a renewal information check.
      json::Value printed = ObjectOf({{"hostile", Text(t.raw)}});
      // Made anew for each case, because "status" needs differently shaped data for the inventory
      // than for the status commands.
      ScriptedService service;
      if (c.form == Form::kBare) {
        service.Answer(c.command, ObjectOf({{"summary", Text(t.raw)}}));
      } else if (c.args == std::vector<std::string>{"certificates", "inventory"}) {
        // The inventory sits two levels down, in "state". It gets a single element, so the printed
        // list is one object that ReadMember can parse like the other answers.
        service.Answer(
            c.command,
            ObjectOf({{"state", ObjectOf({{"inventory", json::Value::Array({printed})}})}}));
      } else {
        service.Answer(c.command, printed);
      }
      const Printed got = RunScripted(service, c.args);
      EXPECT_EQ(got.code, 0) << got.err;
      EXPECT_TRUE(IsVisibleText(got.out));
      if (c.form == Form::kBare) {
        EXPECT_EQ(got.out, std::string(t.shown) + "\n");
        // A bare text is no JSON document, so the member checks below do not apply to it.
        continue;
      }
      const std::string member = c.form == Form::kIndented ? "\"hostile\": \"" : "\"hostile\":\"";
      EXPECT_THAT(got.out, HasSubstr(member + std::string(t.json) + "\""));
      if (t.utf8()) {
        EXPECT_EQ(ReadMember(got.out, "hostile"), t.raw);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::cli
