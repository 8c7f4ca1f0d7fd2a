/*
 * Builds two step kinds by filling a basicAction with a definition, an input check and a function
 * to execute. Verification asks the deployment worker about the artifact's thumbprint and hands it
 * back. Clean-up passes a row of gates (artifact, confirmation, store name, a recorded previous
 * certificate, evidence or acknowledgement) and only then calls the removal function it was built
 * with. Missing preconditions fail the step, whereas a certificate kept on purpose is a successful
 * result with a reason and a warning in the log.
 */
#include "workflow/store_cleanup_actions.h"

#include "deploy/worker.h"
#include "deploy/worker_queries.h"
#include "workflow/inputs.h"
#include "workflow/store_actions.h"

namespace corvane::workflow {
namespace {

constexpr std::string_view kCleanup = "windows_cert_store.cleanup";

Field described(std::string_view name, std::string_view type, bool required,
                std::string description) {
  Field f = field(name, type, required);
  f.description = std::move(description);
  return f;
}

// Strict on purpose of the gates below: a missing input, false, or the text "true" all count as
// not true, so a mistyped value leads to refusal or retention and not to removal.
bool IsTrue(const Map& inputs, std::string_view name) {
  const Value* v = findInput(inputs, name);
  return v != nullptr && v->kind() == ValueKind::kBool && v->bool_value();
}

// Three combinations are used: completed alone when there was nothing to remove, completed with
// removed after a removal, and retained alone when the certificate was kept.
Map Outcome(bool completed, bool retained, bool removed) {
  return Map{{"completed", Value::Bool(completed)},
             {"retained", Value::Bool(retained)},
             {"removed", Value::Bool(removed)}};
}

void Warn(const ActionContext& actx, std::string_view message) {
  // The log function is optional, and calling an empty std::function would throw.
  if (!actx.log) return;
  actx.log("warn", message,
           Map{{"workflow", Value::Text(actx.workflow_id)},
               {"step", Value::Text(actx.step_id)},
               {"action", Value::Text(std::string(kCleanup))}});
}

base::Result<Map> executeVerify(const base::Context& ctx, const ActionContext& actx,
                                const Map& inputs) {
  const Artifact* art = actx.artifact;
  if (art == nullptr) return base::Fail("certificate artifact unavailable");
  auto store = text(inputs, "store_name");
  if (!store) return base::Fail(store.error());
  if (base::Status ok = deploy::VerifyWindowsStore(ctx, *store, art->thumbprint); !ok) {
    return base::Fail(ok.error());
  }
  return Map{{"thumbprint", Value::Text(art->thumbprint)}};
}

base::Result<Map> executeCleanup(const StoreCleanupFunc& cleanup, const base::Context& ctx,
                                 const ActionContext& actx, const Map& inputs) {
  const Artifact* art = actx.artifact;
  if (art == nullptr) return base::Fail("certificate artifact unavailable");
  // An unconfirmed replacement fails the step, unlike a missing acknowledgement further down,
  // which only retains the certificate.
  if (!IsTrue(inputs, "confirmed")) {
    return base::Fail("confirm the replacement certificate before cleanup");
  }
  auto store = text(inputs, "store_name");
  if (!store) return base::Fail(store.error());
  // This comes before the acknowledgement gate, so a first issuance, with nothing to replace,
  // completes without one.
  if (art->previous_thumbprint.empty()) {
    Map out = Outcome(true, false, false);
    out.emplace("no_previous", Value::Bool(true));
    return out;
  }
  // Either input is enough by itself; the certificate is retained only when both are not true.
  if (!IsTrue(inputs, "activation_confirmed") && !IsTrue(inputs, "acknowledged")) {
    Warn(actx,
         "previous certificate retained: removal needs activation evidence or the operator's "
         "acknowledgement that no other application uses it");
    Map out = Outcome(false, true, false);
    out.emplace("reason", Value::Text("acknowledgement_required"));
    return out;
  }
  // The certificate to keep goes before the one to remove. Both are string views, so swapping them
  // would still compile and would ask for removal of the new certificate.
  base::Status removed = cleanup(ctx, *store, art->thumbprint, art->previous_thumbprint);
  if (!removed) {
    // Only the in-use error, also when wrapped in another, becomes a retained outcome. Any other
    // error fails the step.
    if (!removed.error().Is(deploy::ErrCertificateInUse)) return base::Fail(removed.error());
    Warn(actx, removed.error().message());
    Map out = Outcome(false, true, false);
    out.emplace("reason", Value::Text("in_use"));
    return out;
  }
  return Outcome(true, false, true);
}

}  // namespace

std::shared_ptr<const Action> windowsStoreVerifyAction() {
  auto a = std::make_shared<basicAction>();
  // The closing false marks this kind as one that does not change state; the clean-up kind passes
  // true.
  a->definition = windowsDefinition(
      "windows_cert_store.verify", "Verify Windows store installation",
      "Confirm the issued certificate is valid and has its private key in the selected Windows "
      "store.",
      {field("store_name", "string", true)}, {field("thumbprint", "string", true)}, false);
  a->validate = required({"store_name"});
  a->execute = executeVerify;
  return a;
}

std::shared_ptr<const Action> windowsStoreCleanupAction(StoreCleanupFunc cleanup) {
  auto a = std::make_shared<basicAction>();
  a->definition = windowsDefinition(
      std::string(kCleanup), "Remove previous Windows store certificate",
      "After confirmation, remove only this renewal's recorded previous certificate from the "
      "selected Windows store. Removal needs either activation evidence (the replacement was "
      "observed on the endpoint) or the operator's acknowledgement that no other application "
      "uses the previous certificate. The worker rechecks the replacement and retains "
      "certificates still referenced by IIS, HTTP.sys or Remote Desktop. Private keys are never "
      "deleted. Retained certificates can still be removed later by the scheduled store purge.",
      {field("store_name", "string", true),
       described("confirmed", "boolean", true,
                 "Use the matches output from a successful certificate comparison."),
       described("activation_confirmed", "boolean", false,
                 "True when the replacement was observed in use, for example the matches output "
                 "of an endpoint comparison after an IIS binding update."),
       described("acknowledged", "boolean", false,
                 "True when the operator confirms that no application outside IIS, HTTP.sys and "
                 "Remote Desktop uses the previous certificate.")},
      {field("completed", "boolean", true), field("retained", "boolean", true),
       field("removed", "boolean", false), field("no_previous", "boolean", false),
       field("reason", "string", false)},
      true);
  // This asks only that `confirmed` is given. A value of false gets past it and is refused in
  // executeCleanup, when the step runs.
  a->validate = required({"store_name", "confirmed"});
  // The closure owns the removal function, so the action stays usable after the factory returns.
  a->execute = [cleanup = std::move(cleanup)](const base::Context& ctx, const ActionContext& actx,
                                              const Map& inputs) {
    return executeCleanup(cleanup, ctx, actx, inputs);
  };
  return a;
}

}  // namespace corvane::workflow
