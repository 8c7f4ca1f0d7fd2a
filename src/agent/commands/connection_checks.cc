// The connection checks: diagnostics tests the platform API key, dns.test the stored credential
// of a configured DNS-01 delegation, and dns.resolve a delegation credential that an
// administrator is about to save. They store nothing themselves. diagnostics asks with the agent's
// own key, so its answer starts or ends a wait for approval as every such answer does
// (platformAnswered); dns.test and dns.resolve ask with a delegation's credential through the
// unobserved client, and their answers leave the wait alone.
//
// Every secret these handlers hold lives in a SecretBuffer (wiped when it goes) and is only ever
// sent to the platform; none is logged or answered. The platform calls run under the request's
// deadline, without `work` and without `mu`.
#include <mutex>
#include <string>
#include <utility>

#include "agent/commands/payloads.h"
#include "agent/commands/query_commands.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "base/secret_buffer.h"
#include "cloud/enrollment.h"
#include "cloud/errors.h"
#include "dns01/discover.h"
#include "dns01/provider.h"

namespace corvane::agent {
namespace {

constexpr int kApprovalRequired = 428;
// The largest delegation secret dns.resolve sends on.
constexpr size_t kMaxDelegationSecret = 8192;

}  // namespace

ipc::Response diagnostics(Agent& agent, const CommandCall& call) {
  const std::string api_base = agent.Config().api_base;
  if (!agent.credentialPresent(api_base)) {
    return bad("auth", "platform credential is not configured or removal is pending");
  }
  base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(api_base));
  if (!key) return bad("auth", "platform credential is not configured");

  base::Status valid = cloud::Validate(agent.Cloud, call.ctx, api_base, *key);
  key->Clear();
  if (valid) {
    base::json::Object data;
    data.Set("configuration", base::json::Value::String("valid"));
    data.Set("platform_authentication", base::json::Value::String("valid"));
    data.Set("state_storage", base::json::Value::String("open and exclusively locked"));
    return good(base::json::Value::MakeObject(std::move(data)));
  }

  const cloud::HTTPError* answer = valid.error().As<cloud::HTTPError>();
  if (answer == nullptr || answer->Status != kApprovalRequired) {
    return bad("connectivity", valid.error().message());
  }
  return bad("approval-required",
             "this agent is waiting for approval; approve it in the Corvane dashboard, then test "
             "the connection again");
}

ipc::Response dnsTest(Agent& agent, const CommandCall& call) {
  IDPayload target;
  if (std::optional<ipc::Response> refused = decode(call, target)) return std::move(*refused);
  const config::Config config = agent.Config();
  const config::Delegation* delegation = nullptr;
  for (const config::Delegation& d : config.delegations) {
    if (d.id == target.id) {
      delegation = &d;
      break;
    }
  }
  if (delegation == nullptr) return bad("invalid", "select a configured DNS delegation");
  base::Result<base::SecretBuffer> key = agent.Secrets
                                             ? agent.Secrets->Get(dns01::SecretRef(*delegation))
                                             : base::Fail("no secret store");
  if (!key) return bad("credential", "delegation secret is not configured");
  base::Result<config::Delegation> found =
      dns01::Discover(call.ctx, agent.Cloud, *delegation, *key);
  if (!found) return bad("delegation", found.error().message());
  base::json::Object data;
  data.Set("success", base::json::Value::Bool(true));
  return good(base::json::Value::MakeObject(std::move(data)));
}

ipc::Response dnsResolve(Agent& agent, const CommandCall& call) {
  DNSResolvePayload query;
  if (std::optional<ipc::Response> refused = decode(call, query)) return std::move(*refused);
  if (query.value.empty() || query.value.size() > kMaxDelegationSecret) {
    return bad("invalid", "enter the delegation secret");
  }
  const base::SecretBuffer key(query.value);
  base::CleanseString(query.value);
  const config::Delegation proposed{.id = query.id,
                                    .domain = query.domain,
                                    .api_base = query.api_base,
                                    .cname_target = query.target};
  base::Result<config::Delegation> found = dns01::Discover(call.ctx, agent.Cloud, proposed, key);
  if (!found) return bad("delegation", found.error().message());
  agent.Log.Info("Delegation credential verified for setup",
                 {{"domain", found->domain}, {"delegation", query.id}});
  return good(*found);
}

}  // namespace corvane::agent
