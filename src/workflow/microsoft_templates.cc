// The Microsoft-service templates: each issues a certificate, installs it in LocalMachine\My and
// hands it to one server role through that role's binding script; roles with a TLS endpoint may
// check afterwards that the endpoint serves the new certificate.
#include <utility>

#include "winsvc/services.h"
#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// Used where a failure must undo the earlier steps. The retry settings stay at the FailurePolicy
// defaults; the endpoint inspection, which does retry, spells out its own policy instead.
config::FailurePolicy RollbackNoRetry() { return config::FailurePolicy{.mode = "rollback"}; }

// Never marked as required, because a default value is always supplied.
TemplateField BoolField(std::string name, std::string label, std::string help, bool value) {
  return makeField(std::move(name), std::move(label), "boolean", false, json::Value::Bool(value),
                   std::move(help));
}

// A missing value and an empty one differ: nullopt leaves the field without a default, so a
// required field has to be filled in by the user, while "" gives an optional field an empty
// default. The send connector uses the first, the receive connector the second.
TemplateField TextField(std::string name, std::string label, std::string help, bool required,
                        std::optional<std::string> value) {
  std::optional<json::Value> def;
  if (value) def = json::Value::String(std::move(*value));
  return makeField(std::move(name), std::move(label), "string", required, std::move(def),
                   std::move(help));
}

// The field is always called restart, and each role that uses it must also list restart in its
// binding inputs, or the choice never reaches the bind step. The default differs by role: on for
// AD FS, for example, but off for SQL Server, where a restart interrupts the instance.
TemplateField RestartField(const std::string& label, bool value) {
  return BoolField("restart", "Restart " + label + " after a change",
                   "On: the service is restarted so it uses the new certificate at once; "
                   "connections drop briefly. Off: it uses the certificate after its next restart.",
                   value);
}

// The field name is fixed, and a role that uses this field passes the same name, service_account,
// as its readers argument. That is how toTemplate finds the account to grant read access to the
// key, so the two spellings must stay equal. The sentence explains which account the role runs as.
TemplateField AccountField(const std::string& sentence, std::optional<std::string> value) {
  return TextField("service_account", "Account that reads the private key",
                   sentence +
                       " Enter a Windows account name: DOMAIN\\name, NT SERVICE\\name or NT "
                       "AUTHORITY\\NETWORK SERVICE.",
                   true, std::move(value));
}


// Only the IIS default varies, because choosing IIS leads to an iisreset: it is on for plain
// Exchange and off for the hybrid connectors. SMTP starts on for both, IMAP4 and POP3 off.
std::vector<TemplateField> ExchangeFields(bool iis) {
  return {
      BoolField("exchange_iis", "Use for IIS (Outlook on the web, EWS, ActiveSync)",
                "Enable the certificate for IIS. IIS is reset with iisreset /noforce after a change.",
                iis),
      BoolField("exchange_smtp", "Use for SMTP", "Enable the certificate for SMTP (STARTTLS).", true),
      BoolField("exchange_imap", "Use for IMAP4", "Enable the certificate for IMAP4.", false),
      BoolField("exchange_pop", "Use for POP3", "Enable the certificate for POP3.", false),
  };
}

// These names must match those in ExchangeFields, since each becomes a reference to the field of
// that name.
json::Object ExchangeInputs() {
  return variableRefs({"exchange_iis", "exchange_smtp", "exchange_imap", "exchange_pop"});
}

const std::string kNetworkService = "NT AUTHORITY\\NETWORK SERVICE";

// The table of roles. Each entry pairs the fields a user fills in with the binding inputs that
// refer to them by name, and toTemplate turns the entry into a full workflow. A name in the
// binding needs a field with the same name, either here or among the host and port fields that
// toTemplate adds.
std::vector<windowsServiceTemplate> Definitions() {
  std::vector<windowsServiceTemplate> out;
  // The last two arguments switch parts of the workflow on. A non-empty readers names the field
  // holding the account that gets read access to the private key. A non-zero check_port adds the
  // host and port fields and the endpoint check, with that number as the default port.
  auto add = [&](std::string id, std::string name, std::string description,
                 std::vector<TemplateField> fields, json::Object binding, std::string readers,
                 int64_t check_port) {
    windowsServiceTemplate d;
    // Copied before the next line moves the id away; in the other order the service would be taken
    // from a moved-from string. The template id therefore doubles as the service name that the
    // bind step receives.
    d.service = id;
    d.id = std::move(id);
    d.name = std::move(name);
    d.description = std::move(description);
    d.fields = std::move(fields);
    d.binding = std::move(binding);
    d.readers = std::move(readers);
    d.checkPort = check_port;
    out.push_back(std::move(d));
  };

  // The check uses 443, the HTTPS port, so it looks at what IIS serves and not at SMTP, IMAP4 or
  // POP3.
  add("exchange", "Exchange Server",
      "Install the certificate in LocalMachine\\My and enable it for the selected Exchange "
      "services (Enable-ExchangeCertificate, Exchange Management Shell). Restarts: IIS (iisreset "
      "/noforce) only when IIS is selected and changed.",
      ExchangeFields(true), ExchangeInputs(), "", 443);

  {
    // IIS starts off, in line with the description's promise of no restarts unless IIS is
    // selected.
    std::vector<TemplateField> fields = ExchangeFields(false);
    fields.push_back(TextField(
        "send_connector", "Send connector",
        "The hybrid send connector, for example \"Outbound to Office 365 - <GUID>\".", true,
        std::nullopt));
    // Optional, with an empty default, so that a hybrid setup can change the send connector alone.
    fields.push_back(TextField("receive_connector", "Receive connector (optional)",
                               "The receive connector the hybrid configuration secures, for "
                               "example \"Default Frontend EX01\". Leave empty to change only "
                               "the send connector.",
                               false, ""));
    json::Object binding;
    binding.Set("send_connectors", json::Value::Array({variableRef("send_connector")}));
    // Both connector inputs are arrays of one reference. The array is built before any value is
    // known, so with the field left empty it still has one element, which refers to an empty
    // value.
    binding.Set("receive_connectors", json::Value::Array({variableRef("receive_connector")}));
    const json::Object exchange = ExchangeInputs();
    // Adds the four Exchange switches next to the two connector lists; the key names do not
    // overlap.
    for (const json::Member& m : exchange.members()) binding.Set(m.key, m.value);
    // Port 0 leaves out the host and port fields and the endpoint check, so this workflow ends
    // with the bind step.
    add("exchange-hybrid", "Exchange Server hybrid connectors",
        "Install the certificate in LocalMachine\\My, enable it for the selected Exchange "
        "services and set it as the TLS certificate name of the named hybrid send and receive "
        "connectors (Set-SendConnector, Set-ReceiveConnector -TlsCertificateName). Restarts: "
        "none, unless IIS is selected (iisreset /noforce).",
        std::move(fields), std::move(binding), "", 0);
  }

  add("rd-gateway", "Remote Desktop Gateway",
      "Install the certificate in LocalMachine\\My and set it as the RD Gateway SSL certificate "
      "(RemoteDesktopServices provider, RDS:\\GatewayServer\\SSLCertificate). Restarts: the "
      "TSGateway service, which drops gateway connections briefly.",
      {RestartField("RD Gateway (TSGateway)", true)}, variableRefs({"restart"}), "", 443);

  // The service account is not a binding input: it is used only by the install step, through
  // readers, to grant access to the key. The bind step gets just the listener name.
  add("rdp-listener", "Remote Desktop listener (RDP)",
      "Install the certificate in LocalMachine\\My, grant the Remote Desktop service account read "
      "access to its key and set it on the RDP listener "
      "(Win32_TSGeneralSetting.SSLCertificateSHA1Hash). Restarts: none; new connections use the "
      "certificate.",
      {TextField("terminal_name", "Remote Desktop listener", "The listener to update, usually RDP-Tcp.",
                 true, "RDP-Tcp"),
       AccountField("Remote Desktop Services (TermService) runs as NETWORK SERVICE, which must "
                    "read the private key.",
                    kNetworkService)},
      variableRefs({"terminal_name"}), "service_account", 0);

  // All four roles start selected. The broker name is passed on even when empty, which stands for
  // this computer according to the help text.
  add("rds-deployment", "Remote Desktop Services deployment",
      "Install the certificate in LocalMachine\\My on the RD Connection Broker and set it for the "
      "selected deployment roles (Set-RDCertificate: RD Gateway, RD Web Access, RD Connection "
      "Broker redirector and publishing). Restarts: the RemoteDesktop module applies the "
      "certificate to each role itself.",
      {BoolField("rds_gateway", "RD Gateway role", "Set the certificate for the RD Gateway role.", true),
       BoolField("rds_web_access", "RD Web Access role",
                 "Set the certificate for the RD Web Access role.", true),
       BoolField("rds_redirector", "RD Connection Broker: enable single sign-on",
                 "Set the certificate for the RD Connection Broker redirector role.", true),
       BoolField("rds_publishing", "RD Connection Broker: publishing",
                 "Set the certificate for the RD Connection Broker publishing role.", true),
       TextField("connection_broker", "RD Connection Broker (optional)",
                 "The connection broker's DNS name. Leave empty when this computer is the broker.",
                 false, "")},
      variableRefs({"rds_gateway", "rds_web_access", "rds_redirector", "rds_publishing",
                  "connection_broker"}),
      "", 443);

  add("rras-sstp", "Routing and Remote Access SSTP VPN",
      "Install the certificate in LocalMachine\\My and set it as the Remote Access SSL "
      "certificate for SSTP, also for an Always On VPN device tunnel over SSTP (Set-RemoteAccess "
      "-SslCertificate). Restarts: the RemoteAccess service, which drops VPN connections.",
      {RestartField("Routing and Remote Access", true)}, variableRefs({"restart"}), "", 443);

  // Nothing is bound for IKEv2, so the bind step only checks the configuration and the
  // certificate. Restart starts off, unlike for SSTP, and port 0 means there is no TLS endpoint
  // check.
  add("rras-ikev2", "Routing and Remote Access IKEv2 VPN",
      "Install the certificate in LocalMachine\\My for IKEv2, also for Always On VPN user and "
      "device tunnels. RRAS selects the machine certificate itself by its Server Authentication "
      "EKU and name, so nothing is bound: the step checks that RRAS VPN is configured "
      "(Get-VpnServerConfiguration) and that the certificate can be selected. Restarts: "
      "RemoteAccess only when selected. Clients must trust the issuing CA and match the server "
      "name. Rollback: not applicable (store install only).",
      {RestartField("Routing and Remote Access", false)}, variableRefs({"restart"}), "", 0);

  add("directaccess-iphttps", "DirectAccess IP-HTTPS (deprecated)",
      "Install the certificate in LocalMachine\\My and set it as the DirectAccess IP-HTTPS "
      "certificate (Set-RemoteAccess -SslCertificate). Restarts: the RemoteAccess service, which "
      "drops DirectAccess connections. Microsoft has deprecated DirectAccess; plan a move to "
      "Always On VPN.",
      {RestartField("Routing and Remote Access", true)}, variableRefs({"restart"}), "", 443);

  // With restart off, the default, the instance keeps its old certificate until it next restarts.
  // There is no endpoint check, as the port is 0. The account has no default because it depends on
  // the instance.
  add("sql-server", "SQL Server",
      "Install the certificate in LocalMachine\\My, grant the SQL Server service account read "
      "access to its key and set it as the instance's TLS certificate (registry "
      "SuperSocketNetLib\\Certificate). Restarts: the instance service only when selected; "
      "otherwise SQL Server uses the certificate from its next restart. Rollback: the previous "
      "registry value is set again.",
      {TextField("instance", "SQL Server instance",
                 "The instance name: MSSQLSERVER for the default instance, or the named instance.",
                 true, "MSSQLSERVER"),
       AccountField("The SQL Server service account, for example NT SERVICE\\MSSQLSERVER "
                    "(default instance) or NT SERVICE\\MSSQL$SALES.",
                    std::nullopt),
       RestartField("the SQL Server instance", false)},
      variableRefs({"instance", "restart"}), "service_account", 0);

  // The binding refers to port, but no such field is listed here: toTemplate adds it because the
  // check port is not 0. Changing 443 to 0 would leave that reference without a field. One port
  // value then serves both the binding and the optional check.
  add("ssrs", "SQL Server Reporting Services",
      "Install the certificate in LocalMachine\\My and replace the certificate of the existing "
      "Reporting Services SSL bindings on the IP address and port "
      "(MSReportServer_ConfigurationSetting RemoveSSLCertificateBindings and "
      "CreateSSLCertificateBinding). The HTTPS URL must already be configured. Restarts: the "
      "Reporting Services service.",
      {TextField("instance", "Reporting Services instance",
                 "SSRS for SQL Server 2017 and later, PBIRS for Power BI Report Server, or the "
                 "instance name.",
                 true, "SSRS"),
       TextField("ip", "Binding IP address",
                 "The IP address of the existing HTTPS binding, usually 0.0.0.0.", true, "0.0.0.0"),
       RestartField("Reporting Services", true)},
      variableRefs({"instance", "ip", "port", "restart"}), "", 443);

  // The account has no default, since each farm has its own. It is used for the key access in the
  // install step, while the binding takes only the restart choice.
  add("adfs", "AD FS",
      "Install the certificate in LocalMachine\\My, grant the AD FS service account read access "
      "to its key and set it as the AD FS SSL and service communications certificate "
      "(Set-AdfsSslCertificate, Set-AdfsCertificate -CertificateType Service-Communications). Run "
      "it on every AD FS server of the farm. Restarts: adfssrv.",
      {AccountField("The AD FS service account or group managed service account, for example "
                    "EXAMPLE\\gmsa-adfs$.",
                    std::nullopt),
       RestartField("AD FS (adfssrv)", true)},
      variableRefs({"restart"}), "service_account", 443);

  // Has no fields or binding inputs of its own; the bind step still gets the service name and
  // thumbprint from toTemplate, and the user still sees the host and port fields.
  add("adfs-wap", "Web Application Proxy (AD FS proxy)",
      "Install the certificate in LocalMachine\\My and set it as the Web Application Proxy SSL "
      "certificate (Set-WebApplicationProxySslCertificate). Restarts: none.",
      {}, {}, "", 443);

  // The policy name has no default and must be entered, because it selects the one policy whose
  // EAP settings are replaced. NETWORK SERVICE is filled in as the account but can be changed.
  add("nps", "Network Policy Server (PEAP / EAP-TLS)",
      "Install the certificate in LocalMachine\\My, grant the NPS service account read access to "
      "its key and replace the server certificate in the EAP configuration of the named network "
      "policy (netsh nps export, edit the policy's msEAPConfiguration, netsh nps import; the "
      "export, which holds the RADIUS shared secrets, stays in a folder only SYSTEM and "
      "Administrators can open and is deleted afterwards). Restarts: the NPS service (IAS). "
      "Rollback: the previous certificate is put back into the policy.",
      {TextField("policy", "Network policy",
                 "The NPS network policy whose PEAP or EAP-TLS server certificate is replaced.",
                 true, std::nullopt),
       AccountField("NPS (IAS) runs as NETWORK SERVICE, which must read the private key.",
                    kNetworkService),
       RestartField("NPS (IAS)", true)},
      variableRefs({"policy", "restart"}), "service_account", 0);

  // 5986 is the standard WinRM HTTPS port. It is used only by the endpoint check, because the
  // binding names the listener by address and has no port input.
  add("winrm-https", "WinRM HTTPS listener",
      "Install the certificate in LocalMachine\\My and set it on the existing WinRM HTTPS "
      "listener (WSMan provider, CertificateThumbprint). The listener is not created, and its "
      "Hostname must match the certificate. Restarts: none.",
      {TextField("address", "Listener address",
                 "The address of the existing HTTPS listener: * or IP:<address>.", true, "*")},
      variableRefs({"address"}), "", 5986);
  return out;
}

}  // namespace

// Turns one table entry into a workflow that issues, installs and binds, followed by an inspection
// and a comparison when the role has a check port. The steps are linked by id: bind reads the
// thumbprint that install reports. Every step built here rolls back on failure, so a bad endpoint
// result also undoes the binding.
Template windowsServiceTemplate::toTemplate() const {
  // A service missing from the lookup gives an empty Service instead of an error, and the step
  // name, timeout and rollback sentence below then come from its default values. Ids in the table
  // must therefore match the names winsvc knows.
  const winsvc::Service role = winsvc::Lookup(service).value_or(winsvc::Service{});

  // A copy, because the method is const and the host and port fields are added only to the
  // template.
  std::vector<TemplateField> template_fields = fields;
  if (checkPort != 0) {
    const std::string port_text = std::to_string(checkPort);
    // Optional and empty by default; the check steps below depend on it, so leaving it empty gives
    // a workflow that stops after the binding.
    template_fields.push_back(TextField(
        "host", "Verification hostname (optional)",
        "A hostname the service presents on TLS, covered by the certificate. When set, the "
        "endpoint is inspected after the binding and must serve the new certificate. Leave empty "
        "to skip the check.",
        false, ""));
    // Tells whether the port is also an input of the binding or serves only the check, which
    // changes the label and help. For ssrs the field reads "HTTPS port"; for winrm-https it reads
    // "Verification port", with 5986 as the default.
    const bool bound_port = binding.Find("port") != nullptr;
    template_fields.push_back(makeField(
        "port", bound_port ? "HTTPS port" : "Verification port", "integer", true,
        json::Value::Int(checkPort),
        bound_port ? "The port of the existing HTTPS binding, usually " + port_text +
                         "; the optional check uses it too."
                   : "The TLS port of the endpoint, usually " + port_text + "."));
  }

  json::Object install;
  install.Set("store_name", json::Value::String("My"));
  // The private key cannot be exported from the store once it is installed.
  install.Set("exportable", json::Value::Bool(false));
  // Refers to the account field by name, so the grant uses whatever account the user entered.
  // Roles without readers leave the input out altogether instead of sending an empty list.
  if (!readers.empty()) install.Set("read_principals", json::Value::Array({variableRef(readers)}));

  json::Object bind;
  bind.Set("service", json::Value::String(service));
  // Filled in at run time from the output of the step with the id install; renaming that step
  // without changing this text breaks the link.
  bind.Set("thumbprint", json::Value::String("${steps.install.thumbprint}"));
  // The role's own inputs are added last, so none of them may be called service or thumbprint.
  for (const json::Member& m : binding.members()) bind.Set(m.key, m.value);

  // Install must come before bind, which needs the certificate in the store and its thumbprint.
  // The bind step gets 60 seconds more than the role's own timeout, so a role limit of 300 seconds
  // gives a step limit of 360 and the inner limit is reached first.
  std::vector<config::WorkflowStep> steps{
      issueStep(),
      makeStep("install", "Install in LocalMachine\\My", "windows_cert_store.install",
               std::move(install), RollbackNoRetry()),
      makeStep("bind", "Bind to " + role.Name, "windows_service.bind", std::move(bind),
               RollbackNoRetry(), role.Timeout.Seconds() + 60),
  };

  std::string text = description;
  // Added only for roles whose binding can be undone, so the text does not promise a rollback the
  // role lacks.
  if (role.Rollback) text += " Rollback: when a later step fails, the previous certificate is bound again.";
  if (checkPort != 0) {
    // Both check steps share this condition, so they run or are skipped together; a comparison
    // without the inspection before it would have nothing from the endpoint to compare.
    const config::Condition hostSet{.op = "exists", .left = variableRef("host"), .right = json::Value::Null()};
    json::Object endpoint;
    endpoint.Set("host", variableRef("host"));
    endpoint.Set("port", variableRef("port"));
    // Retries allow for a service that is still restarting after the bind step: 3 retries with 5
    // seconds between them give it about 15 seconds before the binding is rolled back.
    config::WorkflowStep after =
        makeStep("after", "Inspect the TLS endpoint", "certificate.inspect_endpoint",
                 std::move(endpoint),
                 config::FailurePolicy{.mode = "rollback", .retries = 3, .retry_delay_seconds = 5});
    after.when = hostSet;
    // Not given retries of its own, unlike the inspection: a mismatch goes straight to rollback.
    config::WorkflowStep confirm = makeStep("confirm", "Confirm new certificate", "certificate.compare",
                                            confirmationInputs(), RollbackNoRetry());
    confirm.when = hostSet;
    // The inspection has to be added first, since the comparison works on what it read.
    steps.push_back(std::move(after));
    steps.push_back(std::move(confirm));
    text += " With a verification hostname, the endpoint is checked afterwards and a mismatch "
            "rolls the binding back.";
  }
  text += " Not verified on a live server: the role commands were tested only against a mocked "
          "PowerShell boundary.";

  // The base template is built first, and the description, category, minimum agent version and
  // fields are then set on it. The fields go in last, including host and port where the role has a
  // check.
  Template t = templateAround(id, name, {"windows"}, {}, std::move(steps));
  t.description = std::move(text);
  t.minimum_agent_version = "1.5.0";
  t.category = "microsoft-services";
  t.fields = std::move(template_fields);
  return t;
}

// Keeps the order of the table, so moving an entry in Definitions also moves it in the returned
// list.
std::vector<Template> microsoftServiceTemplates() {
  std::vector<Template> out;
  for (const windowsServiceTemplate& d : Definitions()) out.push_back(d.toTemplate());
  return out;
}

}  // namespace corvane::workflow
