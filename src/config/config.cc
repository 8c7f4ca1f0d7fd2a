/*
 * Ties each configuration record to its JSON keys and turns whole documents into text and back. A
 * record supplies one table that pairs key names with member pointers, and reading and writing
 * both go through it, so an entry added here takes effect in both directions. Records nested in
 * others bring their own tables, which makes the table of Config the root from which a whole
 * document is reached. The tables describe shape only; whether a value makes sense is not checked
 * here. DecodeStrict and EncodeIndented are the entry points for a complete document and keep no
 * state between calls.
 */
#include "config/config.h"

namespace corvane::config {

using json::Field;
using json::Optional;

// Field does not make a key mandatory on input; it differs from Optional in what gets written. An
// account read from {"id":"le","terms_agreed":true} is accepted, with directory and email left as
// empty strings.
const json::Table<Account>& Account::JsonTable() {
  // A function-local static is built on the first call, exactly once even when threads race to it,
  // and no other file's static initialisation can see it half made. Callers get a reference to
  // this one object, so the table must stay static.
  static const json::Table<Account> table{
      Field("id", &Account::id),
      Optional("name", &Account::name),
      Field("directory", &Account::directory),
      Field("email", &Account::email),
      Field("terms_agreed", &Account::terms_agreed),
      Optional("eab_key_id", &Account::eab_key_id),
      Optional("source", &Account::source),
  };
  return table;
}

const json::Table<Delegation>& Delegation::JsonTable() {
  // The key strings are not checked by the compiler, unlike the member pointers beside them. Since
  // unknown keys are refused on reading, renaming or removing an entry makes existing documents
  // that use the old key fail to load.
  static const json::Table<Delegation> table{
      Field("id", &Delegation::id),
      Field("domain", &Delegation::domain),
      Field("api_base", &Delegation::api_base),
      Field("cname_target", &Delegation::cname_target),
  };
  return table;
}

const json::Table<Challenge>& Challenge::JsonTable() {
  // An Optional number is left out when it is 0, so "port": 0 in the input and no port at all give
  // the same record and the same output. Code that uses the record has to treat 0 as "not set".
  static const json::Table<Challenge> table{
      Field("type", &Challenge::type),
      Optional("mode", &Challenge::mode),
      Optional("webroot_path", &Challenge::webroot_path),
      Optional("bind_address", &Challenge::bind_address),
      Optional("port", &Challenge::port),
  };
  return table;
}

const json::Table<PrivateCAIssuer>& PrivateCAIssuer::JsonTable() {
  // The two day counts follow the zero rule too: a validity_days of 90 is written back, while an
  // explicit 0 disappears on the next write.
  static const json::Table<PrivateCAIssuer> table{
      Field("api_base", &PrivateCAIssuer::api_base),
      Field("ca_id", &PrivateCAIssuer::ca_id),
      Optional("ca_fingerprint_sha256", &PrivateCAIssuer::ca_fingerprint_sha256),
      Optional("validity_days", &PrivateCAIssuer::validity_days),
      Optional("ip_addresses", &PrivateCAIssuer::ip_addresses),
      Optional("renew_before_days", &PrivateCAIssuer::renew_before_days),
      Optional("profile", &PrivateCAIssuer::profile),
  };
  return table;
}

const json::Table<Certificate>& Certificate::JsonTable() {
  // deployment_id and deployment_ids are bound as two independent keys. Nothing here merges them
  // or prefers one, so a document may carry both and both survive a round trip. The same holds for
  // issuer and private_ca.
  static const json::Table<Certificate> table{
      Field("id", &Certificate::id),
      Optional("friendly_name", &Certificate::friendly_name),
      Optional("issuer", &Certificate::issuer),
      Optional("private_ca", &Certificate::private_ca),
      Field("account_id", &Certificate::account_id),
      Field("domains", &Certificate::domains),
      Field("key_type", &Certificate::key_type),
      Optional("profile", &Certificate::profile),
      Optional("preferred_chain", &Certificate::preferred_chain),
      Optional("omit_common_name", &Certificate::omit_common_name),
      Optional("challenge", &Certificate::challenge),
      Optional("deployment_id", &Certificate::deployment_id),
      Optional("deployment_ids", &Certificate::deployment_ids),
      Optional("workflow_id", &Certificate::workflow_id),
      Field("enabled", &Certificate::enabled),
  };
  return table;
}

const json::Table<Output>& Output::JsonTable() {
  // Optional flags are written only when true. An explicit "exportable": false is dropped on
  // output, yet reads back as false, so the text changes but the setting does not.
  static const json::Table<Output> table{
      Field("id", &Output::id),
      Field("kind", &Output::kind),
      Optional("directory", &Output::directory),
      Optional("name", &Output::name),
      Optional("store_name", &Output::store_name),
      Optional("exportable", &Output::exportable),
      Optional("read_principals", &Output::read_principals),
      Optional("backup_directory", &Output::backup_directory),
      Optional("keytool", &Output::keytool),
      Optional("alias", &Output::alias),
      Optional("unencrypted_key", &Output::unencrypted_key),
  };
  return table;
}

const json::Table<Installation>& Installation::JsonTable() {
  // kind sits fourth, behind three optional keys, because the entries set the output order. Moving
  // it to the front would change the bytes written for an installation that has a service,
  // config_file or server_root.
  static const json::Table<Installation> table{
      Optional("service", &Installation::service),
      Optional("config_file", &Installation::config_file),
      Optional("server_root", &Installation::server_root),
      Field("kind", &Installation::kind),
      Optional("output_id", &Installation::output_id),
      Optional("site_id", &Installation::site_id),
      Optional("site", &Installation::site),
      Optional("host", &Installation::host),
      Optional("port", &Installation::port),
      Optional("ip", &Installation::ip),
      Optional("sni", &Installation::sni),
      Optional("create_binding", &Installation::create_binding),
      Optional("replace_shared_binding", &Installation::replace_shared_binding),
      Optional("program", &Installation::program),
      Optional("arguments", &Installation::arguments),
      Optional("timeout_seconds", &Installation::timeout_seconds),
  };
  return table;
}

const json::Table<Deployment>& Deployment::JsonTable() {
  // Both lists are Optional, so an input of "outputs": [] is written back without the key. Readers
  // of the output must take a missing list as an empty one.
  static const json::Table<Deployment> table{
      Field("id", &Deployment::id),
      Field("directory", &Deployment::directory),
      Optional("outputs", &Deployment::outputs),
      Optional("installations", &Deployment::installations),
  };
  return table;
}

const json::Table<Condition>& Condition::JsonTable() {
  // The operands are free JSON values and null counts as empty. A condition with "right": null
  // therefore ends up the same as one without right, and neither writes the key.
  static const json::Table<Condition> table{
      Field("operator", &Condition::op),
      Optional("left", &Condition::left),
      Optional("right", &Condition::right),
  };
  return table;
}

const json::Table<FailurePolicy>& FailurePolicy::JsonTable() {
  // With each entry Optional, a default policy is written as {}. The record that contains it
  // decides whether that empty object appears at all.
  static const json::Table<FailurePolicy> table{
      Optional("mode", &FailurePolicy::mode),
      Optional("retries", &FailurePolicy::retries),
      Optional("retry_delay_seconds", &FailurePolicy::retry_delay_seconds),
      Optional("backoff", &FailurePolicy::backoff),
  };
  return table;
}

const json::Table<WorkflowStep>& WorkflowStep::JsonTable() {
  // failure is a plain member bound with Field, so a step always shows the key, as {} if nothing
  // is set. with is a JSON object by type, which makes the decoder refuse an array or a scalar
  // there.
  static const json::Table<WorkflowStep> table{
      Field("id", &WorkflowStep::id),
      Optional("name", &WorkflowStep::name),
      Field("action", &WorkflowStep::action),
      Field("action_version", &WorkflowStep::action_version),
      Optional("with", &WorkflowStep::with),
      Optional("when", &WorkflowStep::when),
      Field("failure", &WorkflowStep::failure),
      Optional("timeout_seconds", &WorkflowStep::timeout_seconds),
  };
  return table;
}

const json::Table<TemplateRef>& TemplateRef::JsonTable() {
  static const json::Table<TemplateRef> table{
      Field("id", &TemplateRef::id),
      Field("version", &TemplateRef::version),
  };
  return table;
}

const json::Table<DeploymentWindow>& DeploymentWindow::JsonTable() {
  // One table serves both the window of a workflow and the window at the top level of Config, so a
  // change to these keys alters the document in two places.
  static const json::Table<DeploymentWindow> table{
      Field("days", &DeploymentWindow::days),
      Field("start", &DeploymentWindow::start),
      Field("end", &DeploymentWindow::end),
      Field("timezone", &DeploymentWindow::timezone),
      Optional("expiry_margin_hours", &DeploymentWindow::expiry_margin_hours),
  };
  return table;
}

const json::Table<Workflow>& Workflow::JsonTable() {
  // report_step_output is an optional bool, so an explicit false is kept and written, unlike
  // vendor_managed, where false and absent are the same.
  static const json::Table<Workflow> table{
      Field("schema_version", &Workflow::schema_version),
      Field("id", &Workflow::id),
      Field("name", &Workflow::name),
      Optional("description", &Workflow::description),
      Field("version", &Workflow::version),
      Optional("platforms", &Workflow::platforms),
      Optional("variables", &Workflow::variables),
      Optional("secret_refs", &Workflow::secret_refs),
      Optional("template", &Workflow::template_ref),
      Optional("vendor_managed", &Workflow::vendor_managed),
      Field("steps", &Workflow::steps),
      Optional("deployment_window", &Workflow::deployment_window),
      Optional("report_step_output", &Workflow::report_step_output),
  };
  return table;
}

const json::Table<Monitor>& Monitor::JsonTable() {
  // notes is bound with Field here and appears as "" when empty, whereas FileMonitor and
  // CrlMonitor leave an empty notes out.
  static const json::Table<Monitor> table{
      Field("id", &Monitor::id),           Field("host", &Monitor::host),
      Field("port", &Monitor::port),       Field("notes", &Monitor::notes),
      Field("enabled", &Monitor::enabled),
  };
  return table;
}

const json::Table<FileMonitor>& FileMonitor::JsonTable() {
  static const json::Table<FileMonitor> table{
      Field("id", &FileMonitor::id),
      Field("path", &FileMonitor::path),
      Optional("notes", &FileMonitor::notes),
      Field("enabled", &FileMonitor::enabled),
      Optional("keytool", &FileMonitor::keytool),
      Optional("alias", &FileMonitor::alias),
  };
  return table;
}

const json::Table<CrlMonitor>& CrlMonitor::JsonTable() {
  static const json::Table<CrlMonitor> table{
      Field("id", &CrlMonitor::id),
      Field("source", &CrlMonitor::source),
      Optional("notes", &CrlMonitor::notes),
      Field("enabled", &CrlMonitor::enabled),
  };
  return table;
}

const json::Table<NameNote>& NameNote::JsonTable() {
  static const json::Table<NameNote> table{
      Field("pattern", &NameNote::pattern),
      Field("notes", &NameNote::notes),
  };
  return table;
}

const json::Table<Store>& Store::JsonTable() {
  // notes is a list of NameNote records here, not a string as in the monitors. Both lists use
  // Field, so they are written as [] when empty.
  static const json::Table<Store> table{
      Field("id", &Store::id),           Field("location", &Store::location),
      Field("name", &Store::name),       Optional("template", &Store::template_name),
      Field("names", &Store::names),     Field("notes", &Store::notes),
      Field("enabled", &Store::enabled),
  };
  return table;
}

const json::Table<UpdateSettings>& UpdateSettings::JsonTable() {
  static const json::Table<UpdateSettings> table{
      Field("enabled", &UpdateSettings::enabled),
      Field("auto_install", &UpdateSettings::auto_install),
      Field("check_interval_hours", &UpdateSettings::check_interval_hours),
  };
  return table;
}

const json::Table<StorePurgeSettings>& StorePurgeSettings::JsonTable() {
  // Field keeps a retain_days of 0 visible in the output. With Optional the zero would vanish, and
  // a reader could not see that it had been set.
  static const json::Table<StorePurgeSettings> table{
      Field("enabled", &StorePurgeSettings::enabled),
      Field("interval_hours", &StorePurgeSettings::interval_hours),
      Field("retain_days", &StorePurgeSettings::retain_days),
      Field("retain_generations", &StorePurgeSettings::retain_generations),
  };
  return table;
}

const json::Table<DashboardAssignmentPolicy>& DashboardAssignmentPolicy::JsonTable() {
  static const json::Table<DashboardAssignmentPolicy> table{
      Field("auto_apply", &DashboardAssignmentPolicy::auto_apply),
      Optional("organization_id", &DashboardAssignmentPolicy::organization_id),
      Optional("api_base", &DashboardAssignmentPolicy::api_base),
  };
  return table;
}

const json::Table<RenewalWindow>& RenewalWindow::JsonTable() {
  // Holds a single day, where DeploymentWindow has a list of days and a time zone; Config
  // therefore keeps a list of these records.
  static const json::Table<RenewalWindow> table{
      Field("day", &RenewalWindow::day),
      Field("start", &RenewalWindow::start),
      Field("end", &RenewalWindow::end),
  };
  return table;
}

const json::Table<Config>& Config::JsonTable() {
  // The order of these entries is the order of the top-level keys. Blocks held in std::optional,
  // such as updates, are written when present even if their members are false or 0. revision is
  // unsigned 64-bit, so values up to 18446744073709551615 fit and -1 is refused.
  static const json::Table<Config> table{
      Field("version", &Config::version),
      Field("revision", &Config::revision),
      Field("api_base", &Config::api_base),
      Optional("policy_organization_id", &Config::policy_organization_id),
      Optional("tenant_branding_override", &Config::tenant_branding_override),
      Field("scan_interval_hours", &Config::scan_interval_hours),
      Optional("managed_check_interval_minutes", &Config::managed_check_interval_minutes),
      Optional("renewal_check_interval_minutes", &Config::renewal_check_interval_minutes),
      Optional("post_install_recheck", &Config::post_install_recheck),
      Field("accounts", &Config::accounts),
      Field("delegations", &Config::delegations),
      Field("certificates", &Config::certificates),
      Field("deployments", &Config::deployments),
      Optional("workflows", &Config::workflows),
      Field("monitors", &Config::monitors),
      Optional("files", &Config::files),
      Optional("file_monitors", &Config::file_monitors),
      Optional("crl_monitors", &Config::crl_monitors),
      Field("stores", &Config::stores),
      Optional("template_monitoring", &Config::template_monitoring),
      Field("managed_checks", &Config::managed_checks),
      Optional("normal_log_days", &Config::normal_log_days),
      Optional("debug_log_days", &Config::debug_log_days),
      Optional("updates", &Config::updates),
      Optional("store_purge", &Config::store_purge),
      Optional("dashboard_assignments", &Config::dashboard_assignments),
      Optional("renewal_windows", &Config::renewal_windows),
      Optional("deployment_window", &Config::deployment_window),
      Optional("report_step_output", &Config::report_step_output),
      Optional("remote_credentials", &Config::remote_credentials),
  };
  return table;
}

// The result need not match the text a Config was read from: {"normal_log_days":0,"version":2}
// comes back with version first, the other always-written keys added and normal_log_days gone.
std::string EncodeIndented(const Config& config) { return json::MarshalIndent(config); }

base::Result<Config> DecodeStrict(std::string_view data, size_t max_bytes) {
  // Starting from a default record gives keys missing from the input their member initialisers, so
  // "{}" decodes successfully, with version 0 and empty lists.
  Config config;
  // Strict fills config in place. Whatever it has stored by the time it fails is discarded with
  // this local, so a caller cannot pick up a half-read document.
  if (base::Status s = json::Strict(data, config, max_bytes); !s) return base::Fail(s.error());
  return config;
}

}  // namespace corvane::config
