/*
 * Ties the delegation API's JSON bodies to their structs through static tables and sends its
 * requests, with callDelegation putting the route from delegationURL on the platform client.
 */
#include "dns01/delegation_api.h"

#include <string_view>

namespace corvane::dns01 {

const base::json::Table<DelegatedTXT>& DelegatedTXT::JsonTable() {
  static const base::json::Table<DelegatedTXT> table{
      base::json::Field("values", &DelegatedTXT::values),
      base::json::Optional("subdomain", &DelegatedTXT::subdomain),
  };
  return table;
}

const base::json::Table<TXTValues>& TXTValues::JsonTable() {
  static const base::json::Table<TXTValues> table{base::json::Field("values", &TXTValues::values)};
  return table;
}

std::string delegationURL(const config::Delegation& delegation) {
  std::string_view base = delegation.api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/dns-delegations/" + delegation.id + "/txt";
}

base::Result<base::Time> callDelegation(const base::Context& ctx, const cloud::Client& client,
                                        std::string_view method,
                                        const config::Delegation& delegation,
                                        const base::SecretBuffer& key, const cloud::Input& input,
                                        const cloud::Output& output) {
  // The last argument allows retries; repeating a PUT or DELETE leaves the same list, since both
  // set it whole.
  return client.unobserved().Call(ctx, method, delegationURL(delegation), key, input, output, true);
}

}  // namespace corvane::dns01
