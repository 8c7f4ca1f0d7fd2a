// The capability document: what the dashboard may propose to this agent (the templates it
// carries and their settings, its ACME accounts and DNS-01 delegations, the machine's IIS sites,
// its auto-apply policy, whether it takes platform-held appliance credentials, the optional
// features it understands). It is sent in its canonical JSON form and identified by the SHA-256
// of that form, so any change of content, and only that, makes the agent publish it again.
//
// Records are plain values; the functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bind.h"
#include "base/json/value.h"
#include "config/config.h"
#include "workflow/template.h"

namespace corvane::assignments {

// The largest canonical document the platform takes.
inline constexpr size_t kMaxCapabilitiesBytes = 262'144;

struct CapabilityField {
  std::string name{};
  std::string label{};
  std::string type{};
  bool required = false;
  base::json::Value default_value{};  // key "default"; null: omitted
  std::string description{};
  std::string rule{};
  std::vector<workflow::Choice> choices{};
  std::string credential_kind{};

  static const base::json::Table<CapabilityField>& JsonTable();
};

struct CapabilityTemplate {
  std::string id{};
  std::string version{};
  std::string name{};
  std::string description{};
  std::string minimum_agent_version{};
  std::vector<std::string> required_actions{};
  std::vector<CapabilityField> fields{};  // written as [] when empty
  std::string category{};

  static const base::json::Table<CapabilityTemplate>& JsonTable();
};

struct CapabilityAccount {
  std::string id{};
  std::string name{};
  std::string directory{};
  std::string preset{};
  std::string source{};

  static const base::json::Table<CapabilityAccount>& JsonTable();
};

struct CapabilitySite {
  std::string id{};  // the IIS site number in decimal
  std::string name{};

  static const base::json::Table<CapabilitySite>& JsonTable();
};

struct CapabilityAutoApply {
  bool enabled = false;
  std::string organization_id{};

  static const base::json::Table<CapabilityAutoApply>& JsonTable();
};

struct CapabilitySealingKey {
  std::string suite{};
  std::string key_id{};
  std::string public_key{};

  static const base::json::Table<CapabilitySealingKey>& JsonTable();
};

struct Capabilities {
  int64_t schema = 0;
  std::string agent_version{};
  std::string platform{};
  std::string architecture{};
  int64_t workflow_engine_version = 0;
  std::vector<std::string> features{};
  std::vector<CapabilityTemplate> templates{};
  std::vector<CapabilityAccount> acme_accounts{};
  std::vector<std::string> acme_delegated_domains{};
  std::optional<std::vector<CapabilitySite>> iis_sites{};  // absent when the machine has none
  CapabilityAutoApply auto_apply{};
  std::string remote_credentials{};  // "accept" or "off"
  // Set by the publisher, never by BuildCapabilities.
  std::optional<CapabilitySealingKey> sealing_key{};

  static const base::json::Table<Capabilities>& JsonTable();
};

// The optional features this agent understands, sorted; a fresh list on every call.
std::vector<std::string> SupportedFeatures();

// What one BuildCapabilities call cost, for the benchmark.
struct CapabilityBuildStats {
  int encodings = 0;  // canonical encodings made by the size checks
};

// The document for this agent. `templates` absent means the built-in catalogue. Sites are kept
// in name order; when the document is too large, sites and then delegated domains are cut to
// the longest prefix that fits (templates, accounts and features never are). A document that
// still does not fit is returned as it is. Never fails.
Capabilities BuildCapabilities(std::string_view version,
                               const std::optional<std::vector<workflow::Template>>& templates,
                               const std::vector<CapabilitySite>& sites, const config::Config& cfg,
                               CapabilityBuildStats* stats = nullptr);

// The lower-case hexadecimal SHA-256 of the canonical form; empty when that cannot be produced.
std::string Digest(const Capabilities& capabilities);

// Whether the canonical form can be produced and is at most kMaxCapabilitiesBytes long.
bool fits(const Capabilities& capabilities);

}  // namespace corvane::assignments
