/*
 * Turns a command line into one new certificate and one workflow and adds both to the service's
 * configuration. The words are parsed into options, and the options and the current configuration
 * are built into a merged configuration, which the service validates and then applies. If the
 * apply is refused as a conflict, the merge is done again from a fresh read, since the entries
 * must join the configuration as it stands. Writing the file and queueing issuance follow the
 * apply, so an error there does not undo what was saved. Requests go through the call function
 * handed in, and the outcome ends as exit code 0, 1, 2 for wrong options or 3 for an unavailable
 * service.
 */
#include "cmd/corvane/workflow_create.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <utility>

#include "base/format.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "cmd/corvane/options.h"
#include "cmd/corvane/render.h"
#include "config/private_ca.h"
#include "config/validate.h"
#include "platform/local_files.h"
#include "platform/random.h"
#include "workflowcreate/build.h"
#include "workflowcreate/variables.h"

namespace corvane::cli {

namespace json = base::json;

// Goes to standard output when help is asked for and to standard error after a usage error. The
// text is maintained by hand: a new option or default in parseWorkflowCreate has to be added here
// as well, and the 1-825 range is spelled out although the parser checks against
// kMaxPrivateCAValidityDays.
const std::string_view kWorkflowCreateHelp =
    R"(Build a certificate and its workflow from a built-in template and apply both through the
service, exactly as the desktop app's wizard does. Run it from an elevated prompt.

Usage: corvane workflows create --template ID --certificate-id ID --domains NAME[,NAME...]
         [--issuer acme|private-ca] [--ca LABEL|ID] [--account ID] [--name TEXT]
         [--key-type TYPE] [--validity-days N] [--ip-addresses IP[,IP...]]
         [--private-ca-profile server|client|both] [--no-auto-renew] [--issue] [--dry-run]
         [--file PATH] [--set FIELD=VALUE ...]

  --template ID            built-in template (list: corvane workflows templates), e.g. iis-standard
  --certificate-id ID      new certificate ID: lowercase letters, digits, _ and -, up to 64
  --domains NAMES          DNS names separated by commas; the first becomes the subject CN
  --issuer KIND            acme (default) or private-ca
  --ca LABEL|ID            the private CA (list: corvane private-ca list); private-ca only
  --account ID             ACME account; needed when more than one is configured
  --name TEXT              friendly name of the certificate and the workflow
  --key-type TYPE          ec256 (default), ec384, rsa2048, rsa3072 or rsa4096
  --validity-days N        private-ca only: 1-825 days, 0 for the CA default
  --ip-addresses IPS       private-ca only: IP addresses separated by commas (alias --ip)
  --private-ca-profile P   private-ca only: server (default), client or both
  --no-auto-renew          save the certificate with automatic renewal off
  --issue                  queue issuance once the configuration is applied
  --dry-run                build and check the entries, apply nothing
  --file PATH              also write the merged configuration to PATH
                           (for corvane config apply --file)
  --set FIELD=VALUE        one template field per use; booleans take true/false, numbers are
                           checked, unknown fields are refused

Secret template fields (passwords) cannot be set on the command line.
The service generates a protected random value for each of them;
replace it afterwards with: corvane secret set workflow WORKFLOW-ID:FIELD
)";

namespace {

// Counts all attempts to apply, the first included: a conflict on the third one is returned to the
// user.
constexpr int kTries = 3;

// The merged configuration to `path`, owner-only: written under a fresh name beside it and moved
// over it, so a failed write leaves neither a partial file nor a changed one.
base::Status writeMergedConfig(const std::string& path, const config::Config& merged) {
  std::array<uint8_t, 8> random{};
  if (auto s = platform::RandomBytes(random); !s) return s;
  const std::string temp = path + ".tmp-" + base::Hex(random);
  // The mode is given at creation, so the contents are not readable by others even for a moment.
  // Staying in the target's directory lets the rename replace the file without a copy between file
  // systems.
  auto file = platform::CreateExclusive(temp, 0600);
  if (!file) return base::Fail(file.error());
  // Each step runs only if the one before it succeeded, so `s` keeps the first error. Sync comes
  // before the rename so that the target name does not point to contents still on their way to the
  // disk, and the file is closed first because Windows may refuse to rename an open one.
  base::Status s = file->Write(json::MarshalIndent(merged) + "\n");
  if (s) s = file->Sync();
  if (s) s = file->Close();
  if (s) s = platform::RenamePath(temp, path, true);
  // The result of the cleanup is ignored so that the caller sees the error that caused it.
  if (!s) {
    (void)platform::RemovePath(temp);
    return s;
  }
  return base::Ok();
}

// The values the template builder refuses whatever the configuration holds, judged by the rules
// the builder applies and refused with its words. Found here, such a value is a wrong option: a
// usage error before any request, with or without a service to reach.
base::Status checkBuilderValues(const workflowCreateOptions& o) {
  if (auto ok = workflowcreate::CheckCertificateID(o.certificateID); !ok) return ok;
  if (auto ok = workflowcreate::CheckKeyType(o.keyType); !ok) return ok;
  // Domains and IP addresses are judged by their counts together, after empty list items have been
  // dropped.
  if (auto ok = workflowcreate::CheckNameCount(o.domains.size(), o.ips.size()); !ok) return ok;
  for (const std::string& given : o.domains) {
    // Only the refusal matters here: the normalized name is discarded and the options keep the
    // spelling the user gave. The rules depend on the issuer, hence the flag for acme.
    if (auto name = workflowcreate::NormalizeDomain(given, o.issuer == "acme"); !name) {
      return base::Fail(name.error());
    }
  }
  return base::Ok();
}

}  // namespace

// The id is the one value this command needs from the answer to acme.issue. The table is built on
// the first call and shared afterwards.
const json::Table<workflowCreateJob>& workflowCreateJob::JsonTable() {
  static const json::Table<workflowCreateJob> table{json::Field("id", &workflowCreateJob::id)};
  return table;
}

// The first three fields are set in every successful run. The others depend on the options:
// dry_run on --dry-run, job on --issue and file on --file.
const json::Table<workflowCreateResult>& workflowCreateResult::JsonTable() {
  static const json::Table<workflowCreateResult> table{
      json::Field("certificate", &workflowCreateResult::certificate),
      json::Field("workflow", &workflowCreateResult::workflow),
      json::Field("revision", &workflowCreateResult::revision),
      json::Optional("dry_run", &workflowCreateResult::dry_run),
      json::Optional("job", &workflowCreateResult::job),
      json::Optional("file", &workflowCreateResult::file),
  };
  return table;
}

// Splits at commas, trims each piece and drops empty ones, keeping order and duplicates: "a.test,
// ,b.test," gives a.test and b.test, and "," gives an empty list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Checks the options without sending a request. The first failed check decides the message, so the
// order of the checks is part of what the user sees, and any error returned here becomes exit code
// 2.
base::Result<workflowCreateOptions> parseWorkflowCreate(const std::vector<std::string>& words) {
  OptionParser p("workflows create");
  for (const char* v : {"template", "certificate-id", "domains", "issuer", "ca", "account", "name",
                        "key-type", "ip-addresses", "ip", "private-ca-profile", "file"})
    p.Value(v);
  p.Number("validity-days");
  for (const char* s : {"no-auto-renew", "issue", "dry-run"}) p.Switch(s);
  p.Repeated("set");
  auto rest = p.Parse(words);
  if (!rest) return base::Fail(rest.error());
  // The command has no positional arguments, so a stray word, such as a domain after a space in
  // the list, is refused.
  if (!rest->empty())
    return base::Fail(base::Errorf("unexpected argument {}", base::Quote(rest->front())));

  workflowCreateOptions o;
  o.template_id = p.value("template");
  o.certificateID = p.value("certificate-id");
  o.name = p.value("name");
  // The issuer and the key type overwrite their defaults only when a value was given.
  if (const std::string issuer = p.value("issuer"); !issuer.empty()) o.issuer = issuer;
  o.ca = p.value("ca");
  o.account = p.value("account");
  if (const std::string key = p.value("key-type"); !key.empty()) o.keyType = key;
  o.file = p.value("file");
  o.privateCAProfile = p.value("private-ca-profile");
  // Leaving the option out and giving 0 mean the same, the CA default.
  o.validityDays = p.number("validity-days").value_or(0);
  o.noAutoRenew = p.on("no-auto-renew");
  o.issue = p.on("issue");
  o.dryRun = p.on("dry-run");

  std::string ip_text = p.value("ip");
  // Giving both spellings is refused instead of merging the lists or silently preferring one.
  // Afterwards ip_text holds whichever was given.
  if (!ip_text.empty() && !p.value("ip-addresses").empty())
    return base::Fail("give --ip-addresses once (--ip is its alias)");
  if (!p.value("ip-addresses").empty()) ip_text = p.value("ip-addresses");
  const std::string domains = p.value("domains");
  const bool private_ca = o.issuer == "private-ca";
  const bool have_names = !base::TrimSpace(domains).empty() ||
                          (private_ca && !base::TrimSpace(ip_text).empty());
  if (o.template_id.empty() || o.certificateID.empty() || !have_names) {
    // When only the names are absent, a private CA user is told that addresses would do as well.
    if (!o.template_id.empty() && !o.certificateID.empty() && private_ca)
      return base::Fail("--domains or --ip-addresses is required with --issuer private-ca");
    return base::Fail("--template, --certificate-id and --domains are required");
  }
  if (o.issuer != "acme" && !private_ca) return base::Fail("--issuer must be acme or private-ca");
  if (private_ca && o.ca.empty())
    return base::Fail("--ca LABEL|ID is required with --issuer private-ca (see: corvane private-ca list)");
  // An explicit `--validity-days 0` passes with acme, because it cannot be told from an option
  // that was not given.
  if (o.issuer == "acme" && (!o.ca.empty() || o.validityDays != 0 || !ip_text.empty()))
    return base::Fail("--ca, --validity-days and --ip-addresses apply to --issuer private-ca only");
  if (!config::ValidPrivateCAProfile(o.privateCAProfile))
    return base::Fail("--private-ca-profile (private_ca.profile) must be server, client or both");
  if (!o.privateCAProfile.empty() && !private_ca)
    return base::Fail(
        "--private-ca-profile (private_ca.profile) applies only to issuer \"private-ca\"");
  // The default profile is stored as empty, so naming it and leaving it out build the same
  // request. This has to follow the issuer check above, which would otherwise let
  // `--private-ca-profile server` through with acme.
  if (o.privateCAProfile == "server") o.privateCAProfile.clear();
  if (o.validityDays < 0 || o.validityDays > config::kMaxPrivateCAValidityDays)
    return base::Fail(base::Errorf("--validity-days must be 1\u2013{} (0 for the CA default)",
                                   config::kMaxPrivateCAValidityDays));
  o.domains = splitList(domains);
  o.ips = splitList(ip_text);
  for (const std::string& value : p.repeated("set").values) {
    // Only the first equals sign separates: "query=a=b" sets query to "a=b". The name is trimmed
    // but the value is kept as typed, blanks included, and "query=" sets an empty value.
    const size_t eq = value.find('=');
    const std::string name =
        eq == std::string::npos ? std::string() : std::string(base::TrimSpace(value.substr(0, eq)));
    if (name.empty())
      return base::Fail(base::Errorf("--set expects FIELD=VALUE, got {}", base::Quote(value)));
    // Compared after trimming, so "port=1" and " port=2" clash. A repeat is an error, not an
    // override.
    if (o.set.contains(name)) return base::Fail(base::Errorf("--set {} given twice", name));
    o.set.emplace(name, value.substr(eq + 1));
  }
  // Comes last because it reads the split domain and address lists.
  if (auto s = checkBuilderValues(o); !s) return base::Fail(s.error());
  return o;
}

// Translates the options into a builder request without calling the service. It takes the current
// configuration as an argument so that each attempt can build against the one it has just read.
base::Result<std::pair<config::Certificate, config::Workflow>> buildWorkflowEntries(
    const json::Object& variables, const std::optional<privateca::Summary>& ca,
    const workflowCreateOptions& options, const config::Config& current,
    const workflow::Template& tpl) {
  workflowcreate::Request request;
  request.TemplateID = tpl.id;
  request.CertificateID = options.certificateID;
  request.Name = options.name;
  request.Issuer = options.issuer;
  request.AccountID = options.account;
  request.CA = ca;
  request.KeyType = options.keyType;
  request.Domains = options.domains;
  request.IPAddresses = options.ips;
  request.ValidityDays = options.validityDays;
  request.AutoRenew = !options.noAutoRenew;
  request.Variables = variables;
  request.PrivateCAProfile = options.privateCAProfile;
  request.CommandLine = true;
  return workflowcreate::Build(request, current, tpl);
}

// Does the work behind the command and prints nothing, so the caller can render the result as text
// or JSON. An error does not always mean that nothing changed, since two steps follow the apply.
base::Result<workflowCreateResult> runWorkflowCreate(const base::Context& ctx,
                                                     const CallFunction& call,
                                                     const workflowCreateOptions& options) {
  // The template and its field values are settled before the first request, so a mistake in them
  // is reported even when the service cannot be reached.
  auto tpl = workflowcreate::FindTemplate(options.template_id);
  if (!tpl) return base::Fail(tpl.error());
  auto variables = workflowcreate::StringVariables(options.set, *tpl);
  if (!variables) return base::Fail(variables.error());
  std::optional<privateca::Summary> ca;
  // The CA is looked up once, outside the loop, and later attempts reuse it. With acme `ca` stays
  // empty and the list is not requested.
  if (options.issuer == "private-ca") {
    workflowcreate::PrivateCAList list;
    if (auto s = callService(ctx, call, "private-ca.list", base::SecretBuffer(), list); !s)
      return base::Fail(s.error());
    auto chosen = workflowcreate::ResolvePrivateCA(list, options.ca);
    if (!chosen) return base::Fail(chosen.error());
    ca = std::move(*chosen);
  }

  workflowCreateResult result;
  config::Config merged;
  // The loop ends only by break or return. Reading the configuration inside it is what makes a
  // retry useful: sending the same payload again would carry the same outdated revision.
  for (int attempt = 1;; ++attempt) {
    config::Config current;
    if (auto s = callService(ctx, call, "config.get", base::SecretBuffer(), current); !s)
      return base::Fail(s.error());
    // Must run before `current` is moved into `merged` below.
    auto entries = buildWorkflowEntries(*variables, ca, options, current, *tpl);
    if (!entries) return base::Fail(entries.error());
    merged = std::move(current);
    merged.workflows.push_back(entries->second);
    merged.certificates.push_back(entries->first);
    // The local check comes first and spares a request when the merge itself is invalid. The
    // service then judges the configuration by its own rules.
    if (auto s = config::Validate(merged); !s)
      return base::Fail(base::Error::Wrapping(
          "the resulting configuration is invalid: " + s.error().message(), s.error()));
    // The same text is sent for validation and for applying, so what gets applied is exactly what
    // was checked.
    const std::string payload = json::Marshal(merged);
    if (auto s = callService(ctx, call, "config.validate", base::SecretBuffer(payload)); !s)
      return base::Fail(s.error());
    // Moving is possible here because `merged` already holds its own copies, and a further attempt
    // builds new entries.
    result.certificate = std::move(entries->first);
    result.workflow = std::move(entries->second);
    // For a dry run this stays the revision that was read. A successful apply replaces it with the
    // new one.
    result.revision = merged.revision;
    // A dry run stops only after both validations, so it reports the same refusals up to this
    // point as a real run.
    if (options.dryRun) {
      result.dry_run = true;
      break;
    }
    config::Config applied;
    auto s = callService(ctx, call, "config.apply", base::SecretBuffer(payload), applied);
    if (s) {
      result.revision = applied.revision;
      break;
    }
    // Only a conflict is worth another attempt. Attempts 1 and 2 then go back to config.get, while
    // any other refusal is returned at once.
    if (!refusedWith(s.error(), "conflict") || attempt == kTries) return base::Fail(s.error());
  }

  // Also done for a dry run, which can thus produce a file to apply later. The file holds the
  // configuration as it was sent, with the revision that was read.
  if (!options.file.empty()) {
    if (auto s = writeMergedConfig(options.file, merged); !s)
      return base::Fail(base::Error::Wrapping(
          "the merged configuration could not be written: " + s.error().message(), s.error()));
    result.file = options.file;
  }
  // Issuance refers to the certificate by its ID, so the configuration must have been applied
  // first. A dry run has saved nothing that could be issued.
  if (options.issue && !options.dryRun) {
    json::Object payload;
    payload.Set("id", json::Value::String(options.certificateID));
    workflowCreateJob job;
    auto s = callService(ctx, call, "acme.issue",
                         base::SecretBuffer(json::Write(json::Value::MakeObject(payload), {})), job);
    // The saved entries stay in place. The message therefore names the command that retries
    // issuance alone, as running this one again would try to add the same certificate ID once
    // more.
    if (!s)
      return base::Fail(base::Error::Wrapping(
          fmt::format("the certificate and workflow were saved, but issuance could not be queued: "
                      "{} (retry with: corvane certificates issue {})",
                      s.error().message(), options.certificateID),
          s.error()));
    result.job = std::move(job);
  }
  return result;
}

// Writes results to io.out and errors to io.err, except that with JSON output a failed run is
// reported on io.out too. Wrong options are reported as plain text in either mode.
int createWorkflowWith(const base::Context& ctx, const std::vector<std::string>& words,
                       const CallFunction& call, bool json_output, const Streams& io) {
  // Help is recognized only as the sole word. Next to other words it goes to the option parser
  // like the rest.
  if (words.size() == 1 && (words[0] == "help" || words[0] == "--help")) {
    io.out << kWorkflowCreateHelp;
    return 0;
  }
  auto options = parseWorkflowCreate(words);
  if (!options) {
    // The message may quote what the user typed, so control characters in it are escaped before
    // printing.
    io.err << base::Visible(options.error().message()) << '\n' << kWorkflowCreateHelp;
    return 2;
  }
  auto result = runWorkflowCreate(ctx, call, *options);
  if (!result) {
    if (json_output) {
      json::Object refusal;
      refusal.Set("message", json::Value::String(result.error().message()));
      refusal.Set("ok", json::Value::Bool(false));
      io.out << json::Write(json::Value::MakeObject(refusal), printedJSON()) << '\n';
    } else {
      io.err << base::Visible(result.error().message()) << '\n';
    }
    // Code 3 lets a script tell an unavailable service from a refusal.
    return result.error().Is(kErrServiceUnavailable) ? 3 : 1;
  }
  if (json_output) {
    io.out << marshalPrinted(*result) << '\n';
    return 0;
  }
  if (result->dry_run) {
    json::Object entries;
    entries.Set("certificate", json::ToValue(result->certificate));
    entries.Set("workflow", json::ToValue(result->workflow));
    io.out << "Dry run: nothing was applied. Entries that would be added:\n"
           << json::Write(json::Value::MakeObject(entries), printedJSON({.indent = true})) << '\n';
  } else {
    // A workflow without a template reference gives an empty ID instead of a null access.
    const std::string template_id =
        result->workflow.template_ref ? result->workflow.template_ref->id : std::string();
    io.out << fmt::format(
        "Created certificate {} ({}) with workflow {} from template {}; configuration revision "
        "{}.\n",
        base::Visible(result->certificate.id),
        base::Visible(fmt::format("{}", fmt::join(result->certificate.domains, ", "))),
        base::Visible(result->workflow.id), base::Visible(template_id), result->revision);
  }
  // Present only when issuance was asked for and queued, so a dry run prints no job line.
  if (result->job) {
    const std::string job = base::Visible(result->job->id);
    io.out << fmt::format("Issuance queued as job {}; follow it with: corvane jobs get {} --json\n",
                          job, job);
  }
  // Applies to dry runs and real runs alike, hence outside the branch above.
  if (!result->file.empty()) {
    io.out << "Merged configuration written to " << base::Visible(result->file) << '\n';
  }
  return 0;
}

}  // namespace corvane::cli
