// One certificate command (issue, renew, renew now, revoke, install again) and the progress
// events of an issuance. Runs on the main loop's thread under `work`, so operations never
// overlap; `mu` is taken only inside the calls it makes and for the delivery record of an
// installation retry.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/private_ca_issuer.h"
#include "agent/core/agent.h"
#include "agent/jobs/texts.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/scope_guard.h"
#include "base/secret_buffer.h"
#include "config/accessors.h"
#include "config/challenge.h"
#include "redact/text.h"

namespace corvane::agent {

namespace {

// The first two name the task in an operation's check-ins, picked by issuer; the third is the
// acme_client of its failure reports.
constexpr std::string_view kTaskPrivateCA = "Corvane Private CA";
constexpr std::string_view kTaskACME = "Corvane native ACME";
constexpr std::string_view kACMEClient = "corvane-agent";
// Common names longer than this do not fit the X.509 upper bound.
constexpr size_t kMaxCommonName = 64;

// What the options of each command ask of the engine; the operator flag fills Manual.
struct CommandOptions {
  std::string_view command;
  bool renew;
  bool force_renew;
  bool replace_revoked;
};
// Being in this table is what makes a command an issuing one: only these open a reporting run and
// an engine attempt. For example, acme.force-renew sets ForceRenew and ReplaceRevoked but leaves
// Renew false.
constexpr CommandOptions kIssuingCommands[] = {
    {"acme.issue", false, false, true},
    {"acme.renew", true, false, false},
    {"acme.force-renew", false, true, true},
};

// Fields are written in the order given, and the tests compare the payload as exact text, so
// moving a field changes what they see.
std::string payloadText(std::vector<std::pair<std::string, json::Value>> fields) {
  json::Object object;
  for (auto& [key, value] : fields) object.Set(std::move(key), std::move(value));
  return json::Write(json::Value::MakeObject(std::move(object)));
}

json::Value text(std::string_view s) { return json::Value::String(std::string(s)); }

// The result points into `config`, so it is valid only while that object lives unchanged. The
// first match wins and an unknown id gives null.
const config::Certificate* findCertificate(const config::Config& config, std::string_view id) {
  for (const auto& c : config.certificates) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const config::Account* findAccount(const config::Config& config, std::string_view id) {
  for (const auto& a : config.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const config::Deployment* findDeployment(const config::Config& config, std::string_view id) {
  for (const auto& d : config.deployments) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Both pointers borrow from the configuration the outputs were collected from, which must outlive
// them.
struct KeystoreOutput {
  const config::Deployment* plan;
  const config::Output* output;
};

// The Java keystore outputs of the certificate's installation plans, in plan order.
std::vector<KeystoreOutput> keystoreOutputs(const config::Config& config,
                                            const config::Certificate& certificate) {
  std::vector<std::string> plans = certificate.deployment_ids;
  // The single deployment_id counts only when the list is empty; with both set, the list alone
  // decides.
  if (plans.empty() && !certificate.deployment_id.empty())
    plans.push_back(certificate.deployment_id);
  std::vector<KeystoreOutput> out;
  for (const std::string& id : plans) {
    const config::Deployment* plan = findDeployment(config, id);
    // A plan id that the configuration does not hold is skipped here. A plan listed twice
    // contributes its outputs twice, so one keystore would then count as two.
    if (plan == nullptr) continue;
    for (const config::Output& output : plan->outputs) {
      if (output.kind == "jks") out.push_back({plan, &output});
    }
  }
  return out;
}

}  // namespace

// Returns the callback that turns engine progress into events of this certificate, and the
// function that undoes its installation as DNS progress. The caller must run the second when the
// issuance ends.
std::pair<IssuanceProgress, std::function<void()>> Agent::issuanceProgress(
    std::string_view certificate_id) {
  // The id is copied into the callback because the view it came from may end before the callback
  // does.
  IssuanceProgress progress = [this, id = std::string(certificate_id)](std::string_view type,
                                                                       std::string_view message) {
    eventForJob(type, id, "", message);
  };
  std::function<void()> restore = neighbours.issuance->InstallDNSProgress(progress);
  // Calling an empty std::function throws, so a missing restore function becomes one that does
  // nothing and the caller can run it unconditionally.
  if (!restore) restore = [] {};
  return {std::move(progress), std::move(restore)};
}

// Fills the request's CSR and key reference from the certificate's keystore output. Without such
// an output both stay empty and the call succeeds.
base::Status Agent::prepareKeystoreRequest(const base::Context& ctx, const config::Config& config,
                                           const config::Certificate& certificate,
                                           IssueRequest& request) {
  std::vector<KeystoreOutput> outputs = keystoreOutputs(config, certificate);
  // A validated configuration holds at most one keystore output (as the single output of the
  // single plan); a copy with more is refused before any keystore is touched, since the key
  // of every keystore but the last would be left without its certificate.
  if (outputs.size() > 1) {
    return base::Fail("a Java-keystore CSR workflow must use one dedicated JKS plan");
  }
  for (const KeystoreOutput& ks : outputs) {
    // Plan "keys" with output "store" gives the secret name "output:keys:store" here and the key
    // reference "jks:keys:store" below.
    const std::string reference = "output:" + ks.plan->id + ":" + ks.output->id;
    base::Result<base::SecretBuffer> password =
        Secrets ? Secrets->Get(reference) : base::Fail("no secret store");
    if (!password) return base::Fail("Java keystore password is not configured");
    std::string common_name;
    // Only the first domain is considered. If it is too long, the CSR is requested with an empty
    // common name instead of trying the next domain.
    if (!certificate.omit_common_name && !certificate.domains.empty() &&
        certificate.domains.front().size() <= kMaxCommonName) {
      common_name = certificate.domains.front();
    }
    base::Result<std::vector<uint8_t>> csr = neighbours.deployment->PrepareJKSCSR(
        ctx, *ks.output, *password, certificate.domains, certificate.key_type, common_name);
    // The password is wiped before the CSR result is looked at, so a failed request wipes it too.
    // The optional hook then sees the buffer after wiping.
    base::Cleanse(password->data(), password->size());
    if (keystorePasswordWiped) keystorePasswordWiped(*password);
    if (!csr) return base::Fail(csr.error());
    request.CSR = std::move(*csr);
    request.ExternalKeyRef = "jks:" + ks.plan->id + ":" + ks.output->id;
  }
  return base::Ok();
}

// Wraps certificateSteps so that a failure nobody has reported yet becomes one operation_failed
// report. Refusals above the guard return without a report, because no run exists at that point.
base::Status Agent::certificate(const base::Context& ctx, std::string_view id,
                                std::string_view command, bool operator_run,
                                const config::Config& config) {
  if (base::Status ready = persistenceReady(); !ready) return ready;
  const bool revoke = command == "acme.revoke";
  const bool retry = command == "deployment.retry";
  const config::Certificate* certificate = findCertificate(config, id);
  // An id missing from the configuration passes this check and is refused later, in
  // certificateSteps.
  if (!revoke && !retry && certificate != nullptr && config::ChallengeUnsupported(*certificate)) {
    return base::Fail(config::kErrChallengeUnsupported);
  }

  // Every way out from here on may owe the platform a generic failure report.
  bool reportable = true;
  // certificateSteps and the methods below it change these through references. An empty run_id
  // means that no run was identified, and the guard then stays silent.
  bool outcome_reported = false;
  std::string run_id;
  base::Status result = base::Ok();
  // Declared after everything it reads, so it runs while those variables still exist. Cancellation
  // and revocation are not reported.
  base::ScopeGuard operation_failed([&] {
    if (result || outcome_reported || !reportable || run_id.empty() || ctx.Done() || revoke ||
        config.api_base.empty()) {
      return;
    }
    // The certificate may be absent from the configuration here, so the report gives the id as
    // friendly_name as well.
    const std::string error = redact::Text(result.error().message());
    queueReport(
        "renewals",
        payloadText({{"status", text("failure")},
                     {"event_type", text("operation_failed")},
                     {"renewal_id", text(id)},
                     {"run_id", text(run_id)},
                     {"friendly_name", text(id)},
                     {"acme_client", text(kACMEClient)},
                     {"computer_name", text(hostName)},
                     {"log_output", text("Certificate operation could not start: " + error)},
                     {"errors", text(error)}}));
  });
  result = certificateSteps(ctx, id, command, operator_run, config, reportable, outcome_reported,
                            run_id);
  // A copy: `result` is read by the report armed above after this return.
  base::Status out = result;
  return out;
}

// A report that cannot be queued is logged and does not change the result of the operation.
void Agent::queueReport(std::string_view route, std::string_view payload) {
  // A job's check-ins and failure reports name the certificate but carry no observed chain.
  if (base::Status s =
          neighbours.reporting->queueReportWithEvidence(*this, route, payload, std::nullopt);
      !s) {
    Log.Error("report could not be queued", {{"route", route}, {"error", s.error().message()}});
  }
}

// Opens the run for issuing commands, checks the policy for every command, then branches to retry,
// revoke or issue. The reference parameters tell the guard in certificate() how far it got.
base::Status Agent::certificateSteps(const base::Context& ctx, std::string_view id,
                                     std::string_view command, bool operator_run,
                                     const config::Config& config, bool& reportable,
                                     bool& outcome_reported, std::string& run_id) {
  const bool revoke = command == "acme.revoke";
  const bool retry = command == "deployment.retry";
  const CommandOptions* issuing = nullptr;
  for (const CommandOptions& c : kIssuingCommands) {
    if (c.command == command) issuing = &c;
  }
  if (!revoke && !retry && issuing == nullptr) {
    return base::Fail("unsupported certificate command " + std::string(command));
  }

  if (issuing != nullptr) {
    base::Result<Reporting::ReportingAttempt> prepared =
        neighbours.reporting->prepareReportingRun(*this, id);
    if (!prepared) return base::Fail(prepared.error());
    // Refused before BeginAttempt, so no run identity is created and run_id stays empty.
    if (!prepared->reportable && prepared->owner == "legacy-unowned") {
      return base::Fail(
          "legacy certificate reporting state has no trustworthy credential owner; unregister "
          "explicitly before retrying");
    }
    reportable = prepared->reportable;
    IssuanceOutcome begun = neighbours.issuance->BeginAttempt(id);
    if (!begun.status) {
      return base::Fail(base::Error::Wrapping("renewal run identity could not be persisted",
                                              begun.status.error()));
    }
    // Set before the reporting run is finished, so a failure there can already be reported under
    // this run.
    run_id = begun.state.run_id;
    base::Result<bool> finished =
        neighbours.reporting->finishReportingRun(*this, id, config, begun.state);
    if (!finished) return base::Fail(finished.error());
    // This answer replaces the preliminary one from prepareReportingRun and decides whether the
    // check-ins are sent.
    reportable = *finished;
  }

  const config::Certificate* certificate = findCertificate(config, id);
  if (certificate == nullptr) return base::Fail("certificate policy unavailable");
  const bool private_ca = certificate->issuer == config::kIssuerPrivateCA;
  // Stays null for a private CA; issue() tells the two issuers apart by exactly that.
  const config::Account* account = nullptr;
  if (private_ca) {
    if (!certificate->private_ca) return base::Fail("certificate policy unavailable");
  } else {
    account = findAccount(config, certificate->account_id);
    if (account == nullptr) return base::Fail("certificate policy unavailable");
  }

  // Revocation installs nothing and skips this. For the other commands a failure here comes before
  // the first check-in.
  if (!revoke) {
    if (base::Status s = neighbours.delivery->ensureDeploymentSecrets(*this, config, *certificate);
        !s) {
      return s;
    }
  }

  if (retry) return retryInstallation(ctx, config, *certificate, outcome_reported, run_id);

  if (revoke) {
    if (private_ca) {
      return base::Fail(
          "certificates issued by a Corvane Private CA are revoked from the Corvane Private CA "
          "page, not by the agent; issue a replacement here afterwards");
    }
    base::Status revoked = neighbours.issuance->Revoke(ctx, *certificate, *account);
    if (revoked) event("revoked", id, "Certificate revoked at CA");
    return revoked;
  }

  const std::string_view task = private_ca ? kTaskPrivateCA : kTaskACME;
  // Only ACME issuance waits for the DNS cleanup; a private CA order goes ahead without it.
  if (!private_ca) {
    if (!cleanupDNS(ctx, config)) {
      return base::Fail("pending DNS cleanup failed; refusing additional issuance");
    }
  }
  const std::string host = hostName;
  if (reportable) {
    queueReport("checkins/start", payloadText({{"status", text("started")},
                                               {"task_name", text(task)},
                                               {"computer_name", text(host)}}));
    // queueReport returns nothing to its caller, so persistence is asked about again before the
    // issuance begins.
    if (base::Status ready = persistenceReady(); !ready) return ready;
  }

  // The check-in at the end of every way out carries the whole operation's outcome.
  base::Status result = base::Ok();
  // `reportable` is read when the guard runs, not when it is armed, so the last answer given
  // inside issue() decides. This guard ends before the one in certificate(), which puts the
  // check-in ahead of an operation_failed report.
  base::ScopeGuard checkins([&] {
    if (!reportable) return;
    const bool ok = static_cast<bool>(result);
    queueReport("checkins",
                payloadText({{"status", text(ok ? "success" : "failure")},
                             {"task_name", text(task)},
                             {"computer_name", text(host)},
                             {"completed_at", text(clock->Now().Format())},
                             {"message", text(ok ? std::string("Certificate operation completed")
                                                 : redact::Text(result.error().message()))},
                             {"renewals_attempted", json::Value::Int(1)},
                             {"renewals_succeeded", json::Value::Int(ok ? 1 : 0)}}));
  });
  IssueRequest request;
  // `issuing` cannot be null here: retry and revoke have returned and unknown commands were
  // refused.
  request.Renew = issuing->renew;
  request.ForceRenew = issuing->force_renew;
  request.ReplaceRevoked = issuing->replace_revoked;
  request.Manual = operator_run;
  result = issue(ctx, config, *certificate, account, std::move(request), reportable,
                 outcome_reported, run_id);
  // A copy: `result` is read by the check-in armed above after this return.
  base::Status out = result;
  return out;
}

// Runs one issuance from keystore CSR to delivery. `account` is null for a private CA, and the
// request is taken by value because the CSR and the progress callback are added to it.
base::Status Agent::issue(const base::Context& ctx, const config::Config& config,
                          const config::Certificate& certificate, const config::Account* account,
                          IssueRequest request, bool& reportable, bool& outcome_reported,
                          std::string& run_id) {
  if (base::Status s = prepareKeystoreRequest(ctx, config, certificate, request); !s) return s;

  auto [progress, restore] = issuanceProgress(certificate.id);
  // Lives until the end of the method, so the previous DNS progress is restored only after
  // delivery has returned.
  base::ScopeGuard restore_progress(std::move(restore));
  request.Progress = std::move(progress);

  const bool private_ca = account == nullptr;
  event("certificate-issuance-started", certificate.id,
        private_ca ? "Starting certificate issuance from Corvane Private CA"
                   : "Starting certificate issuance");
  if (base::Status ready = persistenceReady(); !ready) return ready;

  IssuanceOutcome issued;
  if (private_ca) {
    std::unique_ptr<acmeengine::PrivateCAIssuer> issuer =
        neighbours.provisioning->privateCAIssuer(*this, config);
    issued = neighbours.issuance->IssuePrivateCA(ctx, certificate, *issuer, request);
  } else {
    issued = neighbours.issuance->Issue(ctx, certificate, *account, request);
  }

  // The engine may answer with another run than BeginAttempt did; later reports must carry the
  // engine's one.
  if (!issued.state.run_id.empty()) run_id = issued.state.run_id;
  // A state with neither a run nor a generation leaves the earlier reporting decision in place.
  if (!issued.state.run_id.empty() || !issued.state.generation.empty()) {
    base::Result<bool> finished =
        neighbours.reporting->finishReportingRun(*this, certificate.id, config, issued.state);
    if (!finished) return base::Fail(finished.error());
    reportable = *finished;
  }

  if (!issued.status) {
    // After cancellation no failure report is queued, here or in certificate(); the closing
    // check-in is still sent.
    if (!ctx.Done() && reportable) {
      // Keeps certificate() from adding operation_failed for the same error.
      outcome_reported = true;
      const std::string error = issued.status.error().message();
      queueReport(
          "renewals",
          payloadText({{"status", text("failure")},
                       {"event_type", text("issuance_failed")},
                       {"renewal_id", text(certificate.id)},
                       {"run_id", text(run_id)},
                       {"friendly_name", text(certificate.friendly_name)},
                       {"acme_client", text(kACMEClient)},
                       {"computer_name", text(hostName)},
                       {"log_output", text(redact::Text("Certificate issuance failed: " + error))},
                       {"errors", text(redact::Text(error))}}));
    }
    return issued.status;
  }
  // An engine success in another phase fails without setting outcome_reported, so a reportable run
  // still gets its operation_failed report.
  if (issued.state.phase != "issued") return base::Fail("certificate is not issued");

  event("issued", certificate.id,
        "Certificate issued and protected locally" + issuedSummary(issued.state.leaf) +
            "; starting deployment and verification");
  // Set before delivery starts, so a delivery error returned from here is not reported as an
  // operation that could not start. The closing check-in still carries it.
  outcome_reported = true;
  return neighbours.delivery->deliverWith(*this, ctx, config, certificate, issued.state,
                                          DeliveryOptions{.operator_run = request.Manual});
}

// Delivers the stored certificate again without contacting the CA, and refuses when the stored
// state is not an issued one.
base::Status Agent::retryInstallation(const base::Context& ctx, const config::Config& config,
                                      const config::Certificate& certificate,
                                      bool& outcome_reported, std::string& run_id) {
  base::Result<IssuanceState> state = neighbours.issuance->Load(certificate.id);
  if (!state || state->phase != "issued") {
    return base::Fail("an issued certificate is required to retry installation");
  }
  run_id = state->run_id;
  {
    // The record becomes failed with a zero next attempt, which makes it due at once; a missing
    // record is created. If the change cannot be written, it is undone and nothing is delivered.
    if (base::Status s = changeState<&State::deliveries>([&](State& live) {
          Delivery& record = live.deliveries[certificate.id];
          record.phase = "failed";
          record.next_attempt = base::Time();
        });
        !s) {
      return s;
    }
  }
  outcome_reported = true;
  // Delivered as an operator's run whatever flag the command itself came with.
  return neighbours.delivery->deliverWith(*this, ctx, config, certificate, *state,
                                          DeliveryOptions{.operator_run = true});
}

}  // namespace corvane::agent
