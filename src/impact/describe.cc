/*
 * Turns certificates, workflow steps and installation plans into text lines that state their
 * effect. A step first goes through effectiveStep, which copies it, resolves its references and
 * cleans its paths; describeStep then masks, sorts and packs that copy, while stepEffect moves its
 * fields into a record for comparison. References are resolved by mutual recursion between
 * resolveConfigReferences and ResolveObject, with ResolveText for references inside longer text,
 * and lookupConfigReference decides what a name stands for. Phrases and name lists are gathered
 * first and handed to Pack last, which splits them over several lines and repeats the prefix on
 * each.
 */
#include "impact/describe.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/json/writer.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/identifiers.h"
#include "impact/items.h"
#include "platform/access_list.h"
#include "platform/host_path.h"
#include "workflow/value.h"

namespace corvane::impact {

namespace {

// A value's text where it stands inside a longer text: the form the engine substitutes.
std::string TextForm(const json::Value& value) {
  return workflow::TextForm(workflow::FromJSON(value));
}

// Copies the text piece by piece: the literal stretch before a match, then the replacement, or the
// match itself when the name is not found. With port 8443, "host:${variables.port}" matches from 5
// to 22 and gives "host:8443". Substituted text is not scanned again, so a reference inside a
// variable's value stays as written.
std::string ResolveText(const std::string& text, const config::Workflow& workflow) {
  std::string out;
  re2::StringPiece match[2];
  size_t at = 0;
  // match[0] is the whole reference and match[1] the name inside it. Searching the full text from
  // `at`, not a shortened copy, keeps the offsets below relative to the start of text.
  while (variableReferencePattern().Match(text, at, text.size(), re2::RE2::UNANCHORED, match, 2)) {
    const size_t begin = static_cast<size_t>(match[0].data() - text.data());
    const size_t end = begin + match[0].size();
    out.append(text, at, begin - at);
    if (auto found = lookupConfigReference(match[1], workflow)) {
      out += TextForm(*found);
    } else {
      out.append(text, begin, end - begin);
    }
    at = end;
  }
  // The rest after the last match, or the whole text when nothing matched; at the very end it
  // appends nothing.
  out.append(text, at);
  return out;
}

// Walks arrays and object values to any depth and keeps reference names alone, never the text
// around them. The set sorts the names and drops repeats. Object keys are not searched.
void CollectSecretReferences(const json::Value& value, std::set<std::string>& names) {
  switch (value.kind()) {
    case json::Kind::kString: {
      re2::StringPiece input(value.text());
      std::string name;
      // FindAndConsume moves input past each match, which is what ends the loop.
      while (re2::RE2::FindAndConsume(&input, variableReferencePattern(), &name)) {
        // The dot is part of the prefix, so "secretsx.a" does not count as a secret.
        if (name.starts_with("secrets.")) names.insert(name);
      }
      return;
    }
    case json::Kind::kArray:
      for (const json::Value& item : value.items()) CollectSecretReferences(item, names);
      return;
    case json::Kind::kObject:
      for (const json::Member& m : value.object().members()) {
        CollectSecretReferences(m.value, names);
      }
      return;
    default:
      return;
  }
}

// Keys are copied as written, in their order; references are resolved in the values alone.
json::Object ResolveObject(const json::Object& object, const config::Workflow& workflow) {
  json::Object out;
  for (const json::Member& m : object.members()) {
    out.Append(m.key, resolveConfigReferences(m.value, workflow));
  }
  return out;
}

// The condition as compact JSON: its keys in declared order, its operands with sorted members.
std::string ConditionText(const config::Condition& condition) {
  // Assembled by hand because displayValue would sort "left" before "operator". A null operand is
  // left out altogether, so an "exists" test on "x" reads {"operator":"exists","left":"x"}.
  std::string out = "{\"operator\":";
  json::AppendQuoted(out, condition.op);
  if (!condition.left.is_null()) out += ",\"left\":" + displayValue(condition.left);
  if (!condition.right.is_null()) out += ",\"right\":" + displayValue(condition.right);
  return out + "}";
}

// A workflow takes precedence: a certificate with workflow wf and plans p1 and p2 reads "workflow
// wf", and the plans go unmentioned.
std::string DeliveryText(const config::Certificate& certificate) {
  if (!certificate.workflow_id.empty()) return "workflow " + certificate.workflow_id;
  std::vector<std::string> plans = config::PlanIDs(certificate);
  if (plans.empty()) return "no attached workflow or deployment plan";
  return "deployment plans " + compact(plans);
}

// Appends phrases rather than returning a line, so that DescribeDeployment can pack the phrases of
// all outputs together. The kind selects the first phrase; key access and backup follow for every
// kind.
void DescribeOutput(const config::Output& output, std::vector<std::string>& parts) {
  if (output.kind == "jks") {
    parts.push_back(fmt::format("write {} using {}",
                                cleanPath(platform::JoinPath(output.directory, output.name + ".jks")),
                                cleanPath(output.keytool)));
  } else if (output.kind == "windows") {
    parts.push_back("import into Windows store " + output.store_name +
                    (output.exportable ? ", private key exportable" : ""));
  } else {
    // The name is joined after cleaning, but the owner note is taken from the directory itself,
    // since that is the place whose ownership matters, not the name below it.
    std::string target = cleanPath(output.directory);
    if (!output.name.empty()) target = platform::JoinPath(target, output.name);
    parts.push_back(
        fmt::format("write {} files at {}{}", output.kind, target, existingOwner(output.directory)));
    if (output.unencrypted_key) parts.push_back("write the private key without a password");
  }
  if (!output.read_principals.empty()) {
    std::string principals;
    for (const std::string& p : output.read_principals) {
      if (!principals.empty()) principals += ", ";
      principals += p;
    }
    parts.push_back("grant key read access to " + principals);
  }
  if (!output.backup_directory.empty()) {
    parts.push_back("back up to " + cleanPath(output.backup_directory));
  }
}

// Gives exactly one phrase per installation. A kind without a branch of its own falls to the last
// return, which names the kind: "tomcat: run /opt/reload and reload tomcat".
std::string DescribeInstallation(const config::Installation& installation) {
  const std::string& kind = installation.kind;
  if (kind == "iis") {
    return fmt::format("bind IIS site {} {}:{}:{}", config::IISSiteLabel(installation),
                       installation.ip, installation.port, installation.host);
  }
  if (kind == "nginx" || kind == "apache") {
    return fmt::format("run {} using configuration {} and server root {}, then reload {}",
                       cleanPath(installation.program), cleanPath(installation.config_file),
                       cleanPath(installation.server_root), installation.service);
  }
  if (kind == "script") {
    return fmt::format("run {} with arguments {}", cleanPath(installation.program),
                       compact(installation.arguments));
  }
  if (kind == "windows-service") return "restart service " + installation.service;
  return fmt::format("{}: run {} and reload {}", kind, cleanPath(installation.program),
                     installation.service);
}

}  // namespace

const json::Table<StepEffect>& StepEffect::JsonTable() {
  // Built once, on the first call; the language makes that initialization thread-safe. A new
  // member of StepEffect needs an entry here to appear in its JSON form.
  static const json::Table<StepEffect> table{
      json::Field("action", &StepEffect::action),
      json::Field("action_version", &StepEffect::action_version),
      json::Optional("with", &StepEffect::with),
      json::Optional("when", &StepEffect::when),
      json::Field("failure", &StepEffect::failure),
      json::Optional("timeout_seconds", &StepEffect::timeout_seconds),
  };
  return table;
}

std::vector<std::string> DescribeCertificate(const std::vector<config::Account>& accounts,
                                             const config::Certificate& c) {
  // Stays in place when no account has the certificate's account ID, so the line is still
  // produced. The private CA form does not use it.
  std::string directory = "[unknown directory]";
  for (const config::Account& account : accounts) {
    if (account.id == c.account_id) {
      directory = account.directory;
      break;
    }
  }
  const std::string delivery = DeliveryText(c);
  const std::string_view common_name =
      c.omit_common_name ? "subject common name omitted" : "subject common name requested";
  const std::string_view state =
      c.enabled ? "enabled for automatic issuance and delivery" : "disabled";

  std::vector<std::string> lines;
  // Takes the vector by value so that its strings can be moved out.
  auto append = [&lines](std::vector<std::string> more) {
    for (std::string& line : more) lines.push_back(std::move(line));
  };
  // Both conditions are needed: the issuer alone does not guarantee settings to dereference. A
  // certificate that names the private CA but has no settings falls through to the ACME form.
  if (c.issuer == config::kIssuerPrivateCA && c.private_ca) {
    const config::PrivateCAIssuer& ca = *c.private_ca;
    // Unset settings are spelled out: validity_days of 0 or less reads "the CA default validity"
    // while 90 reads "90-day validity", and an empty profile reads "server".
    lines.push_back(fmt::format(
        "Certificate {} is issued by Corvane Private CA {} at {}; key type {}; {}; {}; profile {}; "
        "{}; {}; delivery {}",
        c.id, ca.ca_id, ca.api_base, c.key_type,
        ca.validity_days > 0 ? fmt::format("{}-day validity", ca.validity_days)
                             : std::string("the CA default validity"),
        ca.ca_fingerprint_sha256.empty() ? "CA certificate not pinned"
                                         : "CA certificate pinned to SHA-256 " +
                                               ca.ca_fingerprint_sha256,
        ca.profile.empty() ? "server" : ca.profile, common_name, state, delivery));
    append(Pack(fmt::format("Certificate {} includes DNS names ", c.id), c.domains, ", "));
    append(Pack(fmt::format("Certificate {} includes IP addresses ", c.id), ca.ip_addresses, ", "));
    return lines;
  }
  lines.push_back(fmt::format(
      "Certificate {} uses ACME account {} at {}; key type {}; profile {}; preferred chain {}; {}; "
      "{}; delivery {}",
      c.id, c.account_id, directory, c.key_type, c.profile.empty() ? "default" : c.profile,
      c.preferred_chain.empty() ? "default" : c.preferred_chain, common_name, state, delivery));
  // With no domains this adds nothing, and the description is the single line above.
  append(Pack(fmt::format("Certificate {} includes domains ", c.id), c.domains, ", "));
  return lines;
}

std::vector<std::string> DescribeWorkflow(const config::Workflow& workflow) {
  std::shared_ptr<workflow::Registry> registry = workflow::DefaultRegistry();
  std::vector<std::string> lines;
  for (const config::WorkflowStep& step : workflow.steps) {
    // A step that wraps gives several lines, and each gets the workflow and step IDs. They are
    // added after Pack has split the text, so they do not count towards its line length.
    for (const std::string& line : describeStep(*registry, workflow, step)) {
      lines.push_back(fmt::format("Workflow {} step {}: {}", workflow.id, step.id, line));
    }
  }
  return lines;
}

// The parts keep a fixed order: legacy directory, outputs, then installations, the last two as
// configured.
std::vector<std::string> DescribeDeployment(const config::Deployment& deployment) {
  std::vector<std::string> parts;
  if (!deployment.directory.empty()) {
    parts.push_back("write legacy certificate generation files to " +
                    cleanPath(deployment.directory));
  }
  for (const config::Output& output : deployment.outputs) DescribeOutput(output, parts);
  for (const config::Installation& installation : deployment.installations) {
    parts.push_back(DescribeInstallation(installation));
  }
  if (parts.empty()) return {"no outputs"};
  return Pack("", parts, "; ");
}

std::vector<std::string> describeStep(const workflow::Registry& registry,
                                      const config::Workflow& workflow,
                                      const config::WorkflowStep& step) {
  // Resolving before masking lets sensitiveSummary find a secret that is named inside a variable's
  // value. Secret references survive this step because lookupConfigReference finds nothing for
  // them.
  config::WorkflowStep effective = effectiveStep(registry, workflow, step);
  if (auto action = registry.Get(step.action, step.action_version)) {
    for (const workflow::Field& field : action->Definition().inputs) {
      if (!field.sensitive) continue;
      // Runs through all members without stopping at a match, so each one with the field's name is
      // replaced. The change is made on the copy; the caller's step keeps its value.
      for (json::Member& m : effective.with.members()) {
        if (m.key == field.name) m.value = json::Value::String(sensitiveSummary(m.value));
      }
    }
  }
  // Pointers into effective.with, sorted in place of the members themselves. They hold only while
  // effective lives and its members are not added to or removed.
  std::vector<const json::Member*> inputs;
  for (const json::Member& m : effective.with.members()) inputs.push_back(&m);
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<std::string> parts;
  parts.reserve(inputs.size() + 1);
  // Text appears without quotes, everything else as JSON: p: 8443, but s: {"host":"a.example"}.
  for (const json::Member* m : inputs) {
    parts.push_back(m->key + ": " +
                    (m->value.is_string() ? m->value.text() : displayValue(m->value)));
  }
  if (effective.when) parts.push_back("when " + ConditionText(*effective.when));
  // Without inputs or condition the action stands alone, with no trailing space from the prefix.
  if (parts.empty()) return {step.action};
  return Pack(step.action + " ", parts, "; ");
}

StepEffect stepEffect(const workflow::Registry& registry, const config::Workflow& workflow,
                      const config::WorkflowStep& step) {
  // Sensitive inputs are not masked here, unlike in describeStep, so a changed literal still makes
  // two effects differ. The result is for comparing, not for display.
  config::WorkflowStep effective = effectiveStep(registry, workflow, step);
  // Designated initializers must follow the order in which StepEffect declares its members.
  return StepEffect{.action = std::move(effective.action),
                    .action_version = effective.action_version,
                    .with = std::move(effective.with),
                    .when = std::move(effective.when),
                    .failure = std::move(effective.failure),
                    .timeout_seconds = effective.timeout_seconds};
}

config::WorkflowStep effectiveStep(const workflow::Registry& registry,
                                   const config::Workflow& workflow,
                                   const config::WorkflowStep& step) {
  config::WorkflowStep out = step;
  // Must come before the path cleaning, because a variable can supply part of a path:
  // "/certs//${variables.site.host}/../k.pem" becomes "/certs//a.example/../k.pem" and then
  // "/certs/k.pem".
  out.with = ResolveObject(step.with, workflow);
  // For an action type and version that the registry does not hold, the step keeps its resolved
  // inputs and no path is cleaned.
  if (auto action = registry.Get(step.action, step.action_version)) {
    for (const workflow::Field& field : action->Definition().inputs) {
      if (field.type != "path") continue;
      for (json::Member& m : out.with.members()) {
        if (m.key != field.name || !m.value.is_string()) continue;
        // Relative paths stay as written, so they are shown and compared exactly as configured.
        if (platform::IsAbsolutePath(m.value.text())) {
          m.value = json::Value::String(platform::CleanPath(m.value.text()));
        }
      }
    }
  }
  // out.when was copied from step.when, so it has a value whenever this test passes. The operator
  // is not resolved.
  if (step.when) {
    out.when->left = resolveConfigReferences(step.when->left, workflow);
    out.when->right = resolveConfigReferences(step.when->right, workflow);
  }
  return out;
}

json::Value resolveConfigReferences(const json::Value& value, const config::Workflow& workflow) {
  switch (value.kind()) {
    case json::Kind::kObject:
      return json::Value::MakeObject(ResolveObject(value.object(), workflow));
    case json::Kind::kArray: {
      std::vector<json::Value> items;
      items.reserve(value.items().size());
      for (const json::Value& item : value.items()) {
        items.push_back(resolveConfigReferences(item, workflow));
      }
      return json::Value::Array(std::move(items));
    }
    case json::Kind::kString: {
      std::string name;
      // Tried before ResolveText so that a lone reference keeps its type: "${variables.port}"
      // becomes the number 8443, not the text "8443". The value found is returned as it is,
      // without resolving references inside it.
      if (re2::RE2::FullMatch(value.text(), variableReferencePattern(), &name)) {
        if (auto found = lookupConfigReference(name, workflow)) return *found;
        return value;
      }
      return json::Value::String(ResolveText(value.text(), workflow));
    }
    default:
      return value;
  }
}

std::optional<json::Value> lookupConfigReference(std::string_view name,
                                                 const config::Workflow& workflow) {
  std::vector<std::string_view> parts = base::Split(name, '.');
  // Exactly two parts: "workflow.id.x" passes by this block and is rejected by the next test.
  if (parts.size() == 2 && parts[0] == "workflow") {
    if (parts[1] == "id") return json::Value::String(workflow.id);
    if (parts[1] == "name") return json::Value::String(workflow.name);
    if (parts[1] == "version") return json::Value::Int(workflow.version);
    return std::nullopt;
  }
  if (parts.size() < 2 || parts[0] != "variables") return std::nullopt;
  // Descends one object per part: "variables.site.host" finds site, then host inside it. The name
  // is split at every dot, so a variable whose key contains a dot cannot be reached.
  const json::Object* object = &workflow.variables;
  const json::Value* found = nullptr;
  for (size_t i = 1; i < parts.size(); ++i) {
    // The path goes on below a value that is not an object, as in "variables.port.x" when port is
    // a number.
    if (object == nullptr) return std::nullopt;
    found = object->Find(parts[i]);
    if (found == nullptr) return std::nullopt;
    object = found->is_object() ? &found->object() : nullptr;
  }
  // Never null here: there are at least two parts, so the loop ran and returned early on any miss.
  return *found;
}

std::string sensitiveSummary(const json::Value& value) {
  std::set<std::string> names;
  CollectSecretReferences(value, names);
  if (names.empty()) return "[sensitive input redacted]";
  std::string out = "[sensitive input using ";
  bool first = true;
  for (const std::string& n : names) {
    if (!first) out += ", ";
    out += n;
    first = false;
  }
  return out + "]";
}

std::string displayValue(const json::Value& value) {
  // Sorting makes objects that differ only in member order read the same.
  return json::Write(value, {.sort_keys = true});
}

std::string existingOwner(std::string_view directory) {
  // Returns before the disk is touched. The other results start with a space because the caller
  // appends them directly to a path.
  if (directory.empty() || !platform::IsAbsolutePath(directory)) return "";
  platform::OwnerInfo info = platform::OwnerDescription(directory);
  if (!info.exists) return " (new directory)";
  if (info.trusted) return " (existing directory owned by " + info.owner + ")";
  return " (existing directory owned by " + info.owner + ", which the agent will refuse)";
}

std::string cleanPath(std::string_view path) {
  // Keeps an unset path blank, whatever CleanPath would make of empty text.
  if (path.empty()) return "";
  return platform::CleanPath(path);
}

}  // namespace corvane::impact
