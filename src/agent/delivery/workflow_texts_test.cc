/*
 * Pins down the wording operators read for workflow steps, and the events and log records made
 * from it. The first tests are plain calls that compare outputs with expected texts. The
 * WorkflowProgressTest fixture opens an agent, reports progress to it and reads back its events or
 * the captured log. The agent's state is read or set under `mu` in short sections, while
 * workflowProgress is called with the lock free because it takes `mu` itself. A changed word,
 * separator or order in a detail text has to be changed here too.
 */
#include "agent/delivery/workflow_texts.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/core/agent_test_util.h"
#include "agent/jobs/texts.h"
#include "workflow/redaction.h"

namespace corvane::agent {
namespace {

using base::log::Level;
using testing::AgentFixture;
using workflow::Map;
using workflow::Value;

// Forty hex digits, the length displayThumbprint accepts. Rows that need a bad thumbprint derive
// it from this one by adding a digit, cutting one off or putting G in front.
const std::string kTextsThumb = "0123456789abcdef0123456789abcdef01234567";
// The same thumbprint as displayThumbprint prints it: 20 upper-case pairs joined by colons. It
// must change together with kTextsThumb.
const std::string kShown = "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67";

// Keeps the tables short and makes the value type visible at a glance: T("true") is a text and
// Value::Bool(true) a boolean, and several rows depend on that difference.
Value T(std::string s) { return Value::Text(std::move(s)); }

// An unknown type must come back unchanged, which the last row shows with custom.kind; the other
// rows are the types that have words of their own.
TEST(WorkflowTextTest, Labels) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"acme.obtain_certificate", "obtain certificate"},
      {"certificate.inspect_endpoint", "inspect HTTPS endpoint"},
      {"certificate.inspect_file", "inspect certificate file"},
      {"certificate.compare", "compare certificates"},
      {"directory.exists", "check directory"},
      {"directory.create", "create directory"},
      {"file.exists", "check file"},
      {"file.copy", "copy file"},
      {"file.move", "move file"},
      {"file.delete", "delete file"},
      {"file.backup", "back up file"},
      {"process.execute", "run program"},
      {"hook.run", "run post-renewal script"},
      {"tcp.check", "check TCP port"},
      {"http.check", "check HTTP endpoint"},
      {"workflow.wait", "wait"},
      {"service.status", "read service status"},
      {"service.restart", "restart service"},
      {"service.reload", "reload service"},
      {"service.start", "start service"},
      {"service.stop", "stop service"},
      {"certificate.export", "export certificate"},
      {"keystore.jks.write", "write Java keystore"},
      {"iis.bind_certificate", "update IIS HTTPS binding"},
      {"windows_cert_store.install", "install in Windows certificate store"},
      {"windows_cert_store.verify", "verify Windows store certificate and private key"},
      {"windows_cert_store.cleanup", "remove previous Windows store certificate"},
      {"windows_service.bind", "bind certificate to Microsoft service"},
      {"remote.deploy", "deploy to appliance"},
      {"custom.kind", "custom.kind"},
  };
  // 29 worded types and custom.kind. A new action type needs a row above and a higher number here.
  EXPECT_EQ(labels.size(), 30u);
  for (const auto& [action, label] : labels) EXPECT_EQ(workflowActionLabel(action), label);
}

// Checks the detail of a finished step for one action type after another. The value's type matters
// as much as its content: file.delete reads "deleted" for the boolean true, "already absent" for
// false, and has no detail when `deleted` is the text "true". The clean-up of the Windows store
// treats the text "true" in `removed` as not removed and says "already absent".
TEST(WorkflowTextTest, Details) {
  // The half second must not reach the text: 12:00:00.5 is expected as 12:00:00Z.
  const base::Time expiry = base::Time::Date(2026, 5, 1, 12, 0, 0, 500'000'000);
  struct Case {
    std::string action;
    Map outputs;
    // The whole detail, with its leading ": ", or empty when the step has nothing to tell.
    std::string want;
  };
  // Several actions appear more than once to show what is left when outputs are absent. Some
  // labels stay without a value, as in "exists=" or "thumbprint=" after a verification without
  // outputs; other details vanish whole, as for file.move without a destination or remote.deploy
  // without a host. A thumbprint of 41 digits, or one that begins with G, is left out together
  // with its label where a certificate is described. The export row keeps a.pem and a.key out of
  // five items, because the empty, the redacted and the number item are dropped.
  const std::vector<Case> cases = {
      {"acme.obtain_certificate",
       {{"subject", T("CN=a")}, {"thumbprint", T(kTextsThumb)}, {"notAfter", Value::Time(expiry)}},
       ": CN=a; thumbprint=" + kShown + "; expires=2026-05-01T12:00:00Z"},
      {"acme.obtain_certificate", {{"thumbprint", T(kTextsThumb + "8")}}, ""},
      {"certificate.inspect_endpoint",
       {{"host", T("a.example")}, {"port", Value::Number(443)}, {"trusted", Value::Bool(true)}},
       ": a.example:443; trusted=true"},
      {"certificate.inspect_file",
       {{"location", T("/c/a.pem")}, {"subject", T("CN=a")}, {"thumbprint", T("G" + kTextsThumb.substr(1))}},
       ": /c/a.pem; CN=a"},
      {"certificate.compare", {{"matches", Value::Bool(false)}}, ": matches=false"},
      {"directory.exists", {{"path", T("/d")}}, ": /d exists="},
      {"file.exists", {{"path", T("/f")}, {"exists", Value::Bool(true)}}, ": /f exists=true"},
      {"directory.create", {{"path", T("/d")}}, ": /d"},
      {"file.copy", {{"source", T("/a.pem")}, {"destination", T("/b/a.pem")}}, ": /a.pem to /b/a.pem"},
      {"file.move", {{"source", T("/a.pem")}}, ""},
      {"file.delete", {{"deleted", Value::Bool(true)}}, ": deleted"},
      {"file.delete", {{"deleted", Value::Bool(false)}}, ": already absent"},
      {"file.delete", {{"deleted", T("true")}}, ""},
      {"file.backup",
       {{"source", T("/a")}, {"backupPath", T("/bk/a")}, {"mode", T("copy")}},
       ": /a to /bk/a (copy)"},
      {"process.execute", {{"exitCode", Value::Integer(0)}}, ": exit code 0"},
      {"hook.run", {{"script", T("corvane-nginx.sh")}, {"exitCode", Value::Number(2)}},
       ": script corvane-nginx.sh; exit code 2"},
      {"tcp.check", {{"reachable", Value::Bool(true)}}, ": reachable=true"},
      {"http.check", {{"status", Value::Number(200)}, {"matched", Value::Bool(true)}},
       ": status 200; matched=true"},
      {"workflow.wait", {{"seconds", Value::Number(5)}}, ": 5s"},
      {"service.restart", {{"service", T("nginx")}, {"status", T("running")}},
       ": nginx; status=running"},
      {"service.status", {}, ""},
      {"certificate.export",
       {{"path", T("/out")}, {"files", Value::List({T("a.pem"), T(""), T("[redacted]"), Value::Number(1), T("a.key")})}},
       ": saved a.pem, a.key to /out"},
      {"certificate.export", {{"path", T("/out")}}, ": saved to /out"},
      {"keystore.jks.write", {{"path", T("/k/store.jks")}}, ": saved keystore /k/store.jks"},
      {"iis.bind_certificate",
       {{"host", T("10.0.0.5")}, {"port", Value::Number(443)}, {"site_id", Value::Number(1)}},
       ": bound on 10.0.0.5:443 on site 1"},
      {"iis.bind_certificate", {{"thumbprint", T(kTextsThumb)}}, ": bound; thumbprint=" + kShown},
      {"windows_cert_store.install", {{"store", T("My")}, {"thumbprint", T(kTextsThumb)}},
       ": installed in Windows certificate store LocalMachine\\My; thumbprint=" + kShown},
      {"windows_cert_store.install", {}, ": installed"},
      {"windows_cert_store.verify", {}, ": installed with private key; thumbprint="},
      {"windows_cert_store.cleanup", {{"no_previous", Value::Bool(true)}},
       ": no previous certificate exists; nothing to remove"},
      {"windows_cert_store.cleanup",
       {{"retained", Value::Bool(true)}, {"reason", T("acknowledgement_required")}},
       ": previous certificate retained; removal needs the workflow setting \"No other "
       "application uses the previous certificate\" or the scheduled store purge"},
      {"windows_cert_store.cleanup", {{"retained", Value::Bool(true)}, {"reason", T("in_use")}},
       ": previous certificate retained because IIS, HTTP.sys or Remote Desktop still references "
       "it (or could not be inspected)"},
      {"windows_cert_store.cleanup", {{"retained", Value::Bool(true)}},
       ": previous certificate retained"},
      {"windows_cert_store.cleanup", {{"removed", Value::Bool(true)}},
       ": previous certificate removed; replacement retained"},
      {"windows_cert_store.cleanup", {{"removed", T("true")}},
       ": previous certificate already absent; replacement retained"},
      {"windows_service.bind", {{"service", T("rdp")}}, ": rdp: no setting changed"},
      {"remote.deploy",
       {{"remote_target", Value::Object({{"driver", T("f5")}, {"host", T("lb.example")},
                                         {"object", T("site-cert")}})},
        {"bound", T("bound to vs1")},
        {"verified", Value::Bool(true)},
        {"tls_verify", T("insecure")}},
       ": f5 lb.example object site-cert; bound to vs1; verified; management certificate NOT "
       "verified (insecure)"},
      {"remote.deploy", {{"remote_target", Value::Object({{"driver", T("f5")}})}}, ""},
      {"remote.deploy", {{"remote_target", T("lb.example")}}, ""},
      {"custom.kind", {{"path", T("/x")}}, ""},
  };
  // Rows that share an action also share the failure note, so the wanted text in the failure
  // output is what identifies the row.
  for (const Case& c : cases) {
    EXPECT_EQ(workflowResultDetails(c.action, c.outputs), c.want) << c.action;
  }
}

// Covers outputText for each kind of value it has to print, and the three ways of getting an empty
// text: a null value, an absent key and exactly "[redacted]".
TEST(WorkflowTextTest, OutputText) {
  // The values sit on the edges of the formatting rules. 1e6 would turn into exponent form with a
  // careless number format, 0.25 has to keep its fraction, and 200 characters have to shrink to
  // 160. The time carries a quarter of a second that must disappear, and the 3600 passed beside it
  // must not move the printed hour away from 13.
  const Map outputs = {
      {"long", T(std::string(200, 'x'))},
      {"redacted", T("[redacted]")},
      {"null", Value()},
      {"port", Value::Number(443)},
      {"big", Value::Number(1e6)},
      {"fraction", Value::Number(0.25)},
      {"integer", Value::Integer(-7)},
      {"flag", Value::Bool(false)},
      {"time", Value::Time(base::Time::Date(2025, 3, 1, 13, 0, 0, 250'000'000), 3600)},
  };
  struct Case {
    std::string key;
    std::string want;
  };
  // "missing" is deliberately not a key of the map above; it must read the same as the null value.
  const std::vector<Case> cases = {
      {"long", std::string(160, 'x')}, {"redacted", ""},         {"null", ""},
      {"missing", ""},                 {"port", "443"},          {"big", "1000000"},
      {"fraction", "0.25"},            {"integer", "-7"},        {"flag", "false"},
      {"time", "2025-03-01T13:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(outputText(outputs, c.key), c.want) << c.key;
}

// Covers the helpers that the detail texts share: the items of list outputs, the IIS binding and
// the Microsoft service binding.
TEST(WorkflowTextTest, ListItemsBindingAndServiceDetails) {
  const Map outputs = {
      {"texts", Value::Texts({"a", "", "[redacted]"})},
      {"mixed", Value::List({T("a"), T(""), T("[redacted]"), Value::Bool(true), T("b")})},
      {"text", T("a")},
  };
  // A list made by Value::Texts comes back whole, with its empty and its redacted item.
  EXPECT_EQ(outputTextItems(outputs, "texts"), (std::vector<std::string>{"a", "", "[redacted]"}));
  // A list of mixed values is filtered instead: five items go in, and the empty text, the redacted
  // text and the boolean fall out, which leaves a and b in their order.
  EXPECT_EQ(outputTextItems(outputs, "mixed"), (std::vector<std::string>{"a", "b"}));
  // A single text is not treated as a list of one item.
  EXPECT_EQ(outputTextItems(outputs, "text"), std::vector<std::string>{});

  EXPECT_EQ(iisBindingText({}), "");
  // Without a port no colon follows the host. Both `site` and `site_id` are present, and the name
  // wins over the number 2; site_id is used when it stands alone, as in the "on site 1" row of the
  // Details test.
  EXPECT_EQ(iisBindingText({{"host", T("*")}, {"site", T("Default")}, {"site_id", Value::Number(2)},
                            {"store", T("WebHosting")}}),
            "IIS binding * on site Default from store LocalMachine\\WebHosting");

  // Without outputs there is no detail at all, whereas a service without changes reads "no setting
  // changed" in the Details test.
  EXPECT_EQ(windowsServiceBindDetails({}), "");
  // `changed` and `restarted` use the two list forms, and both must end up as names joined by
  // commas. The number 1 in `restarted` is skipped, so adfssrv stands alone.
  EXPECT_EQ(windowsServiceBindDetails(
                {{"service", T("adfs")},
                 {"changed", Value::Texts({"ssl", "token-signing"})},
                 {"restarted", Value::List({T("adfssrv"), Value::Number(1)})},
                 {"previous_thumbprint", T(kTextsThumb)}}),
            ": adfs: changed ssl, token-signing; restarted adfssrv; previous thumbprint=" + kShown);
}

// Anything but 40 hex digits gives an empty text: 39 digits, 41 digits and a G in first place are
// tried. The detail texts rely on this when they leave out a bad thumbprint.
TEST(WorkflowTextTest, DisplayThumbprint) {
  EXPECT_EQ(displayThumbprint(kTextsThumb), kShown);
  EXPECT_EQ(displayThumbprint(kTextsThumb.substr(1)), "");
  EXPECT_EQ(displayThumbprint(kTextsThumb + "0"), "");
  EXPECT_EQ(displayThumbprint("G" + kTextsThumb.substr(1)), "");
}

// Gives each test an open agent and two readers of its event list. The readers lock `mu`
// themselves, so a test must not hold it when it calls them.
class WorkflowProgressTest : public AgentFixture {
 protected:
  // After a failed assertion here GoogleTest does not run the test body, so the tests use agent_
  // without a null check.
  void SetUp() override {
    auto opened = OpenAgent();
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
  }
  // Counts the events of all types, with those that opening the agent may have recorded; compare
  // it with an earlier count and not with zero.
  size_t Events() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().events.size();
  }
  // Returns a copy made under the lock, so the caller can read it after the lock is released. The
  // event list must not be empty.
  Event Last() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().events.back();
  }
  std::unique_ptr<Agent> agent_;
};

// A report becomes an event only when both `step` and `action` are non-empty texts. The rows leave
// one out, make the step empty, or give a number or a boolean in its place.
TEST_F(WorkflowProgressTest, NoEventWithoutTextStepAndAction) {
  const size_t before = Events();
  const std::vector<Map> fields = {
      {{"action", T("file.copy")}},
      {{"step", T("copy")}},
      {{"step", T("")}, {"action", T("file.copy")}},
      {{"step", Value::Number(1)}, {"action", T("file.copy")}},
      {{"step", T("copy")}, {"action", Value::Bool(true)}},
      {{"step", T("bind")}, {"service", T("adfs")}},  // the service binding's own note
  };
  for (const Map& f : fields) workflowProgress(*agent_, "web", "Workflow step completed", f);
  // The same fields as in the last row under the binding's own message: the lack of an action
  // decides, whatever the message says.
  workflowProgress(*agent_, "web", "Microsoft service binding completed",
                           {{"step", T("bind")}, {"service", T("adfs")}});
  EXPECT_EQ(Events(), before);
}

// Runs one report per row through workflowProgress and compares the type, the resource and the
// full text of the resulting event.
TEST_F(WorkflowProgressTest, MessagesBecomeEvents) {
  const Map copy_outputs = {{"source", T("/a.pem")}, {"destination", T("/b/a.pem")}};
  struct Case {
    std::string message;
    std::string action;
    Map fields;
    std::string type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Workflow step started", "file.copy", {}, "workflow-step-started",
       "Workflow step s \u2014 copy file started"},
      {"Workflow step skipped", "file.copy", {}, "workflow-step-skipped",
       "Workflow step s \u2014 copy file skipped"},
      {"Workflow step completed", "file.copy", {{"outputs", Value::Object(copy_outputs)}},
       "workflow-step-succeeded", "Workflow step s \u2014 copy file completed: /a.pem to /b/a.pem"},
      {"Workflow step will retry", "windows_cert_store.verify",
       {{"error", T("not yet visible")}}, "workflow-step-retrying",
       "Workflow step s \u2014 verify Windows store certificate and private key retrying: not yet "
       "visible (installed with private key; thumbprint=)"},
      {"Workflow step will retry", "windows_cert_store.cleanup", {}, "workflow-step-retrying",
       "Workflow step s \u2014 remove previous Windows store certificate retrying (previous "
       "certificate already absent; replacement retained)"},
      {"Workflow step failed", "iis.bind_certificate",
       {{"error", T("access denied")},
        {"outputs", Value::Object({{"host", T("10.0.0.5")}, {"port", Value::Number(443)},
                                   {"site_id", Value::Number(1)}})}},
       "workflow-step-failed",
       "Workflow step s \u2014 update IIS HTTPS binding failed: access denied (bound on "
       "10.0.0.5:443 on site 1)"},
      {"Workflow step failed", "file.copy", {{"error", T("")}}, "workflow-step-failed",
       "Workflow step s \u2014 copy file failed"},
      {"Windows store clean-up postponed", "windows_cert_store.cleanup",
       {{"outputs", Value::Object({{"removed", Value::Bool(true)}})}}, "workflow-progress",
       "Workflow step s \u2014 remove previous Windows store certificate in progress"},
      {"Workflow step completed", "custom.kind", {{"outputs", Value::Object(copy_outputs)}},
       "workflow-step-succeeded", "Workflow step s \u2014 custom.kind completed"},
  };
  for (const Case& c : cases) {
    // The rows are const, so the map is copied before the shared fields go in. The rows hold only
    // what differs between them.
    Map fields = c.fields;
    fields["step"] = T("s");
    fields["action"] = T(c.action);
    // The workflow's name is part of a report but must not show up in the event text.
    fields["workflow"] = T("wf");
    workflowProgress(*agent_, "web", c.message, fields);
    // If a row recorded nothing, this would be the previous row's event, and the text comparison
    // would fail because neighbouring rows expect different texts.
    const Event e = Last();
    EXPECT_EQ(e.type, c.type) << c.message;
    EXPECT_EQ(e.resource, "web") << c.message;
    EXPECT_EQ(e.message, c.text) << c.message;
  }
}

// The event's text also goes to the service log, at error level for a failed step and at info
// level for a completed one.
TEST_F(WorkflowProgressTest, FailedStepsAreLoggedAtErrorLevel) {
  workflowProgress(*agent_, "web", "Workflow step failed",
                           {{"step", T("copy")}, {"action", T("file.copy")}, {"error", T("disk full")}});
  workflowProgress(*agent_, "web", "Workflow step completed",
                           {{"step", T("copy")}, {"action", T("file.copy")}});
  auto failed = log_->With("Workflow step copy \u2014 copy file failed: disk full");
  // A fatal assertion, because element 0 is read next and an empty result has none.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::kError);
  auto done = log_->With("Workflow step copy \u2014 copy file completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, Level::kInfo);
}

// Uses the function workflowRunLog returns, not workflowProgress directly, since the service log
// record with its attributes is made there.
TEST_F(WorkflowProgressTest, TheRunLogKeepsTheCountOfARedactionWarning) {
  // The workflow and certificate ids are fixed here; the report below names neither, yet the
  // record must carry the workflow.
  const workflow::LogFunc log = workflowRunLog(*agent_, "wf", "web");
  log("warn", workflow::kStepOutputWithheld,
      {{"step", T("copy")},
       {"action", T("process.execute")},
       {"withheld_bytes", Value::Integer(43514)},
       {"outputs", Value::Object({{"out", T("x")}})}});
  const auto logged = log_->With(workflow::kStepOutputWithheld);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::kWarn);
  // Compares the complete attribute map, so an additional attribute fails the test as well. The
  // count arrives as the text 43514, and the outputs with their "x" must stay out of the record.
  EXPECT_EQ(logged[0].attrs, (std::map<std::string, std::string>{{"action", "process.execute"},
                                                                 {"step", "copy"},
                                                                 {"withheld_bytes", "43514"},
                                                                 {"workflow", "wf"}}));
}

// No job is passed to workflowProgress; the event has to pick up the id of the job that is active
// at that moment.
TEST_F(WorkflowProgressTest, TheRunningJobOwnsTheEvent) {
  {
    // The lock must be released at the closing brace, before workflowProgress takes `mu` for
    // itself.
    std::lock_guard lock(agent_->mu);
    agent_->jobRun.activeJobID = "0123456789abcdef0123456789abcdef";
  }
  workflowProgress(*agent_, "web", "Workflow step started",
                           {{"step", T("copy")}, {"action", T("file.copy")}});
  EXPECT_EQ(Last().job_id, "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace corvane::agent
