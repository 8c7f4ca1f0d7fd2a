// The configuration document, config.json: the record Config and every record under it, with the
// JSON binding of each. Members are named as their JSON keys and declared in the document's key
// order, which is also the order in which they are written. "Optional" keys are left out when
// empty; every other key is always written (lists as []). Rules that make a document valid,
// defaults and derived settings live in their own files of this package.
//
// Records are plain values, copied freely between callers; none is thread-aware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"

namespace corvane::config {

namespace json = base::json;

// Greatest size of config.json that the service reads.
inline constexpr size_t kMaxConfigBytes = 1'048'576;

struct Account {
  std::string id;
  std::string name;  // optional
  std::string directory;
  std::string email;
  bool terms_agreed = false;
  std::string eab_key_id;  // optional
  std::string source;      // optional: "" or "platform"

  static const json::Table<Account>& JsonTable();
};

struct Delegation {
  std::string id;
  std::string domain;
  std::string api_base;
  std::string cname_target;

  static const json::Table<Delegation>& JsonTable();
};

struct Challenge {
  std::string type;
  std::string mode;          // optional
  std::string webroot_path;  // optional
  std::string bind_address;  // optional
  int64_t port = 0;          // optional

  static const json::Table<Challenge>& JsonTable();
};

struct PrivateCAIssuer {
  std::string api_base;
  std::string ca_id;
  std::string ca_fingerprint_sha256;      // optional
  int64_t validity_days = 0;              // optional
  std::vector<std::string> ip_addresses;  // optional
  int64_t renew_before_days = 0;          // optional
  std::string profile;                    // optional

  static const json::Table<PrivateCAIssuer>& JsonTable();
};

struct Certificate {
  std::string id;
  std::string friendly_name;                  // optional
  std::string issuer;                         // optional
  std::optional<PrivateCAIssuer> private_ca;  // optional
  std::string account_id;
  std::vector<std::string> domains;
  std::string key_type;
  std::string profile;                      // optional
  std::string preferred_chain;              // optional
  bool omit_common_name = false;            // optional
  std::optional<Challenge> challenge;       // optional
  std::string deployment_id;                // optional
  std::vector<std::string> deployment_ids;  // optional
  std::string workflow_id;                  // optional
  bool enabled = false;

  static const json::Table<Certificate>& JsonTable();
};

struct Output {
  std::string id;
  std::string kind;
  std::string directory;                     // optional
  std::string name;                          // optional
  std::string store_name;                    // optional
  bool exportable = false;                   // optional
  std::vector<std::string> read_principals;  // optional
  std::string backup_directory;              // optional
  std::string keytool;                       // optional
  std::string alias;                         // optional
  bool unencrypted_key = false;              // optional

  static const json::Table<Output>& JsonTable();
};

struct Installation {
  std::string service;      // optional
  std::string config_file;  // optional
  std::string server_root;  // optional
  std::string kind;
  std::string output_id;                // optional
  int64_t site_id = 0;                  // optional
  std::string site;                     // optional
  std::string host;                     // optional
  int64_t port = 0;                     // optional
  std::string ip;                       // optional
  bool sni = false;                     // optional
  bool create_binding = false;          // optional
  bool replace_shared_binding = false;  // optional
  std::string program;                  // optional
  std::vector<std::string> arguments;   // optional
  int64_t timeout_seconds = 0;          // optional

  static const json::Table<Installation>& JsonTable();
};

struct Deployment {
  std::string id;
  std::string directory;
  std::vector<Output> outputs;              // optional
  std::vector<Installation> installations;  // optional

  static const json::Table<Deployment>& JsonTable();
};

struct Condition {
  std::string op;     // key "operator" (a C++ keyword)
  json::Value left;   // optional: any JSON value; null when absent
  json::Value right;  // optional: any JSON value; null when absent

  static const json::Table<Condition>& JsonTable();
};

struct FailurePolicy {
  std::string mode;                 // optional: "", "fail", "continue" or "rollback"
  int64_t retries = 0;              // optional
  int64_t retry_delay_seconds = 0;  // optional
  bool backoff = false;             // optional

  static const json::Table<FailurePolicy>& JsonTable();
};

struct WorkflowStep {
  std::string id;
  std::string name;  // optional
  std::string action;
  int64_t action_version = 0;
  json::Object with;              // optional: the step inputs, in document order
  std::optional<Condition> when;  // optional
  FailurePolicy failure;          // always written, as {} when empty
  int64_t timeout_seconds = 0;    // optional

  static const json::Table<WorkflowStep>& JsonTable();
};

struct TemplateRef {
  std::string id;
  std::string version;

  static const json::Table<TemplateRef>& JsonTable();
};

struct DeploymentWindow {
  std::vector<std::string> days;
  std::string start;
  std::string end;
  std::string timezone;
  int64_t expiry_margin_hours = 0;  // optional

  static const json::Table<DeploymentWindow>& JsonTable();
};

struct Workflow {
  int64_t schema_version = 0;
  std::string id;
  std::string name;
  std::string description;  // optional
  int64_t version = 0;
  std::vector<std::string> platforms;       // optional
  json::Object variables;                   // optional, in document order
  std::vector<std::string> secret_refs;     // optional
  std::optional<TemplateRef> template_ref;  // key "template" (a C++ keyword); optional
  bool vendor_managed = false;              // optional
  std::vector<WorkflowStep> steps;
  std::optional<DeploymentWindow> deployment_window;  // optional
  std::optional<bool> report_step_output;             // optional tri-state

  static const json::Table<Workflow>& JsonTable();
};

struct Monitor {
  std::string id;
  std::string host;
  int64_t port = 0;
  std::string notes;
  bool enabled = false;

  static const json::Table<Monitor>& JsonTable();
};

struct FileMonitor {
  std::string id;
  std::string path;
  std::string notes;  // optional
  bool enabled = false;
  std::string keytool;  // optional
  std::string alias;    // optional

  static const json::Table<FileMonitor>& JsonTable();
};

struct CrlMonitor {
  std::string id;
  std::string source;
  std::string notes;  // optional
  bool enabled = false;

  static const json::Table<CrlMonitor>& JsonTable();
};

struct NameNote {
  std::string pattern;
  std::string notes;

  static const json::Table<NameNote>& JsonTable();
};

struct Store {
  std::string id;
  std::string location;  // "LocalMachine" or "CurrentUser"
  std::string name;
  std::string template_name;  // key "template" (a C++ keyword); optional
  std::vector<std::string> names;
  std::vector<NameNote> notes;
  bool enabled = false;

  static const json::Table<Store>& JsonTable();
};

struct UpdateSettings {
  bool enabled = false;
  bool auto_install = false;
  int64_t check_interval_hours = 0;

  static const json::Table<UpdateSettings>& JsonTable();
};

struct StorePurgeSettings {
  bool enabled = false;
  int64_t interval_hours = 0;
  int64_t retain_days = 0;
  int64_t retain_generations = 0;

  static const json::Table<StorePurgeSettings>& JsonTable();
};

struct DashboardAssignmentPolicy {
  bool auto_apply = false;
  std::string organization_id;  // optional
  std::string api_base;         // optional

  static const json::Table<DashboardAssignmentPolicy>& JsonTable();
};

struct RenewalWindow {
  std::string day;
  std::string start;
  std::string end;

  static const json::Table<RenewalWindow>& JsonTable();
};

struct Config {
  int64_t version = 0;
  uint64_t revision = 0;
  std::string api_base;
  std::string policy_organization_id;     // optional
  bool tenant_branding_override = false;  // optional
  int64_t scan_interval_hours = 0;
  int64_t managed_check_interval_minutes = 0;  // optional
  int64_t renewal_check_interval_minutes = 0;  // optional
  std::optional<bool> post_install_recheck;    // optional tri-state
  std::vector<Account> accounts;
  std::vector<Delegation> delegations;
  std::vector<Certificate> certificates;
  std::vector<Deployment> deployments;
  std::vector<Workflow> workflows;  // optional
  std::vector<Monitor> monitors;
  std::vector<std::string> files;          // optional (legacy)
  std::vector<FileMonitor> file_monitors;  // optional
  std::vector<CrlMonitor> crl_monitors;    // optional
  std::vector<Store> stores;
  std::optional<bool> template_monitoring;  // optional tri-state
  bool managed_checks = false;
  int64_t normal_log_days = 0;                                     // optional
  int64_t debug_log_days = 0;                                      // optional
  std::optional<UpdateSettings> updates;                           // optional
  std::optional<StorePurgeSettings> store_purge;                   // optional
  std::optional<DashboardAssignmentPolicy> dashboard_assignments;  // optional
  std::vector<RenewalWindow> renewal_windows;                      // optional
  std::optional<DeploymentWindow> deployment_window;               // optional
  std::optional<bool> report_step_output;                          // optional tri-state
  std::string remote_credentials;                                  // optional: "" or "accept"

  static const json::Table<Config>& JsonTable();
};

// The document as the service writes it: indented two spaces per level, keys in field order,
// no trailing newline.
std::string EncodeIndented(const Config& config);

// Reads a document strictly (size cap `max_bytes`, 4096 members per object or array, unknown
// keys refused) into a fresh Config. On failure the returned error carries the decoder's message
// unchanged; nothing is returned to use.
base::Result<Config> DecodeStrict(std::string_view data, size_t max_bytes = kMaxConfigBytes);

}  // namespace corvane::config
