// The Microsoft-service templates: facts per role, the composed texts, the fields that differ
// between roles, and the shared condition of the optional endpoint check in a dry run.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/writer.h"
#include "base/strings.h"
#include "winsvc/services.h"
#include "workflow/engine.h"
#include "workflow/registry.h"
#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// The result points into t.fields, so it is good only while the template lives and its field list
// is unchanged. Null means that the template has no such field, which FactsPerRole uses to tell
// roles without an endpoint check.
const TemplateField* FieldOf(const Template& t, std::string_view name) {
  for (const TemplateField& f : t.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Hands out a reference into `all`, not a copy, so the vector must outlive its use. Tests that
// need the template after the statement keep the vector in a local or copy the template.
const Template& ByID(const std::vector<Template>& all, std::string_view id) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Template& t) { return t.id == id; });
  EXPECT_NE(it, all.end()) << id;
  return *it;
}

// Comparing the written text pins the order of the keys and the kind of each value too: false and
// "false" would differ.
std::string Written(const json::Object& o) { return json::Write(json::Value::MakeObject(o)); }

// Each of these sentences starts with a space, so they can be joined to one another and to a
// description without a separator.
constexpr std::string_view kLiveSentence =
    " Not verified on a live server: the role commands were tested only against a mocked "
    "PowerShell boundary.";
constexpr std::string_view kRollbackSentence =
    " Rollback: when a later step fails, the previous certificate is bound again.";
constexpr std::string_view kCheckSentence =
    " With a verification hostname, the endpoint is checked afterwards and a mismatch rolls the "
    "binding back.";

// Walks templates and expected rows side by side; a role added, removed or moved needs the same
// change in the table.
TEST(MicrosoftTemplatesTest, FactsPerRole) {
  // The order of the rows matters: row i is compared with template i and with entry i of
  // winsvc::ServiceIDs().
  const struct {
    const char* id;
    const char* name;
    const char* bind;
    int64_t timeout;
    bool rollback;
    size_t steps;
  } rows[] = {
      {"exchange", "Exchange Server", "Bind to Exchange Server", 660, true, 5},
      {"exchange-hybrid", "Exchange Server hybrid connectors", "Bind to Exchange Server hybrid", 660, true, 3},
      {"rd-gateway", "Remote Desktop Gateway", "Bind to Remote Desktop Gateway", 180, true, 5},
      {"rdp-listener", "Remote Desktop listener (RDP)", "Bind to Remote Desktop listener", 180, true, 3},
      {"rds-deployment", "Remote Desktop Services deployment", "Bind to Remote Desktop Services deployment", 180, true, 5},
      {"rras-sstp", "Routing and Remote Access SSTP VPN", "Bind to Routing and Remote Access SSTP", 180, true, 5},
      {"rras-ikev2", "Routing and Remote Access IKEv2 VPN", "Bind to Routing and Remote Access IKEv2", 180, false, 3},
      {"directaccess-iphttps", "DirectAccess IP-HTTPS (deprecated)", "Bind to DirectAccess IP-HTTPS", 180, true, 5},
      {"sql-server", "SQL Server", "Bind to SQL Server", 180, true, 3},
      {"ssrs", "SQL Server Reporting Services", "Bind to SQL Server Reporting Services", 180, true, 5},
      {"adfs", "AD FS", "Bind to AD FS", 180, true, 5},
      {"adfs-wap", "Web Application Proxy (AD FS proxy)", "Bind to Web Application Proxy", 180, true, 5},
      {"nps", "Network Policy Server (PEAP / EAP-TLS)", "Bind to Network Policy Server", 180, true, 3},
      {"winrm-https", "WinRM HTTPS listener", "Bind to WinRM HTTPS listener", 180, true, 5},
  };
  const std::vector<Template> all = microsoftServiceTemplates();
  // Fatal, because the loop runs to all.size() and indexes rows with the same i; a longer list
  // would read past the table.
  ASSERT_EQ(all.size(), std::size(rows));
  EXPECT_EQ(winsvc::ServiceIDs().size(), std::size(rows));
  for (size_t i = 0; i < all.size(); ++i) {
    const Template& t = all[i];
    const auto& row = rows[i];
    // Adds the role's id to each failure message of this pass, since the expectations below are
    // the same lines for all the roles.
    SCOPED_TRACE(row.id);
    EXPECT_EQ(t.id, row.id);
    EXPECT_EQ(t.id, winsvc::ServiceIDs()[i]);
    EXPECT_EQ(t.name, row.name);
    EXPECT_EQ(t.version, "1.0.0");
    EXPECT_EQ(t.vendor, "Corvane");
    EXPECT_EQ(t.minimum_agent_version, "1.5.0");
    EXPECT_EQ(t.category, "microsoft-services");
    EXPECT_EQ(t.platforms, std::vector<std::string>{"windows"});
    EXPECT_EQ(t.workflow.platforms, std::vector<std::string>{"windows"});
    EXPECT_EQ(t.workflow.id, row.id);
    EXPECT_EQ(t.workflow.template_ref->id, row.id);
    EXPECT_EQ(t.workflow.template_ref->version, "1.0.0");
    EXPECT_TRUE(t.workflow.vendor_managed);
    EXPECT_TRUE(t.workflow.secret_refs.empty());
    // Fatal as well: steps[1] and steps[2] are read below without a further check of the size.
    ASSERT_EQ(t.workflow.steps.size(), row.steps);

    const config::WorkflowStep& install = t.workflow.steps[1];
    EXPECT_EQ(install.id, "install");
    EXPECT_EQ(install.name, "Install in LocalMachine\\My");
    EXPECT_EQ(install.action, "windows_cert_store.install");
    EXPECT_EQ(install.failure.mode, "rollback");
    EXPECT_EQ(install.failure.retries, 0);
    EXPECT_EQ(install.timeout_seconds, 0);
    EXPECT_EQ(install.with.Find("store_name")->text(), "My");
    EXPECT_FALSE(install.with.Find("exportable")->bool_value());

    const config::WorkflowStep& bind = t.workflow.steps[2];
    EXPECT_EQ(bind.id, "bind");
    EXPECT_EQ(bind.name, row.bind);
    EXPECT_EQ(bind.action, "windows_service.bind");
    EXPECT_EQ(bind.timeout_seconds, row.timeout);
    EXPECT_EQ(bind.failure.mode, "rollback");
    EXPECT_EQ(bind.failure.retries, 0);
    EXPECT_EQ(bind.with.Find("service")->text(), row.id);
    // The reference names the install step by its id, so renaming that step means changing this
    // input with it.
    EXPECT_EQ(bind.with.Find("thumbprint")->text(), "${steps.install.thumbprint}");

    // Five steps means that the two check steps follow bind; with three, bind is the last. The
    // host and port fields and the two certificate actions must come and go with them.
    const bool checked = row.steps == 5;
    EXPECT_EQ(FieldOf(t, "host") != nullptr, checked);
    EXPECT_EQ(FieldOf(t, "port") != nullptr, checked);
    // Joined with single spaces so that one comparison covers the actions, their order and a
    // duplicate.
    std::string required;
    for (const std::string& a : t.required_actions) required += (required.empty() ? "" : " ") + a;
    EXPECT_EQ(required, checked ? "acme.obtain_certificate windows_cert_store.install "
                                  "windows_service.bind certificate.inspect_endpoint certificate.compare"
                                : "acme.obtain_certificate windows_cert_store.install windows_service.bind");

    // The description ends with the fixed sentences in their order.
    std::string tail = std::string(row.rollback ? kRollbackSentence : "") +
                       std::string(checked ? kCheckSentence : "") + std::string(kLiveSentence);
    // Only the end is compared, since the opening words differ by role. For adfs the tail is all
    // three sentences; for rras-ikev2 it is the live-server sentence alone.
    EXPECT_TRUE(t.description.ends_with(tail)) << t.description;
    // Searches the whole text, because ends_with would still pass if a role without rollback
    // carried the rollback sentence just before the expected tail.
    EXPECT_EQ(t.description.find(kRollbackSentence) != std::string::npos, row.rollback);
  }
}

// Uses rd-gateway as the sample of a role with five steps, so indexes 3 and 4 are the inspection
// and the comparison that FactsPerRole only counts.
TEST(MicrosoftTemplatesTest, CheckStepsShareOneCondition) {
  const std::vector<Template> all = microsoftServiceTemplates();
  const Template& t = ByID(all, "rd-gateway");
  const config::WorkflowStep& after = t.workflow.steps[3];
  const config::WorkflowStep& confirm = t.workflow.steps[4];
  EXPECT_EQ(after.id, "after");
  EXPECT_EQ(after.name, "Inspect the TLS endpoint");
  EXPECT_EQ(after.action, "certificate.inspect_endpoint");
  EXPECT_EQ(Written(after.with), R"({"host":"${variables.host}","port":"${variables.port}"})");
  EXPECT_EQ(after.failure.mode, "rollback");
  EXPECT_EQ(after.failure.retries, 3);
  EXPECT_EQ(after.failure.retry_delay_seconds, 5);
  EXPECT_EQ(confirm.id, "confirm");
  EXPECT_EQ(confirm.name, "Confirm new certificate");
  EXPECT_EQ(confirm.action, "certificate.compare");
  // The expected value comes from the issue step, not from install, and the actual one from the
  // inspection, so confirm can't be resolved without the output of `after`.
  EXPECT_EQ(Written(confirm.with),
            R"({"expected_thumbprint":"${steps.issue.thumbprint}","actual_thumbprint":"${steps.after.thumbprint}"})");
  EXPECT_EQ(confirm.failure.retries, 0);
  // Both steps must carry the same condition: were `after` skipped alone, confirm would refer to a
  // thumbprint that no step produced.
  for (const config::WorkflowStep* step : {&after, &confirm}) {
    ASSERT_TRUE(step->when.has_value());
    EXPECT_EQ(step->when->op, "exists");
    EXPECT_EQ(step->when->left.text(), "${variables.host}");
    // "exists" looks at the left operand alone, so the right one stays null.
    EXPECT_TRUE(step->when->right.is_null());
  }
  const TemplateField* host = FieldOf(t, "host");
  EXPECT_EQ(host->label, "Verification hostname (optional)");
  EXPECT_FALSE(host->required);
  // The default is an empty text rather than no default. The dry-run test below shows why this
  // matters: an empty host skips the check steps, while an absent one fails the whole run.
  EXPECT_EQ(host->default_value->text(), "");
}

// Covers what the table above leaves out: labels, defaults and bind inputs that differ by role.
// The field pointers point into `all`, which stays unchanged to the end of the test.
TEST(MicrosoftTemplatesTest, RoleFields) {
  const std::vector<Template> all = microsoftServiceTemplates();

  const TemplateField* winrm_port = FieldOf(ByID(all, "winrm-https"), "port");
  EXPECT_EQ(winrm_port->label, "Verification port");
  EXPECT_EQ(winrm_port->default_value->text(), "5986");
  EXPECT_EQ(winrm_port->description, "The TLS port of the endpoint, usually 5986.");
  EXPECT_TRUE(winrm_port->required);

  // Here one port variable serves two steps: bind passes it on as the port of the binding, and the
  // optional check reads it too. Hence a label other than "Verification port".
  const Template& ssrs = ByID(all, "ssrs");
  const TemplateField* ssrs_port = FieldOf(ssrs, "port");
  EXPECT_EQ(ssrs_port->label, "HTTPS port");
  EXPECT_EQ(ssrs_port->description,
            "The port of the existing HTTPS binding, usually 443; the optional check uses it too.");
  EXPECT_EQ(Written(ssrs.workflow.steps[2].with),
            R"({"service":"ssrs","thumbprint":"${steps.install.thumbprint}","instance":"${variables.instance}",)"
            R"("ip":"${variables.ip}","port":"${variables.port}","restart":"${variables.restart}"})");

  const Template& sql = ByID(all, "sql-server");
  // The single account variable is wrapped in a list, and exportable is a real boolean, not text.
  EXPECT_EQ(Written(sql.workflow.steps[1].with),
            R"({"store_name":"My","exportable":false,"read_principals":["${variables.service_account}"]})");
  const TemplateField* account = FieldOf(sql, "service_account");
  EXPECT_TRUE(account->required);
  // No default at all, so the account has to be entered; nps, further down, fills in NETWORK
  // SERVICE instead.
  EXPECT_FALSE(account->default_value.has_value());
  EXPECT_TRUE(account->description.ends_with(
      " Enter a Windows account name: DOMAIN\\name, NT SERVICE\\name or NT AUTHORITY\\NETWORK SERVICE."));
  EXPECT_FALSE(FieldOf(sql, "restart")->default_value->bool_value());
  EXPECT_EQ(FieldOf(sql, "restart")->label, "Restart the SQL Server instance after a change");
  // Roles without readers install without them.
  EXPECT_EQ(ByID(all, "exchange").workflow.steps[1].with.Find("read_principals"), nullptr);
  EXPECT_EQ(FieldOf(ByID(all, "nps"), "service_account")->default_value->text(),
            "NT AUTHORITY\\NETWORK SERVICE");
  EXPECT_TRUE(FieldOf(ByID(all, "adfs"), "service_account")->description.find("$.") !=
              std::string::npos);

  // exchange and exchange-hybrid each own their copy of the Exchange fields.
  std::vector<Template> fresh = microsoftServiceTemplates();
  // Casting const away is allowed here because `fresh` itself is not const; `all` is left alone,
  // so the checks that use it are not affected.
  Template& exchange = const_cast<Template&>(ByID(fresh, "exchange"));
  const Template& hybrid = ByID(fresh, "exchange-hybrid");
  EXPECT_TRUE(FieldOf(exchange, "exchange_iis")->default_value->bool_value());
  EXPECT_FALSE(FieldOf(hybrid, "exchange_iis")->default_value->bool_value());
  // Overwrites each default first and then drops the fields, so that sharing of either the values
  // or the list would show in the hybrid template.
  for (TemplateField& f : exchange.fields) f.default_value = json::Value::Bool(false);
  exchange.fields.clear();
  EXPECT_FALSE(FieldOf(hybrid, "exchange_iis")->default_value->bool_value());
  // This is the telling check: exchange_iis is false in the hybrid anyway, but exchange_smtp is
  // true and would have turned false if the defaults were shared.
  EXPECT_TRUE(FieldOf(hybrid, "exchange_smtp")->default_value->bool_value());
  // A new call must start from untouched values, so the edits above may not reach anything the
  // function keeps between calls.
  EXPECT_TRUE(FieldOf(ByID(microsoftServiceTemplates(), "exchange"), "exchange_iis")
                  ->default_value->bool_value());
  EXPECT_EQ(Written(hybrid.workflow.steps[2].with),
            R"({"service":"exchange-hybrid","thumbprint":"${steps.install.thumbprint}",)"
            R"("send_connectors":["${variables.send_connector}"],"receive_connectors":["${variables.receive_connector}"],)"
            R"("exchange_iis":"${variables.exchange_iis}","exchange_smtp":"${variables.exchange_smtp}",)"
            R"("exchange_imap":"${variables.exchange_imap}","exchange_pop":"${variables.exchange_pop}"})");

  const Template& wap = ByID(all, "adfs-wap");
  // Fatal, since both entries are indexed next. The role has no fields beyond those of the check,
  // and so bind receives just the service and the thumbprint.
  ASSERT_EQ(wap.fields.size(), 2u);
  EXPECT_EQ(wap.fields[0].name, "host");
  EXPECT_EQ(wap.fields[1].name, "port");
  EXPECT_EQ(wap.fields[1].default_value->text(), "443");
  EXPECT_EQ(Written(wap.workflow.steps[2].with),
            R"({"service":"adfs-wap","thumbprint":"${steps.install.thumbprint}"})");

  const Template& ikev2 = ByID(all, "rras-ikev2");
  // This wording differs from kRollbackSentence on purpose of the table above, where rras-ikev2
  // has rollback set to false and the sentence must not be found.
  EXPECT_TRUE(ikev2.description.ends_with("Rollback: not applicable (store install only)." +
                                          std::string(kLiveSentence)));
}

// A role that isn't known must still give a template: the name after "Bind to " is empty, the
// timeout is 60 instead of the 180 or 660 of the known roles, and neither check steps nor a
// rollback sentence are added.
TEST(MicrosoftTemplatesTest, AnUnknownRoleBuildsWithAnEmptyRecord) {
  windowsServiceTemplate d{.id = "x", .name = "X", .service = "no-such-role", .description = "D."};
  const Template t = d.toTemplate();
  ASSERT_EQ(t.workflow.steps.size(), 3u);
  EXPECT_EQ(t.workflow.steps[2].name, "Bind to ");
  EXPECT_EQ(t.workflow.steps[2].timeout_seconds, 60);
  EXPECT_EQ(t.description, "D." + std::string(kLiveSentence));
}

// Each kind of the template keeps its real definition (inputs, outputs, platforms) but answers its
// dry run at once with a thumbprint for every output, so only the engine's handling of the shared
// condition is under test.
std::shared_ptr<Registry> ReadyRegistry(const Template& t) {
  auto real = DefaultRegistry();
  auto registry = std::make_shared<Registry>();
  for (const std::string& type : t.required_actions) {
    auto action = std::make_shared<basicAction>();
    action->definition = real->Get(type, 1)->Definition();
    // The outputs are captured as a copy. Capturing the shared pointer instead would make the
    // action own itself through its preflight and never be freed.
    action->preflight = [outputs = action->definition.outputs](const base::Context&,
                                                               const ActionContext&, const Map&) {
      Map out;
      for (const Field& f : outputs) out[f.name] = Value::Text("0123456789ABCDEF0123456789ABCDEF01234567");
      return base::Result<Map>(std::move(out));
    };
    EXPECT_TRUE(registry->Register(action)) << type;
  }
  return registry;
}

TEST(MicrosoftTemplatesTest, HostDecidesTheCheckStepsInADryRun) {
  // Has to be a copy: the vector returned by the call is gone at the end of this statement, and a
  // reference into it would dangle.
  const Template t = ByID(microsoftServiceTemplates(), "winrm-https");
  const Engine engine(ReadyRegistry(t));
  const struct {
    const char* name;
    // nullopt leaves the variable unset, which is a different case from setting it to an empty
    // text.
    std::optional<json::Value> host;
    // One status per step in the order of the run; empty when the run is refused before a step
    // starts.
    std::vector<std::string> statuses;
    bool succeeded;
    std::string error;
  } cases[] = {
      {"empty host skips", json::Value::String(""),
       {"succeeded", "succeeded", "succeeded", "skipped", "skipped"}, true, ""},
      {"host set runs", json::Value::String("www.example.com"),
       {"succeeded", "succeeded", "succeeded", "succeeded", "succeeded"}, true, ""},
      // The run validates before its first step, so the unresolvable reference stops it there.
      {"absent host fails", std::nullopt, {}, false,
       R"(step "after" references missing workflow variable "variables.host")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a host set by one case doesn't remain for the next.
    config::Workflow w = t.workflow;
    // Address and port are set in each case, so that host is the one difference between them.
    w.variables.Set("address", json::Value::String("*"));
    w.variables.Set("port", json::Value::Int(5986));
    if (c.host) w.variables.Set("host", *c.host);
    RunOptions options;
    options.dry_run = true;
    const Result r = engine.Run(base::Context::Background(), w, options);
    std::vector<std::string> statuses;
    for (const StepResult& s : r.steps) statuses.push_back(s.status);
    // On a mismatch this prints the run's error and that of its last step, if there is one.
    EXPECT_EQ(statuses, c.statuses) << r.error << (r.steps.empty() ? "" : r.steps.back().error);
    EXPECT_EQ(r.error.empty(), c.succeeded) << r.error;
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
}  // namespace corvane::workflow
