// The platform's DNS-01 delegation API as the agent calls it: one route per delegation,
// "<API base>/dns-delegations/<ID>/txt", reached through Call of the platform client with the
// delegation's credential. GET answers the TXT values the platform publishes at the delegation's
// CNAME target (at most two) and the subdomain the credential belongs to; PUT replaces the whole
// list; DELETE empties it. Shared by the DNS-01 provider and delegation discovery.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/bind.h"
#include "config/config.h"

namespace corvane::dns01 {

// The GET answer. "values" absent or null leaves `values` empty-handed (nullopt), which callers
// refuse; other members are ignored.
struct DelegatedTXT {
  std::optional<std::vector<std::string>> values;
  std::string subdomain;

  static const base::json::Table<DelegatedTXT>& JsonTable();
};

// The PUT body: the complete new list.
struct TXTValues {
  std::vector<std::string> values;

  static const base::json::Table<TXTValues>& JsonTable();
};

// The delegation's route: the API base with every trailing "/" removed, "/dns-delegations/", the
// ID as configured, "/txt".
std::string delegationURL(const config::Delegation& delegation);

}  // namespace corvane::dns01
