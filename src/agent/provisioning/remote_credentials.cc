/*
 * Supplies workflow steps with appliance credentials, either from the local secret store or
 * delivered sealed by the platform. remoteRun builds the context of one run and puts a credential
 * source in it; when a step asks, RemoteCredential picks the local or the platform path. The
 * platform path checks agent policy and the workflow's assignment before it contacts the platform,
 * then checks the answer before it opens the sealed blob. Buffers holding keys or credential text
 * are wiped by scope guards on success and failure alike. Helpers at the end find workflows that
 * depend on platform credentials and report the sealing key's public data.
 */
#include "agent/provisioning/remote_credentials.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/provisioning/sealing_key.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "cloud/credentials.h"
#include "config/accessors.h"
#include "config/identifiers.h"
#include "platform/random.h"
#include "remote/sealing.h"
#include "remote/wipe.h"
#include "safeio/store.h"
#include "secrets/store.h"
#include "workflow/template_checks.h"
#include "workflow/value.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

constexpr std::string_view kRemoteDeploy = "remote.deploy";

// The origin among `view`'s records; see remoteOriginLocked.
std::optional<AssignmentOrigin> originIn(const AssignmentsView& view,
                                         std::string_view workflow_id) {
  // An unbound view yields no origin even if it still carries records.
  if (!view.bound) return std::nullopt;
  std::optional<AssignmentOrigin> best;
  for (const AssignmentOrigin& record : view.records) {
    // A record counts only if it belongs to the organization the view is bound to and its state is
    // applied or applying. Including applying lets a workflow be matched while its assignment is
    // still being put in place.
    if (record.workflow_id != workflow_id || record.organization_id != view.organization_id ||
        (record.state != "applied" && record.state != "applying")) {
      continue;
    }
    // The highest revision wins, and on a tie the earlier record stays. With revisions 3
    // (applied), 5 (applying) and 7 (some other state), 7 was skipped above and 5 is returned.
    if (!best || record.revision > best->revision) best = record;
  }
  return best;
}

// Shared by the missing and the empty secret, so both cases give the operator the same command to
// run.
std::string notSet(const workflow::RemoteCredentialRequest& request) {
  return fmt::format("credential not set: corvane secret set remote {}:{}", request.workflow_id,
                     request.name);
}

}  // namespace

// Chooses the path by the request's source: exactly "local" reads the secret store, a platform
// reference goes to platform(), and anything else is an error. Errors pass through unchanged; a
// credential is moved to the heap, where the caller owns it.
base::Result<std::unique_ptr<remote::Credential>> remoteCredentials::RemoteCredential(
    const base::Context& ctx, const workflow::RemoteCredentialRequest& request) {
  base::Result<remote::Credential> credential = [&]() -> base::Result<remote::Credential> {
    if (request.source == "local") return local(request);
    auto [id, platform_reference] = workflow::PlatformCredentialID(request.source);
    if (platform_reference) return platform(ctx, id, request);
    return base::Fail("the credential source must be local or platform:<credential id>");
  }();
  if (!credential) return base::Fail(credential.error());
  return std::make_unique<remote::Credential>(std::move(*credential));
}

base::Result<remote::Credential> remoteCredentials::local(
    const workflow::RemoteCredentialRequest& request) {
  base::Result<base::SecretBuffer> stored =
      a->Secrets->Get(secrets::RemoteRef(request.workflow_id, request.name));
  if (!stored) {
    // A secret that was never stored and one that cannot be read need different advice, so only
    // the not-found error is reported as not set.
    if (stored.error().Is(safeio::kErrNotExist)) return base::Fail(notSet(request));
    return base::Fail(fmt::format(
        "the stored appliance credential cannot be read on this host; set it again with corvane "
        "secret set remote {}:{}",
        request.workflow_id, request.name));
  }
  // Set up only after the error check, because the guard dereferences stored. From here every
  // return wipes the buffer, including the one for a credential that does not parse.
  base::ScopeGuard wipe([&] { remote::Wipe(*stored, "stored credential"); });
  if (stored->empty()) return base::Fail(notSet(request));
  base::Result<remote::Credential> credential = remote::ParseLocal(request.kind, stored->view());
  if (!credential) {
    return base::Fail(fmt::format("the stored appliance credential {}:{} is not a {} credential: {}",
                                  request.workflow_id, request.name, request.kind,
                                  credential.error().message()));
  }
  // Recorded only once the credential has parsed, so a missing or malformed one leaves no fetched
  // event. The text names the secret but does not include its value.
  a->event("remote-credential-fetched", request.workflow_id,
           "Workflow " + request.workflow_id + " step " + request.step_id +
               " read the local appliance credential remote:" + request.workflow_id + ":" +
               request.name);
  return credential;
}

// Records the refusal as an event and returns the same reason as the error, so the event log and
// the failing step agree. Each call adds one event, so a refusal should pass through here once.
base::Error remoteCredentials::refuse(const workflow::RemoteCredentialRequest& request,
                                      std::string_view credential_id, std::string_view reason) {
  a->event("remote-credential-refused", request.workflow_id,
           fmt::format("Platform credential {} for workflow {} step {} was not fetched: {}",
                       credential_id, request.workflow_id, request.step_id, reason));
  return base::Error(std::string(reason));
}

// Runs the checks from cheap to sensitive: policy, configuration lock, assignment origin and
// sealing key come before the request, and the delivery's metadata is checked before the private
// key is loaded. Each failure ends in a refusal event.
base::Result<remote::Credential> remoteCredentials::platform(
    const base::Context& ctx, std::string_view credential_id,
    const workflow::RemoteCredentialRequest& request) {
  const auto refused = [&](std::string_view reason) {
    return base::Fail(refuse(request, credential_id, reason));
  };
  // One copy of the configuration serves the whole fetch, so the policy check, the assignment
  // lookup and the platform address all use the same settings.
  const config::Config config = a->Config();
  if (!config::RemoteCredentialsAccepted(config)) {
    return refused(
        "remote_credentials is not accepted on this agent; platform credentials are not fetched "
        "(a local administrator can allow them: \"remote_credentials\": \"accept\")");
  }
  if (a->configLockState(base::Duration()).locked) {
    return refused("Configuration lock is on; platform credentials are not fetched.");
  }
  std::optional<AssignmentOrigin> origin;
  std::string organization;
  {
    // The lock covers only the lookup. Origin and organization are copied out of one view, so they
    // belong together, and the lock is released before the secret store and the network are used.
    std::lock_guard lock(a->mu);
    const AssignmentsView view = a->neighbours.assignments->assignmentsViewLocked(*a, config);
    origin = originIn(view, request.workflow_id);
    organization = view.organization_id;
  }
  if (!origin || !config::ValidUUID(organization)) {
    return refused("workflow " + request.workflow_id +
                   " was not created from a dashboard assignment on this platform connection; "
                   "platform credentials are fetched only for assigned workflows");
  }
  // Needed before the request because the key's id is sent along with it, and the delivery is
  // later compared against that id.
  base::Result<sealingKeyRecord> key = sealingKey(*a, true);
  if (!key) return refused(key.error().message());

  // Keeps the API key inside this lambda, so it is wiped as soon as the request ends and before
  // the delivery is examined.
  base::Result<cloud::CredentialDelivery> delivery = [&]() -> base::Result<cloud::CredentialDelivery> {
    base::Result<base::SecretBuffer> api_key = a->Secrets->Get(cloudCredentialRef(config.api_base));
    if (!api_key || api_key->empty()) {
      return base::Fail(refuse(request, credential_id,
                               "the platform credential of this agent is unavailable"));
    }
    base::ScopeGuard wipe([&] { remote::Wipe(*api_key, "api key"); });
    base::Result<cloud::CredentialDelivery> answer = cloud::DeliverPlatformCredential(
        a->Cloud, ctx, config.api_base, *api_key, credential_id,
        {.AssignmentID = origin->assignment_id,
         .WorkflowID = request.workflow_id,
         .StepID = request.step_id,
         .RunID = request.run_id,
         .SealingKeyID = key->KeyID});
    if (answer) return answer;
    // A refusal by the platform is passed on in its own words; other failures get a prefix saying
    // that the fetch itself did not work.
    if (const auto* platform_refusal = answer.error().As<cloud::CredentialDeliveryRefused>()) {
      return base::Fail(refuse(request, credential_id, platform_refusal->Error()));
    }
    return base::Fail(refuse(request, credential_id,
                             "the platform credential could not be fetched: " +
                                 answer.error().message()));
  }();
  // The lambda has already sent its failures through refuse(), so the error is returned as it is;
  // calling refused() here would record a second event.
  if (!delivery) return base::Fail(delivery.error());
  base::ScopeGuard clear([&] { remote::Wipe(delivery->Blob, "sealed blob"); });

  // Read after the answer has arrived, so time spent waiting counts towards expiry. The same
  // instant serves CheckExpiry and ParsePlaintext, which keeps the two from disagreeing. When now
  // is set, it replaces the agent's clock.
  const base::Time checked_at = now ? now() : a->clock->Now();
  if (delivery->CredentialID != credential_id) {
    return refused("the platform delivered another credential than the one requested");
  }
  if (delivery->Kind != request.kind) {
    return refused("the platform credential is a " + delivery->Kind + " credential; the step needs " +
                   request.kind);
  }
  if (delivery->Schema != 1 || delivery->Suite != remote::kSealingSuite) {
    return refused(fmt::format("the delivery is not sealed with {}", remote::kSealingSuite));
  }
  if (delivery->KeyID != key->KeyID) {
    return refused("the delivery is sealed to another key (" + delivery->KeyID +
                   ") than this agent's (" + key->KeyID + ")");
  }
  if (base::Status fresh = remote::CheckExpiry(delivery->ExpiresAt, checked_at); !fresh) {
    return refused(fresh.error().message());
  }
  base::Result<base::SecretBuffer> private_key =
      a->Secrets->Get(secrets::SealingRef(key->KeyID));
  if (!private_key) return refused("the sealing key cannot be read from the secret store");
  // The sealing info combines the organization, assignment and credential id known on this side
  // with the delivery id and expiry from the answer. The private key is wiped when this lambda
  // ends, whether or not the blob opened.
  base::Result<base::SecretBuffer> plaintext = [&] {
    base::ScopeGuard wipe([&] { remote::Wipe(*private_key, "sealing key"); });
    return remote::Open(private_key->span(),
                        remote::SealingInfo(organization, origin->assignment_id, credential_id,
                                            delivery->DeliveryID, key->KeyID, delivery->ExpiresAt),
                        delivery->Blob.span());
  }();
  if (!plaintext) return refused(plaintext.error().message());
  // The plaintext is wiped right after parsing, even when parsing fails, so only the parsed
  // credential goes further.
  base::Result<remote::Credential> credential = [&] {
    base::ScopeGuard wipe([&] { remote::Wipe(*plaintext, "plaintext"); });
    return remote::ParsePlaintext(plaintext->span(), credential_id, delivery->DeliveryID,
                                  request.kind, delivery->ExpiresAt, checked_at);
  }();
  if (!credential) return refused(credential.error().message());
  a->event("remote-credential-fetched", request.workflow_id,
           fmt::format("Platform credential {} delivered as {} for dashboard assignment {}, "
                       "workflow {} step {} (run {}, sealing key {})",
                       credential_id, delivery->DeliveryID, origin->assignment_id,
                       request.workflow_id, request.step_id, request.run_id, key->KeyID));
  return credential;
}

// Builds the context for one workflow run. The assigned flag is a snapshot taken now; platform()
// looks the origin up again at each fetch, so an assignment that goes away during the run still
// stops later fetches.
std::shared_ptr<const RemoteRunContext> remoteRun(Agent& agent, const config::Config& config,
                                                  const config::Workflow& workflow) {
  bool assigned = false;
  {
    std::lock_guard lock(agent.mu);
    assigned = remoteOriginLocked(agent, workflow.id, config).has_value();
  }
  std::array<uint8_t, 8> random{};
  // Without random bytes there is no run id, so the run gets no context at all: the failure is
  // logged and null returned.
  if (base::Status drawn = platform::RandomBytes(random); !drawn) {
    agent.Log.Warn("The appliance run context could not be made", {{"error", drawn.error()}});
    return nullptr;
  }
  auto context = std::make_shared<workflow::RemoteContext>();
  // The credential source is built on a reference to the agent, so the context should not be used
  // after the agent is gone.
  context->credentials = std::make_shared<remoteCredentials>(agent);
  context->assigned = assigned;
  // Eight random bytes become 16 hex digits, so an id is 18 characters long with its "r-" prefix.
  context->run_id = "r-" + base::Hex(random);
  if (workflow.template_ref) {
    context->template_id = workflow.template_ref->id;
    context->template_version = workflow.template_ref->version;
  }
  context->variables = workflow::FromJSON(workflow.variables);
  return std::make_shared<const RemoteRunContext>(RemoteRunContext{std::move(context)});
}

// The caller holds agent.mu, as remoteRun does around this call.
std::optional<AssignmentOrigin> remoteOriginLocked(Agent& agent, std::string_view workflow_id,
                                                   const config::Config& config) {
  return originIn(agent.neighbours.assignments->assignmentsViewLocked(agent, config),
                  workflow_id);
}

// Decides from the configuration alone, without fetching anything. A missing credential, one that
// is not an object, or a source that is not a string counts as not using the platform.
bool usesPlatformCredential(const config::Workflow& workflow, const config::WorkflowStep& step) {
  const json::Value* credential = step.with.Find("credential");
  if (credential == nullptr || !credential->is_object()) return false;
  const json::Value* source_value = credential->Find("source");
  std::string source =
      source_value != nullptr && source_value->is_string() ? source_value->text() : std::string();
  constexpr std::string_view kPrefix = "${variables.";
  // The prefix has 12 characters and the closing brace is one more, so a length above 13 means the
  // name is not empty. For "${variables.cred}", 17 characters long, the name starts at 12 and has
  // 17 - 12 - 1 = 4 characters: "cred".
  if (source.size() > 13 && source.starts_with(kPrefix) && source.ends_with('}')) {
    const std::string_view name =
        std::string_view(source).substr(kPrefix.size(), source.size() - kPrefix.size() - 1);
    // The name points into source, so the lookup has to finish before source is overwritten. The
    // variable's text is taken as it is: a reference inside it is not resolved again.
    const json::Value* variable = workflow.variables.Find(name);
    source = variable != nullptr && variable->is_string() ? variable->text() : std::string();
  }
  return workflow::PlatformCredentialID(source).second;
}

// The returned predicate owns its set of workflow ids, so it stays valid after config is gone but
// does not follow later changes to it. It keeps applied records only, which is stricter than the
// origin lookup, where applying counts as well.
std::function<bool(const AssignmentOrigin&)> keepRemoteOrigins(const config::Config& config) {
  std::set<std::string, std::less<>> workflows;
  for (const config::Workflow& workflow : config.workflows) {
    for (const config::WorkflowStep& step : workflow.steps) {
      if (step.action == kRemoteDeploy && usesPlatformCredential(workflow, step)) {
        workflows.insert(workflow.id);
        // One matching step is enough to keep the workflow's records, so its remaining steps need
        // no look.
        break;
      }
    }
  }
  return [workflows = std::move(workflows)](const AssignmentOrigin& record) {
    return record.state == "applied" && workflows.contains(record.workflow_id);
  };
}

// Both fields are present in either case: without a valid key, sealing_key is null instead of left
// out. The key is reported whether or not remote credentials are accepted, and only its public
// half appears.
json::Value remoteCredentialsStatus(Agent& agent, const config::Config& config) {
  json::Object block;
  block.Set("accepted", json::Value::Bool(config::RemoteCredentialsAccepted(config)));
  const loadedSealingKey key = loadSealingKey(agent);
  if (!key.valid) {
    block.Set("sealing_key", json::Value::Null());
  } else {
    json::Object sealing;
    sealing.Set("suite", json::Value::String(key.record.Suite));
    sealing.Set("key_id", json::Value::String(key.record.KeyID));
    sealing.Set("public_key", json::Value::String(key.record.PublicKey));
    sealing.Set("created_at", json::Value::String(key.record.CreatedAt));
    block.Set("sealing_key", json::Value::MakeObject(std::move(sealing)));
  }
  return json::Value::MakeObject(std::move(block));
}

}  // namespace corvane::agent
