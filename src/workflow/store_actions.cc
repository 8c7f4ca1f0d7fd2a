/*
 * Defines two Windows actions that deliver a run's certificate artifact: one installs it in a
 * certificate store, the other also binds it in IIS. Validation looks at inputs that may still
 * hold references and lets those through, so execution has to cope with values that were not
 * checked before. Execution builds a deployment plan with a single output and hands it to the
 * deploy pipeline together with the artifact's chain, key and domains. The store action reaches
 * the pipeline through the replaceable applyWindowsStore, while the IIS action calls it directly.
 */
#include "workflow/store_actions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "deploy/pipeline.h"
#include "winsvc/names.h"
#include "workflow/export_actions.h"
#include "workflow/inputs.h"
#include "workflow/tables.h"

namespace corvane::workflow {
namespace {

constexpr std::string_view kPlanID = "workflow";
// Names the plan's single output. The IIS installation refers to its output by this same ID, so
// both places must use the constant.
constexpr std::string_view kOutputID = "store";
// The number is also written out in the message below and in the description of the
// read_principals field; change all three together.
constexpr size_t kMaxPrincipals = 16;
constexpr std::string_view kTooManyPrincipals = "read_principals lists more than 16 accounts";

// A match anywhere in the text counts, so a literal with a reference in the middle is treated as
// not yet known.
bool HoldsReference(std::string_view text) {
  return re2::RE2::PartialMatch(text, referencePattern());
}

// Shared by both actions; iisAction appends its own fields to this list.
std::vector<Field> storeOutputs() {
  return {field("thumbprint", "string", true), field("phase", "string", true),
          field("store", "string", false)};
}

// An input when it is a boolean, else false.
bool Flag(const Map& inputs, std::string_view name) {
  const Value* v = findInput(inputs, name);
  return v != nullptr && v->kind() == ValueKind::kBool && v->bool_value();
}

// Wraps one output in a plan without installations; executeIIS adds its binding afterwards.
config::Deployment Plan(config::Output output) {
  config::Deployment plan;
  plan.id = std::string(kPlanID);
  plan.outputs = {std::move(output)};
  return plan;
}

// The inputs are checked again on the way, since storeOutput runs readPrincipals on values that
// validation may have seen only as references. Nothing is applied unless the artifact, the store
// name and the output are all good.
base::Result<Map> executeStore(const base::Context& ctx, const ActionContext& actx,
                               const Map& inputs) {
  const Artifact* art = actx.artifact;
  if (art == nullptr) return base::Fail("certificate artifact unavailable");
  auto store = text(inputs, "store_name");
  if (!store) return base::Fail(store.error());
  auto output = storeOutput(*store, inputs);
  if (!output) return base::Fail(output.error());
  actionSecrets secrets;
  // The chain and key are passed as views, so the artifact must stay alive until the call returns.
  // On failure only the error is passed on, not the phase.
  auto [result, ok] = applyWindowsStore()(ctx, Plan(std::move(*output)), art->generation,
                                          art->chain.view(), art->private_key.view(),
                                          art->domains, secrets);
  if (!ok) return base::Fail(ok.error());
  return Map{{"thumbprint", Value::Text(art->thumbprint)},
             {"phase", Value::Text(result.Phase)},
             {"store", Value::Text(*store)}};
}

base::Result<Map> executeIIS(const base::Context& ctx, const ActionContext& actx,
                             const Map& inputs) {
  const Artifact* art = actx.artifact;
  if (art == nullptr) return base::Fail("certificate artifact unavailable");
  // Validation required both; a value that is no usable text goes on empty and the pipeline's
  // plan checks refuse it.
  const std::string store = text(inputs, "store_name").value_or("");
  const std::string host = text(inputs, "host").value_or("");

  config::Output output;
  output.id = std::string(kOutputID);
  output.kind = "windows";
  output.store_name = store;

  config::Installation iis;
  iis.kind = "iis";
  iis.output_id = std::string(kOutputID);
  // Zero stands for "no ID": it results from an absent or unusable value, and the ID is then left
  // out of the outputs below.
  iis.site_id = integer(inputs, "site_id", 0).value_or(0);
  iis.site = std::string(base::TrimSpace(textOrEmpty(inputs, "site")));
  iis.host = host;
  // An absent port becomes 443, whereas a value that cannot be read as an integer becomes 0 and
  // not the default.
  iis.port = integer(inputs, "port", 443).value_or(0);
  iis.ip = textOrEmpty(inputs, "ip");
  if (iis.ip.empty()) iis.ip = "*";
  iis.sni = Flag(inputs, "sni");
  iis.create_binding = Flag(inputs, "create_binding");
  iis.replace_shared_binding = Flag(inputs, "replace_shared_binding");

  config::Deployment plan = Plan(std::move(output));
  // Copied, not moved, because the port, site and site ID are read from `iis` again for the
  // outputs.
  plan.installations = {iis};
  actionSecrets secrets;
  auto [result, ok] = deploy::apply(ctx, plan, art->generation, art->chain.view(),
                                    art->private_key.view(), art->domains, secrets,
                                    deploy::native);
  if (!ok) return base::Fail(ok.error());
  Map out{{"thumbprint", Value::Text(art->thumbprint)},
          {"phase", Value::Text(result.Phase)},
          {"store", Value::Text(store)},
          {"host", Value::Text(host)},
          {"port", Value::Integer(iis.port)}};
  // The site is reported just as it was selected: with only a name given, site_id is missing from
  // the outputs, and with only an ID, site is missing.
  if (iis.site_id > 0) out.emplace("site_id", Value::Integer(iis.site_id));
  if (!iis.site.empty()) out.emplace("site", Value::Text(iis.site));
  return out;
}

}  // namespace

// Platforms and elevation are set after builtInDefinition returns, so they hold whatever that
// function filled in.
ActionDefinition windowsDefinition(std::string type, std::string name, std::string description,
                                   std::vector<Field> inputs, std::vector<Field> outputs,
                                   bool changes_state, bool supports_rollback) {
  ActionDefinition d =
      builtInDefinition(std::move(type), std::move(name), std::move(description),
                        std::move(inputs), std::move(outputs), changes_state, supports_rollback);
  d.platforms = {"windows"};
  d.requires_elevated = true;
  return d;
}

// Returns a reference to one function shared by the whole process. Assigning to it redirects each
// later executeStore until it is put back; no lock guards it, so swap it only while no store
// action is running.
ApplyFunc& applyWindowsStore() {
  static ApplyFunc apply = [](const base::Context& ctx, const config::Deployment& plan,
                              std::string_view generation, std::string_view chain,
                              std::string_view key, const std::vector<std::string>& domains,
                              deploy::SecretReader& secrets) {
    return deploy::Apply(ctx, plan, generation, chain, key, domains, secrets);
  };
  return apply;
}

// Trims each entry, drops empty ones and exact duplicates, and keeps the order of first
// appearance: [" A ", "", "A"] gives ["A"]. The first invalid name ends the call with an error
// that quotes it.
base::Result<std::vector<std::string>> readPrincipals(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string trimmed(base::TrimSpace(entry));
    if (trimmed.empty()) continue;
    if (!winsvc::ValidAccountName(trimmed)) {
      return base::Fail(fmt::format(
          "read_principals entry {} is not a Windows account name (DOMAIN\\name, NT "
          "SERVICE\\name or name)",
          base::Quote(trimmed)));
    }
    if (std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(std::move(trimmed));
  }
  // Counted after the clean-up, so blanks and repeated names don't use up the limit here.
  if (out.size() > kMaxPrincipals) return base::Fail(std::string(kTooManyPrincipals));
  return out;
}

// Builds the output for the store action alone; executeIIS fills in its own and sets neither
// exportable nor readers.
base::Result<config::Output> storeOutput(std::string_view storeName, const Map& inputs) {
  auto listed = stringsInput(inputs, "read_principals");
  if (!listed) return base::Fail(listed.error());
  auto readers = readPrincipals(*listed);
  if (!readers) return base::Fail(readers.error());
  config::Output output;
  output.id = std::string(kOutputID);
  output.kind = "windows";
  output.store_name = std::string(storeName);
  output.exportable = Flag(inputs, "exportable");
  output.read_principals = std::move(*readers);
  return output;
}

base::Status validateStoreInstall(const Map& inputs) {
  if (!inputs.contains("store_name")) return base::Fail("store_name is required");
  const Value* principals = findInput(inputs, "read_principals");
  if (principals == nullptr) return base::Ok();
  // A reference in place of the whole list has no entries to check yet; storeOutput checks them at
  // execution.
  if (principals->is_text() && HoldsReference(principals->text())) return base::Ok();
  auto listed = stringsInput(inputs, "read_principals");
  if (!listed) return base::Fail("read_principals must be a list of Windows account names");
  // Entries with a reference are set aside, as their text is not the final account name and could
  // be refused wrongly. The others are checked now, so a mistyped account fails before the run.
  std::vector<std::string> literal;
  for (const std::string& entry : *listed) {
    if (!HoldsReference(entry)) literal.push_back(entry);
  }
  if (auto cleaned = readPrincipals(literal); !cleaned) return base::Fail(cleaned.error());
  // readPrincipals saw the literals alone, so the full list is counted here: 10 names and 7
  // references make 17 and are refused.
  if (listed->size() > kMaxPrincipals) return base::Fail(std::string(kTooManyPrincipals));
  return base::Ok();
}

base::Status validateIISBinding(const Map& inputs) {
  // Only presence is tested; an empty or unusable value passes here and is left to the pipeline.
  for (std::string_view name : {"store_name", "host"}) {
    if (!inputs.contains(name)) return base::Fail(fmt::format("{} is required", name));
  }
  const Value* site = findInput(inputs, "site");
  const Value* siteID = findInput(inputs, "site_id");
  // Either one is enough, and both may be given; each one present is then checked on its own.
  if (site == nullptr && siteID == nullptr) {
    return base::Fail("site (IIS site name or ID) is required");
  }
  if (site != nullptr) {
    auto literal = literalString(inputs, "site");
    if (!literal) return base::Fail(literal.error());
    // A site whose final text is not known yet is accepted, since the name rule can only judge a
    // literal.
    if (literal->known && !config::ValidIISSiteName(literal->value)) {
      return base::Fail("site must be an IIS site name or numeric site ID");
    }
  }
  if (siteID != nullptr) {
    // Text is accepted only as a carrier for a reference, so the text "5" is refused while the
    // integer 5 passes.
    if (siteID->is_text()) {
      if (!HoldsReference(siteID->text())) return base::Fail("site_id must be a number");
    } else {
      auto id = integer(inputs, "site_id", 0);
      if (!id) return base::Fail(id.error());
      // Zero must be refused because executeIIS uses it to mean that no ID was given.
      if (*id <= 0) return base::Fail("site_id must be a positive IIS site ID");
    }
  }
  return base::Ok();
}

std::shared_ptr<const Action> windowsStoreAction() {
  auto a = std::make_shared<basicAction>();
  // Built ahead of the input list because it needs a description, which field() is not given here.
  Field principals = field("read_principals", "string[]", false);
  principals.description =
      R"(Windows accounts that need to read the private key, for example ["NT SERVICE\\MSSQLSERVER"] or ["NT AUTHORITY\\NETWORK SERVICE"]; at most 16. SYSTEM and Administrators keep their access. Empty entries are ignored.)";
  a->definition = windowsDefinition(
      "windows_cert_store.install", "Install in Windows certificate store",
      "Install the issued certificate and private key into a Windows personal store.",
      {field("store_name", "string", true), field("exportable", "boolean", false),
       std::move(principals)},
      storeOutputs());
  a->validate = validateStoreInstall;
  a->execute = executeStore;
  return a;
}

// The site name and ID are declared optional among both inputs and outputs; validateIISBinding
// enforces that at least one is given, which the field list alone cannot express.
std::shared_ptr<const Action> iisAction() {
  auto a = std::make_shared<basicAction>();
  std::vector<Field> outputs = storeOutputs();
  outputs.push_back(field("site", "string", false));
  outputs.push_back(field("site_id", "integer", false));
  outputs.push_back(field("host", "string", false));
  outputs.push_back(field("port", "integer", false));
  a->definition = windowsDefinition(
      "iis.bind_certificate", "Bind certificate in IIS",
      "Install and bind the issued certificate to one IIS HTTPS binding.",
      {field("store_name", "string", true), field("site", "string", false),
       field("site_id", "integer", false), field("host", "string", true),
       field("port", "integer", false), field("ip", "string", false),
       field("sni", "boolean", false), field("create_binding", "boolean", false),
       field("replace_shared_binding", "boolean", false)},
      std::move(outputs));
  a->validate = validateIISBinding;
  a->execute = executeIIS;
  return a;
}

}  // namespace corvane::workflow
