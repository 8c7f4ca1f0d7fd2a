// `secret.set`: stores one secret that the configuration refers to, under the reference of its
// target, and never gives it back. The value travels from the payload into wiping buffers only.
#include "agent/commands/secret_command.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/commands/config_apply.h"
#include "agent/commands/dispatch.h"
#include "agent/core/agent.h"
#include "base/json/secret_text.h"
#include "config/eab.h"
#include "config/identifiers.h"
#include "config/secret_refs.h"
#include "dns01/provider.h"
#include "remote/credential.h"
#include "secrets/store.h"

namespace corvane::agent {
namespace {

// The limit is inclusive and counts bytes: a value of 8192 bytes is accepted and one of 8193 is
// refused.
constexpr size_t kMaxSecretValueBytes = 8192;

constexpr std::string_view kUnknownTarget = "unknown secret target";
// Given in place of kUnknownTarget when the kind is "dns" and no delegation matches. The test
// compares this text word for word, so both must change together.
constexpr std::string_view kNoDelegation =
    "DNS delegation is not configured; use Add / replace delegation with its domain, username and "
    "secret first";

struct SecretPayload {
  std::string kind;
  std::string id;
  base::json::SecretText value;

  // Built once, on the first call, and shared by later ones. The strings here are the payload's
  // JSON keys, so renaming one changes what callers have to send.
  static const base::json::Table<SecretPayload>& JsonTable() {
    static const base::json::Table<SecretPayload> table{
        base::json::Field("kind", &SecretPayload::kind),
        base::json::Field("id", &SecretPayload::id),
        base::json::Field("value", &SecretPayload::value),
    };
    return table;
  }
};

// The output kinds whose key is protected by a password.
bool passwordOutput(std::string_view kind) {
  // The match is exact and case-sensitive. Kinds outside this list, such as "der" or "windows",
  // make resolveTarget find no target, and the secret is then refused.
  return kind == "pem" || kind == "crtkey" || kind == "pfx" || kind == "p12" ||
         kind == "centralssl" || kind == "jks";
}

// Where one secret goes and what is stored there.
struct SecretTarget {
  std::string reference{};
  std::string legacy_reference{};  // removed after a successful put; EAB keys only
  bool normalize_eab = false;
};

// The target of `id` for `kind` in `config`, the last match winning; nothing when none exists.
// An answer is returned instead for the refusals that name their own text.
std::optional<SecretTarget> resolveTarget(const config::Config& config, std::string_view kind,
                                          std::string_view id, const base::SecretBuffer& value,
                                          std::optional<ipc::Response>& refused) {
  // An empty result has two meanings: with `refused` set, that answer goes out as it is; with
  // `refused` empty, the caller picks its generic text.
  std::optional<SecretTarget> found;
  if (kind == "dns") {
    for (const config::Delegation& d : config.delegations) {
      if (d.id == id) found = SecretTarget{.reference = dns01::SecretRef(d)};
    }
  } else if (kind == "eab") {
    const config::Account* account = nullptr;
    for (const config::Account& a : config.accounts) {
      if (a.id == id) account = &a;
    }
    // A missing account leaves `refused` empty and so gets the generic text, while an account
    // without a valid EAB identity gets its own message below.
    if (account == nullptr) return std::nullopt;
    base::Result<std::string> reference = config::EABSecretRef(*account);
    if (!reference) {
      refused = bad("invalid", "ACME account does not have a valid EAB identity");
      return std::nullopt;
    }
    // For the account "zerossl" the legacy reference is "eab:zerossl". The current one comes from
    // EABSecretRef and depends on the account, not on the id in the payload alone.
    found = SecretTarget{.reference = std::move(*reference),
                         .legacy_reference = "eab:" + std::string(id),
                         .normalize_eab = true};
  } else if (kind == "output") {
    // The id splits at its first colon: "web-plan:pfx" gives plan "web-plan" and output "pfx".
    // Without a colon there is no target.
    const size_t colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view plan = id.substr(0, colon);
    const std::string_view output = id.substr(colon + 1);
    for (const config::Deployment& d : config.deployments) {
      if (d.id != plan) continue;
      for (const config::Output& o : d.outputs) {
        if (o.id == output && passwordOutput(o.kind)) {
          found = SecretTarget{.reference = config::OutputSecretRef(plan, output)};
        }
      }
    }
  } else if (kind == "remote") {
    const size_t colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view workflow = id.substr(0, colon);
    const std::string_view name = id.substr(colon + 1);
    // This lookup also validates both halves of the id, so a malformed one ends here, before the
    // value is parsed.
    std::optional<std::string> credential_kind = remoteCredentialKind(workflow, name, config);
    if (!credential_kind) return std::nullopt;
    // The form is checked only; the parsed credential is wiped at once.
    base::Result<remote::Credential> parsed = remote::ParseLocal(*credential_kind, value.view());
    if (!parsed) {
      // A malformed username and password gets a fixed text that shows the expected form. For
      // other kinds the parser's own message is passed on, so it must not quote the value.
      refused = bad("invalid", *credential_kind == remote::kUsernamePassword
                                   ? "enter the appliance credential as username:password"
                                   : parsed.error().message());
      return std::nullopt;
    }
    parsed->Clear();
    found = SecretTarget{.reference = secrets::RemoteRef(workflow, name)};
  } else if (kind == "workflow") {
    const size_t colon = id.find(':');
    // A second colon is refused outright. Otherwise "wf:a:b" would split into "wf" and "a:b" and
    // could match a listed name that itself contains a colon.
    if (colon == std::string_view::npos || id.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view workflow = id.substr(0, colon);
    const std::string_view name = id.substr(colon + 1);
    for (const config::Workflow& w : config.workflows) {
      if (w.id != workflow) continue;
      for (const std::string& listed : w.secret_refs) {
        if (listed == name)
          found = SecretTarget{.reference = config::WorkflowSecretRef(w.id, name)};
      }
    }
  } else if (kind == "file-monitor") {
    for (const config::FileMonitor& m : config.file_monitors) {
      // The monitor's path decides, not just its id: in the tests "/srv/keys/Site.PFX" takes a
      // secret and "/srv/keys/site.pem" does not.
      if (m.id == id && protectedFileMonitor(m.path)) {
        found = SecretTarget{.reference = config::FileMonitorSecretRef(id)};
      }
    }
  }
  // A kind that matches no branch, including "DNS" in capitals, arrives here with nothing found.
  return found;
}

}  // namespace

std::optional<std::string> remoteCredentialKind(std::string_view workflow_id, std::string_view name,
                                                const config::Config& config) {
  if (!config::ValidID(workflow_id) || !config::ValidID(name)) return std::nullopt;
  const config::Workflow* workflow = nullptr;
  for (const config::Workflow& w : config.workflows) {
    // Among workflows with the same id the last one wins, as in resolveTarget; among its steps the
    // first that qualifies wins.
    if (w.id == workflow_id) workflow = &w;
  }
  if (workflow == nullptr) return std::nullopt;
  for (const config::WorkflowStep& step : workflow->steps) {
    // A step that does not qualify is skipped rather than ending the search, so a later step can
    // still supply the kind. Each JSON value is checked for presence and type before its text is
    // read.
    if (step.action != "remote.deploy") continue;
    const base::json::Value* credential = step.with.Find("credential");
    if (credential == nullptr || !credential->is_object()) continue;
    const base::json::Value* step_name = credential->Find("name");
    if (step_name == nullptr || !step_name->is_string() || step_name->text() != name) continue;
    const base::json::Value* kind = credential->Find("kind");
    if (kind == nullptr || !kind->is_string() || !remote::ValidCredentialKind(kind->text())) {
      continue;
    }
    return kind->text();
  }
  return std::nullopt;
}

// The checks run from cheap to costly: decoding, length, lock, target. Nothing is written until
// all have passed, so a refusal from any of them leaves the store as it was.
ipc::Response Agent::secret(const ipc::Request& request) {
  SecretPayload decoded;
  if (base::Status s = payload(request.payload.view(), decoded); !s) {
    return bad("invalid", s.error().message());
  }
  const base::SecretBuffer& value = decoded.value.buffer();
  if (value.empty() || value.size() > kMaxSecretValueBytes) {
    return bad("invalid", "invalid secret length");
  }

  // Trying the lock instead of waiting gives the caller "busy" at once while other work runs. Once
  // taken, it is held until return, so the lookup, the put and the legacy removal happen under one
  // hold.
  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) return bad("busy", "agent is working");
  const config::Config config = Config();

  std::optional<ipc::Response> refused;
  std::optional<SecretTarget> target =
      resolveTarget(config, decoded.kind, decoded.id, value, refused);
  // This must come before the check for a missing target: a refusal also leaves `target` empty,
  // and its specific text would be lost to the generic one.
  if (refused) return std::move(*refused);
  if (!target) {
    return bad("invalid", std::string(decoded.kind == "dns" ? kNoDelegation : kUnknownTarget));
  }

  base::SecretBuffer normalized;
  // EAB keys are stored in normalised form: " YWJj+/8= " becomes "YWJj-_8". Other kinds are stored
  // exactly as received.
  if (target->normalize_eab) normalized = config::NormalizeEABHMAC(value.view());
  // The put comes before the legacy removal, so a failure here returns with the earlier EAB secret
  // still in place.
  if (!Secrets->Put(target->reference, target->normalize_eab ? normalized : value)) {
    return bad("storage", "secret protection failed");
  }
  // The account's key under its earlier reference would otherwise linger beside the new one.
  if (!target->legacy_reference.empty()) (void)Secrets->Remove(target->legacy_reference);
  // The result of the removal is discarded, so the answer depends on the put alone.
  return good(std::string("Secret stored; it cannot be read back"));
}

}  // namespace corvane::agent
