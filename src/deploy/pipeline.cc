/*
 * Carries one certificate generation through a plan in a fixed order: checks, passwords, outputs,
 * IIS checks, installations. apply keeps its progress in one Result, and its fail lambda returns
 * that Result with the error, so the phase tells how far the call got. What is read early is used
 * late: the parsed chain and key feed the outputs, the passwords wait in a table, and the outputs
 * already handled are looked up again for the IIS requests. Nothing is rolled back here when a
 * later step fails.
 */
#include "deploy/pipeline.h"

#include <array>
#include <map>

#include "certificates/parse.h"
#include "certificates/validate.h"
#include "config/deployment.h"
#include "config/identifiers.h"
#include "config/secret_refs.h"
#include "deploy/bundles.h"
#include "deploy/jks.h"
#include "deploy/key_pem.h"
#include "deploy/legacy.h"
#include "deploy/output_files.h"
#include "platform/random.h"

namespace corvane::deploy {
namespace {

constexpr std::string_view kOutsideNames = "IIS hostname is outside certificate names";

// A password for one PKCS#12 that only the worker ever reads: 64 lower-case hexadecimal digits.
base::Result<base::SecretBuffer> oneTimePassword() {
  base::SecretBuffer random(32);
  if (base::Status ok = platform::RandomBytes(random.span()); !ok) return base::Fail(ok.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  base::SecretBuffer out(64);
  // High half first: the byte 0xa7 becomes 'a' then '7'. Byte i fills digits 2i and 2i+1, so 32
  // bytes fill exactly 64.
  for (size_t i = 0; i < random.size(); ++i) {
    out.data()[2 * i] = static_cast<uint8_t>(kDigits[random.data()[i] >> 4]);
    out.data()[2 * i + 1] = static_cast<uint8_t>(kDigits[random.data()[i] & 0x0f]);
  }
  return out;
}

// An output id that outputs lacks leaves the request's Output at its default; no error is raised
// here. The request carries just this one installation, so bindings go to the worker one call at a
// time.
NativeRequest iisRequest(std::string_view action, const config::Installation& installation,
                         const std::map<std::string, config::Output, std::less<>>& outputs,
                         const std::string& thumbprint) {
  NativeRequest request;
  request.Action = std::string(action);
  if (auto it = outputs.find(installation.output_id); it != outputs.end()) {
    request.Output = it->second;
  }
  request.Installations = {installation};
  request.Thumbprint = thumbprint;
  return request;
}

// The error with the plan and the step's kind filled into its HookError; the text is unchanged.
// Payloads are shared and immutable, so the completed one is a copy under the same message.
base::Error completeHookError(const base::Error& error, const std::string& plan,
                              const std::string& kind) {
  const HookError* hook = error.As<HookError>();
  // An error that carries no HookError passes through as it is.
  if (hook == nullptr) return error;
  HookError completed = *hook;
  completed.Message = error.message();
  completed.Plan = plan;
  completed.Kind = kind;
  return hookError(std::move(completed));
}

}  // namespace

std::pair<Result, base::Status> apply(const base::Context& ctx, config::Deployment target,
                                      std::string_view generation, std::string_view chain,
                                      std::string_view key, const std::vector<std::string>& domains,
                                      SecretReader& secrets, const NativeCall& nativeCall,
                                      const InstallationRunners& runners, base::Clock& clock) {
  // Comes before config::Validate, so a legacy plan does not reach that check or the installations
  // below. A password that is empty and one that cannot be read are refused alike, since
  // readSecret returns an empty buffer for a failed read.
  if (target.outputs.empty()) {
    const base::SecretBuffer password =
        readSecret(secrets, config::OutputSecretRef(target.id, "legacy"));
    if (password.empty()) {
      return {Result{},
              base::Fail("legacy filesystem output requires a protected private-key password")};
    }
    return Filesystem(target, generation, chain, key, domains, password.span(), clock);
  }

  Result result;
  result.TargetID = target.id;
  result.Generation = std::string(generation);
  result.Phase = std::string(kPhaseStoring);
  result.UpdatedAt = clock.Now();
  // Copies result at the moment of failure: Phase is storing until all outputs are written and
  // stored after that, while UpdatedAt keeps the time the call began.
  auto fail = [&result](base::Error error) -> std::pair<Result, base::Status> {
    return {result, base::Fail(std::move(error))};
  };
  if (base::Status ok = config::Validate(target); !ok) return fail(ok.error());
  if (!config::ValidID(generation)) return fail(base::Error("invalid artifact generation"));
  // The chain and the key are read once, for the check and for every output of the plan. A key
  // that cannot be read fails the check as a mismatch, which the check reports after the chain's
  // own errors.
  auto parsed = certificates::Parse(chain);
  if (!parsed) return fail(parsed.error());
  const std::vector<certificates::Certificate>& certs = *parsed;
  auto read_key = parsePrivateKeyPEM(key);
  const PrivateKey owned_key = read_key ? std::move(*read_key) : PrivateKey();
  // Borrowed from owned_key, which has to stay alive until the last output is packed.
  EVP_PKEY* private_key = owned_key.get();
  auto facts = certificates::Validate(certs, private_key, domains, clock.Now());
  if (!facts) return fail(facts.error());
  // Checked ahead of the passwords and outputs, so a hostname outside the names stops the plan
  // before it writes anything.
  for (const config::Installation& installation : target.installations) {
    if (installation.kind == "iis" && !config::Covers(domains, installation.host)) {
      return fail(base::Error(std::string(kOutsideNames)));
    }
  }

  // Every password is read before the first output is written, so that a plan missing one writes
  // nothing at all. The table wipes its values whichever way the call ends.
  std::map<std::string, base::SecretBuffer, std::less<>> passwords;
  for (const config::Output& output : target.outputs) {
    if (!config::RequiresPassword(output)) continue;
    base::SecretBuffer password =
        readSecret(secrets, config::OutputSecretRef(target.id, output.id));
    if (password.empty()) {
      return fail(base::Errorf(
          "output {}: configure its protected private-key password before issuance", output.id));
    }
    passwords[output.id] = std::move(password);
  }
  // Outputs that need no password have no entry and get an empty span. Other spans point into the
  // table's buffers, so passwords must not change while one is in use.
  auto passwordOf = [&passwords](const std::string& id) -> std::span<const uint8_t> {
    auto it = passwords.find(id);
    return it == passwords.end() ? std::span<const uint8_t>() : it->second.span();
  };

  std::map<std::string, config::Output, std::less<>> written;
  bool have_directory = false;
  for (const config::Output& output : target.outputs) {
    // Entered before the write, but read only by the IIS loops below, which run after every output
    // has succeeded.
    written[output.id] = output;
    // Cancellation is looked at between outputs; those written before it stay in place.
    if (base::Status live = ctx.Err(); !live) return fail(live.error());
    if (output.kind == "windows") {
      // Each machine-store output gets a new password, which packs the PKCS#12 and is then moved
      // into the request beside it. Packing has to come first, as the move gives the buffer away.
      auto password = oneTimePassword();
      if (!password) return fail(password.error());
      auto pfx = packPKCS12(private_key, certs, password->span());
      if (!pfx) return fail(pfx.error());
      NativeRequest request;
      request.Action = "store";
      request.Output = output;
      request.PFX = std::move(*pfx);
      request.Password = std::move(*password);
      request.Thumbprint = facts->Thumbprint;
      if (base::Status ok = nativeCall(ctx, request); !ok) {
        return fail(base::Wrapf(ok.error(), "output {}", output.id));
      }
    } else if (output.kind == "jks") {
      // The entry is named by the output's alias, so that a renewal replaces it and the server
      // that reads the keystore finds its key under the alias it is configured with.
      auto pfx = packPKCS12(private_key, certs, passwordOf(output.id), output.alias);
      if (!pfx) return fail(pfx.error());
      const base::SecretBuffer password(passwordOf(output.id));
      auto path = ImportPFXJKS(ctx, output, password, pfx->span());
      if (!path) return fail(base::Wrapf(path.error(), "output {}", output.id));
      if (!have_directory) {
        result.Directory = *path;
        have_directory = true;
      }
      const size_t slash = path->rfind('/');
      // Files takes the bare name: /srv/java/server.jks is listed as server.jks, and a path
      // without a slash is listed whole.
      result.Files.push_back(slash == std::string::npos ? *path : path->substr(slash + 1));
    } else {
      PendingKey pending;
      auto files =
          ExportFiles(output, certs, private_key, chain, domains, passwordOf(output.id), &pending);
      if (!files) return fail(files.error());
      // ok is not acted on until the names are taken and the contents wiped, so a failed write
      // wipes them too.
      base::Status ok =
          writeOutput(output.directory, output.backup_directory, *files, output.read_principals,
                      passwordOf(output.id), output.unencrypted_key, clock, pending);
      // Has to precede clear, which drops the names along with the contents.
      std::vector<std::string> names = sortedFileNames(*files);
      files->clear();  // the contents wipe themselves
      if (!ok) return fail(exportWriteError(output.id, ok.error()));
      if (!have_directory) {
        result.Directory = output.directory;
        have_directory = true;
      }
      result.Files.insert(result.Files.end(), names.begin(), names.end());
    }
  }
  // Set before the IIS checks, so a refused binding comes back as stored: the outputs are already
  // in place.
  result.Phase = std::string(kPhaseStored);

  // Every IIS binding passes its check before any installation changes anything.
  for (const config::Installation& installation : target.installations) {
    if (installation.kind != "iis") continue;
    if (!config::Covers(domains, installation.host)) {
      return fail(base::Error(std::string(kOutsideNames)));
    }
    if (base::Status ok =
            nativeCall(ctx, iisRequest("iis-check", installation, written, facts->Thumbprint));
        !ok) {
      return fail(ok.error());
    }
  }
  // Of the branches below, only the last passes these on. With the names a.example.test and
  // b.example.test the common name is a.example.test; {StorePath} is empty if the plan has
  // machine-store outputs alone.
  const Placeholders values{{"{CertThumbprint}", facts->Thumbprint},
                            {"{CertCommonName}", domains.empty() ? "" : domains.front()},
                            {"{RenewalId}", target.id},
                            {"{StorePath}", result.Directory},
                            {"{Generation}", std::string(generation)}};
  // The first failure ends the loop: installations already run are not undone, and later ones are
  // not started.
  for (const config::Installation& installation : target.installations) {
    base::Status ok;
    if (installation.kind == "iis") {
      ok = nativeCall(ctx, iisRequest("iis", installation, written, facts->Thumbprint));
    } else if (installation.kind == "windows-service") {
      ok = runners.restart(ctx, installation);
    } else if (installation.kind == "nginx" || installation.kind == "apache") {
      ok = reloadWebServer(ctx, installation, runners.hook);
    } else {
      ok = runners.hook(ctx, installation, values);
    }
    if (!ok) return fail(completeHookError(ok.error(), target.id, installation.kind));
  }
  // A plan with outputs alone ends as stored.
  if (!target.installations.empty()) result.Phase = std::string(kPhaseInstalled);
  result.UpdatedAt = clock.Now();
  return {result, base::Ok()};
}

std::pair<Result, base::Status> Apply(const base::Context& ctx, const config::Deployment& target,
                                      std::string_view generation, std::string_view chain,
                                      std::string_view key, const std::vector<std::string>& domains,
                                      SecretReader& secrets) {
  return apply(ctx, target, generation, chain, key, domains, secrets, native);
}

}  // namespace corvane::deploy
