// The sections of the configuration change review and the pieces they share, for the review's own
// files and tests. ConfigChanges (config_changes.h) runs the sections in their fixed order over
// one Review; each section appends its items.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/bind.h"
#include "config/config.h"
#include "impact/items.h"
#include "workflow/registry.h"

namespace corvane::impact {

// The item list of one review call and its add operation.
class Review {
 public:
  template <class... Args>
  void add(std::string_view kind, std::string_view id, fmt::format_string<Args...> format,
           Args&&... args) {
    items_.push_back(Item{.Kind = std::string(kind),
                          .ID = std::string(id),
                          .Text = fmt::format(format, std::forward<Args>(args)...)});
  }

  size_t size() const { return items_.size(); }
  std::vector<Item> Take() { return std::move(items_); }

 private:
  std::vector<Item> items_;
};

using IDSet = std::set<std::string, std::less<>>;
template <class T>
using ByID = std::map<std::string, const T*, std::less<>>;

// The records of a list by ID; the first of duplicate IDs wins.
template <class T>
ByID<T> IndexByID(const std::vector<T>& records) {
  ByID<T> index;
  for (const T& record : records) index.emplace(record.id, &record);
  return index;
}

template <class T>
const T* Find(const ByID<T>& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// True when the two texts are equal without regard to letter case.
bool EqualFold(std::string_view a, std::string_view b);

// ---- Agent-wide settings (rules 1 to 18) ----

bool updatesEnabled(const config::Config& config);
bool autoInstall(const config::Config& config);
struct AutoApplyScope {
  bool enabled = false;
  std::string organization;
  std::string api_base;
};
AutoApplyScope autoApplyScope(const config::Config& config);
// Normal and debug log days with their defaults (120 and 30).
std::pair<int64_t, int64_t> logRetention(const config::Config& config);
// "TLS monitor ID", "file monitor ID", "CRL monitor ID", "store monitor ID" for each monitor that
// is enabled now and not in the proposal, list by list in that order.
std::vector<std::string> disabledMonitors(const config::Config& cur, const config::Config& next);
// Each window as "DAY START-END".
std::vector<std::string> describeRenewalWindows(const std::vector<config::RenewalWindow>& windows);

void reviewSettings(const config::Config& cur, const config::Config& next, Review& review);

// ---- Workflows ----

// True when a step of the workflow has an action outside InertActions.
bool Executes(const config::Workflow& workflow);
// Whether a value holds a reference to the variable `key` or to a member of it.
bool hasVariableReference(const json::Value& value, std::string_view key);
// Whether a step of `definition` that is not inert references the variable in its inputs or its
// condition.
bool variableShownInStep(const config::Workflow& definition, std::string_view key);
// "sets variable X to V", "changes variable X to V", "removes variable X" for each variable whose
// new value no executing step shows, by name in byte order.
std::vector<std::string> variableChanges(const config::Workflow& definition,
                                         const json::Object& previous, const json::Object& next);
// The entries of `previous` that `next` lacks, in previous's order.
std::vector<std::string> removedStrings(const std::vector<std::string>& previous,
                                        const std::vector<std::string>& next);

struct WorkflowMarks {
  // New workflows that this review has shown.
  IDSet reviewedWorkflows;
  ByID<config::Workflow> proposed;
};
WorkflowMarks reviewWorkflows(const config::Config& cur, const config::Config& next,
                              const workflow::Registry& registry, Review& review);

// ---- Installation plans and certificates ----

// What decides what a certificate is issued as and by whom.
struct certificateIdentityFields {
  std::string Issuer;
  std::string AccountID;
  std::string Directory;
  std::optional<config::PrivateCAIssuer> PrivateCA;  // without its profile
  std::vector<std::string> Domains;
  std::string KeyType;
  std::string Profile;
  std::string PreferredChain;
  bool OmitCommonName = false;

  static const json::Table<certificateIdentityFields>& JsonTable();
};
certificateIdentityFields certificateIdentity(const config::Certificate& certificate,
                                              const ByID<config::Account>& accounts);

struct DeploymentMarks {
  // Plans that this review has shown.
  IDSet reviewedDeployments;
  ByID<config::Deployment> proposed;
};
DeploymentMarks reviewDeployments(const config::Config& cur, const config::Config& next,
                                  Review& review);

void addUnreviewedDeliveryTargets(Review& review, const config::Certificate& certificate,
                                  const WorkflowMarks& workflows,
                                  const DeploymentMarks& deployments);

void reviewCertificates(const config::Config& cur, const config::Config& next,
                        const WorkflowMarks& workflows, const DeploymentMarks& deployments,
                        Review& review);

// ---- Accounts, delegations and monitors ----

// True when the path's extension, lower-cased, is ".jks", ".p12" or ".pfx".
bool passwordProtectedFile(std::string_view path);

void reviewAccounts(const config::Config& cur, const config::Config& next, Review& review);
void reviewDelegations(const config::Config& cur, const config::Config& next, Review& review);
void reviewMonitors(const config::Config& cur, const config::Config& next, Review& review);
void reviewFileMonitors(const config::Config& cur, const config::Config& next, Review& review);
void reviewCRLMonitors(const config::Config& cur, const config::Config& next, Review& review);
void reviewLegacyFiles(const config::Config& cur, const config::Config& next, Review& review);
void reviewStores(const config::Config& cur, const config::Config& next, Review& review);

}  // namespace corvane::impact
