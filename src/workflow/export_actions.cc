/*
 * Defines the two action kinds that write an issued certificate, either to files or to a Java
 * keystore. exportAction joins a definition, an input check, a preflight and an execute step, and
 * a single keystore flag chooses between the variants. Validation judges what is literal in the
 * inputs; execute then turns the resolved inputs into a deployment plan with one output and hands
 * it to deploy::Apply. The password travels beside the plan in an actionSecrets, under a name
 * derived from the plan and output ids.
 */
#include "workflow/export_actions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/strings.h"
#include "config/deployment.h"
#include "config/identifiers.h"
#include "config/secret_refs.h"
#include "deploy/pipeline.h"
#include "platform/directory.h"
#include "platform/host_path.h"
#include "workflow/inputs.h"

namespace corvane::workflow {
namespace {

// Any kind other than this one is treated as the keystore variant.
constexpr std::string_view kExport = "certificate.export";
// These two ids name the plan and its output and also form the secret's lookup name, so both uses
// must keep the same values.
constexpr std::string_view kPlanID = "workflow";
constexpr std::string_view kOutputID = "artifact";

// A missing input and one that is not text both give an empty string, so this suits inputs that
// may be absent; execute reads directory and name through calls that can fail.
std::string TextInput(const Map& inputs, std::string_view name) {
  auto it = inputs.find(name);
  return it != inputs.end() && it->second.is_text() ? it->second.text() : std::string();
}

Field withDescription(Field f, std::string description) {
  f.description = std::move(description);
  return f;
}

ActionDefinition definitionOf(std::string_view kind) {
  const bool keystore = kind != kExport;
  std::vector<Field> inputs;
  if (!keystore) {
    inputs = {
        field("format", "string", true),
        field("directory", "path", true),
        withDescription(field("name", "string", true),
                        "Filename without an extension; the agent adds the extension for the "
                        "format itself. pem writes <name>-crt.pem, <name>-chain.pem, "
                        "<name>-chain-only.pem and <name>-key.pem; pfx and p12 write <name>.pfx "
                        "or <name>.p12."),
        withDescription(field("password", "secret", false),
                        "Protected output password, usually a ${secrets.name} reference. Required "
                        "for pem, crtkey, pfx, p12 and centralssl; unused for der and p7b."),
        field("backup_directory", "path", false),
        field("unencrypted_key", "boolean", false),
    };
  } else {
    // The format field is spelled out here rather than made by field(), so that jks is its only
    // option and it is not marked as required.
    inputs = {
        field("directory", "path", true),
        withDescription(field("name", "string", true),
                        "Keystore filename without an extension; the agent adds .jks itself and "
                        "writes <name>.jks."),
        withDescription(field("password", "secret", true),
                        "Keystore password, usually a ${secrets.name} reference."),
        Field{.name = "format",
              .type = "string",
              .description = "Legacy fixed-format marker; when present, its value is jks.",
              .options = {"jks"}},
        field("keytool", "path", true),
        field("alias", "string", true),
    };
  }
  // This sets the flag on each field, overriding whatever field() chose. sensitiveInputValues
  // relies on it to collect the password's text.
  for (Field& f : inputs) f.sensitive = f.name == "password";
  return ActionDefinition{
      .type = std::string(kind),
      .version = 1,
      .name = keystore ? "Write Java keystore" : "Export certificate",
      .description = "Write the issued certificate to a protected file or Java keystore.",
      .platforms = {"windows", "linux"},
      .inputs = std::move(inputs),
      .outputs = {withDescription(field("path", "path", true),
                                  "The folder the files were written to, or the keystore file "
                                  "itself."),
                  field("phase", "string", true),
                  withDescription(field("files", "string[]", false),
                                  "Names of the files written under path.")},
      .changes_state = true,
      .requires_elevated = false,
      .supports_dry_run = true,
      .supports_rollback = false};
}

// A value that is not known yet passes the literal checks, so a workflow may use references here.
// Presence is checked separately, because a reference still counts as present.
base::Status validateKeystore(const Map& inputs, const LiteralText& format,
                              const LiteralText& name) {
  // Case is ignored, so "JKS" passes. The spelling has no later effect, as execute sets the
  // keystore format itself.
  if (format.known && base::ToLowerASCII(format.value) != "jks") {
    return base::Fail("format, when present, must be jks");
  }
  if (name.known && !config::ValidJKSName(name.value)) {
    return base::Fail(config::KeystoreNameError(name.value));
  }
  for (std::string_view required_input : {"keytool", "alias", "password"}) {
    if (!inputs.contains(required_input)) {
      return base::Fail(fmt::format("{} is required", required_input));
    }
  }
  auto keytool = literalString(inputs, "keytool");
  if (!keytool) return base::Fail(keytool.error());
  if (keytool->known && !platform::IsAbsolutePath(keytool->value)) {
    return base::Fail("keytool must be an absolute path");
  }
  auto alias = literalString(inputs, "alias");
  if (!alias) return base::Fail(alias.error());
  if (alias->known && !config::ValidID(alias->value)) {
    return base::Fail("alias must be a simple keystore alias (lowercase letters, digits, _ or -)");
  }
  return requirePassword(inputs);
}

// Checks run from the format outwards, since the rules for the name, the unencrypted key and the
// password all depend on it.
base::Status validateFileExport(const Map& inputs, const LiteralText& format,
                                const LiteralText& name) {
  if (!inputs.contains("format")) return base::Fail("format is required");
  // Without a literal format those rules cannot be chosen, so checking ends here with success.
  if (!format.known) return base::Ok();
  // The allowed formats come from the same field() call that the definition uses, so the check and
  // its message follow the declared options. Unlike the keystore check, the comparison is
  // case-sensitive.
  const Field formats = field("format", "string", true);
  if (std::find(formats.options.begin(), formats.options.end(), format.value) ==
      formats.options.end()) {
    return base::Fail(fmt::format("format must be one of {}", fmt::join(formats.options, ", ")));
  }
  // The centralssl format is exempt from the file name rule.
  if (format.value != "centralssl" && name.known && !config::ValidFileName(name.value)) {
    return base::Fail(config::FileNameError(name.value));
  }
  if (auto it = inputs.find("unencrypted_key"); it != inputs.end()) {
    // The kind is tested before bool_value() is read. A value of false goes on to the password
    // rule, just as a missing input does.
    if (it->second.kind() != ValueKind::kBool) {
      return base::Fail("unencrypted_key must be true or false");
    }
    if (it->second.bool_value()) {
      if (!config::OutputAllowsUnencryptedKey(format.value)) {
        return base::Fail("unencrypted_key is available only for the pem and crtkey formats");
      }
      // A password beside an unencrypted key is a contradiction and is refused rather than
      // ignored. For pem with unencrypted_key true and no password, the check succeeds here and
      // never reaches the password rule.
      if (inputs.contains("password")) {
        return base::Fail("remove the password input when unencrypted_key is true");
      }
      return base::Ok();
    }
  }
  if (config::OutputRequiresPassword(format.value)) {
    if (base::Status ok = requirePassword(inputs); !ok) {
      // The new message adds the format, and the original error stays wrapped inside it.
      return base::Fail(base::Error::Wrapping(
          fmt::format("{} for the {} format", ok.error().message(), format.value), ok.error()));
    }
  }
  return base::Ok();
}

// Confirms that an artifact exists and the directory resolves, then answers without writing any
// file. Both kinds share it.
base::Result<Map> preflight(const base::Context&, const ActionContext& actx, const Map& inputs) {
  if (actx.artifact == nullptr) return base::Fail("certificate artifact is unavailable");
  auto directory = absolute(inputs, "directory");
  if (!directory) return base::Fail(directory.error());
  return Map{{"path", Value::Text(*directory)}, {"ready", Value::Bool(true)}};
}

base::Result<Map> execute(bool keystore, const base::Context& ctx, const ActionContext& actx,
                          const Map& inputs) {
  const Artifact* art = actx.artifact;
  if (art == nullptr) return base::Fail("certificate artifact is unavailable");
  // The keystore variant ignores any format input and always uses jks.
  const std::string format = keystore ? "jks" : TextInput(inputs, "format");
  auto directory = absolute(inputs, "directory");
  if (!directory) return base::Fail(directory.error());
  auto name = text(inputs, "name");
  if (!name) return base::Fail(name.error());

  config::Output output;
  output.id = std::string(kOutputID);
  output.kind = format;
  output.directory = *directory;
  output.name = *name;
  // Inputs that the current kind does not declare come back empty, so one set of assignments
  // serves both variants.
  output.backup_directory = TextInput(inputs, "backup_directory");
  output.keytool = TextInput(inputs, "keytool");
  output.alias = TextInput(inputs, "alias");
  if (auto it = inputs.find("unencrypted_key"); it != inputs.end()) {
    output.unencrypted_key = it->second.bool_value();
  }
  config::Deployment plan;
  plan.id = std::string(kPlanID);
  plan.outputs = {output};

  base::SecretBuffer password(std::string_view(TextInput(inputs, "password")));
  // Wipes the password buffer on every way out, including a failed Apply. The guard is declared
  // after the buffer, so it is destroyed first, while its reference is still valid; the hook sees
  // the bytes after they have been cleared.
  struct Wipe {
    base::SecretBuffer& buffer;
    ~Wipe() {
      OPENSSL_cleanse(buffer.data(), buffer.size());
      if (auto& hook = exportPasswordHookForTesting()) hook(buffer.span());
    }
  } wipe{password};
  actionSecrets secrets;
  // The name must be built from the same ids as the plan above, because Get finds the password by
  // exact name. A clone is stored, so the guarded buffer keeps its own copy.
  secrets.values.emplace(config::OutputSecretRef(kPlanID, kOutputID), password.Clone());

  auto [result, ok] =
      deploy::Apply(ctx, plan, art->generation, art->chain.view(), art->private_key.view(),
                    art->domains, secrets);
  if (!ok) return base::Fail(ok.error());
  return Map{{"path", Value::Text(result.Directory)},
             {"phase", Value::Text(result.Phase)},
             {"files", Value::Texts(result.Files)}};
}

}  // namespace

// An empty secret is reported as not existing, the same as an unknown name. An export without a
// password therefore stores an empty entry, and a lookup of it fails with kErrNotExist. Each
// successful call gives the caller its own copy.
base::Result<base::SecretBuffer> actionSecrets::Get(std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return base::Fail(platform::kErrNotExist);
  return it->second.Clone();
}

// Returns a reference so that a test can assign the hook. It is empty until then, and the guard in
// execute skips it. There is one per process and no lock, so set it only while no export is
// running.
std::function<void(std::span<const uint8_t>)>& exportPasswordHookForTesting() {
  static std::function<void(std::span<const uint8_t>)> hook;
  return hook;
}

// The returned function captures the flag rather than the kind's text, so it may outlive the
// string the view points to.
ValidateFunc validateExport(std::string_view kind) {
  const bool keystore = kind != kExport;
  return [keystore](const Map& inputs) -> base::Status {
    for (std::string_view name : {"directory", "name"}) {
      if (!inputs.contains(name)) return base::Fail(fmt::format("{} is required", name));
    }
    auto directory = literalString(inputs, "directory");
    if (!directory) return base::Fail(directory.error());
    // Only a literal path can be judged here; preflight and execute resolve the directory again
    // from the inputs they receive.
    if (directory->known && !platform::IsAbsolutePath(directory->value)) {
      return base::Fail("directory must be an absolute path");
    }
    auto name = literalString(inputs, "name");
    if (!name) return base::Fail(name.error());
    auto format = literalString(inputs, "format");
    if (!format) return base::Fail(format.error());
    return keystore ? validateKeystore(inputs, *format, *name)
                    : validateFileExport(inputs, *format, *name);
  };
}

std::shared_ptr<const Action> exportAction(std::string_view kind) {
  const bool keystore = kind != kExport;
  auto a = std::make_shared<basicAction>();
  a->definition = definitionOf(kind);
  a->validate = validateExport(kind);
  a->preflight = preflight;
  // The lambda binds the variant, giving execute the three-argument form that an action expects.
  a->execute = [keystore](const base::Context& ctx, const ActionContext& actx,
                          const Map& inputs) { return execute(keystore, ctx, actx, inputs); };
  return a;
}

}  // namespace corvane::workflow
