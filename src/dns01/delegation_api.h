// The platform's DNS-01 delegation API as the agent calls it: one route per delegation,
// "<API base>/dns-delegations/<ID>/txt", reached through the platform client with the delegation's
// credential (callDelegation). GET answers the TXT values the platform publishes at the
// delegation's CNAME target (at most two) and the subdomain the credential belongs to; PUT replaces
// the whole list; DELETE empties it. Shared by the DNS-01 provider and delegation discovery.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/client.h"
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

// One request of `method` ("GET", "PUT" or "DELETE") to the delegation's route with its credential
// `key`, retries allowed: Call of `client` without its observer, since the answer tells of the
// delegation's credential, not of this agent (a success does not mean the agent is approved).
// Every request of the delegation API goes this way.
base::Result<base::Time> callDelegation(const base::Context& ctx, const cloud::Client& client,
                                        std::string_view method,
                                        const config::Delegation& delegation,
                                        const base::SecretBuffer& key, const cloud::Input& input,
                                        const cloud::Output& output);

}  // namespace corvane::dns01
