/*
 * Turns the words of a command line into the one request sent to the service, and builds the help
 * text from the same table. request() compares the leading words with the operations in Forms()
 * and hands the remaining words to BuildPayload, which makes the payload the form's kind calls
 * for: nothing, an id, a secret or a configuration document. Payloads travel in a SecretBuffer
 * whether or not they hold a secret. Forms without operations appear in the help only; request()
 * answers their words as it does an unknown command. The tables and the usage text are built at
 * first use and are read-only afterwards.
 */
#include "cmd/corvane/table.h"

#include <initializer_list>
#include <utility>

#include "base/json/bind.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "cmd/corvane/input.h"
#include "cmd/corvane/options.h"
#include "config/config.h"

namespace corvane::cli {
namespace {

// Help column of the `secret` forms. Indented by two, `secret set remote WORKFLOW-ID:NAME` is 36
// characters long and still shares a line with its help, while the form listing dns to
// file-monitor is 52 and gets a line of its own.
constexpr size_t kSecretColumn = 46;

// The forms of the help text in its order. `deployments list` lists the configured deployment
// targets as the member "deployments" of config.get's answer.
const std::vector<CommandForm>& Forms() {
  // Order matters twice: the help prints the forms as they stand, and request() takes the first
  // operation whose words begin the command line. An operation whose words are the start of a
  // longer one's therefore has to stand after it, or it would take the longer command too. Several
  // forms send the same service command and differ in the member they show: `certificates list`,
  // `certificates inventory` and `logs` all send "status".
  static const std::vector<CommandForm> forms{
      {"status", "Service, certificate and job status", Payload::kNone, {{"status", "status"}}},
      {"enroll --api-base URL",
       "Connect using an install token (hidden prompt)",
       Payload::kConnect,
       {{"enroll", "enroll"}}},
      {"register --api-base URL",
       "Connect with an API key or replace the saved key",
       Payload::kConnect,
       {{"register", "register"}}},
      {"unregister",
       "Remove local API credential; retains certificates",
       Payload::kNone,
       {{"unregister", "unregister"}}},
      {"validate --file FILE",
       "Check a configuration document alone through service\n"
       "(config apply also checks the change to the live one)",
       Payload::kConfigFile,
       {{"validate", "config.validate"}}},
      {"config get",
       "Read non-secret configuration",
       Payload::kNone,
       {{"config get", "config.get"}}},
      {"config apply --file FILE",
       "Apply a versioned configuration through service",
       Payload::kConfigFile,
       {{"config apply", "config.apply"}}},
      {"certificates list",
       "Public managed certificate status",
       Payload::kNone,
       {{"certificates list", "status"}},
       "certificates"},
      {"certificates inventory",
       "Discovered certificate observations",
       Payload::kNone,
       {{"certificates inventory", "status"}},
       "state.inventory"},
      {"certificates inspect ID",
       "Inspect one managed certificate through service",
       Payload::kId,
       {{"certificates inspect", "certificate.inspect"}}},
      {"certificates discover",
       "Queue bounded configured discovery/monitoring",
       Payload::kNone,
       {{"certificates discover", "scan"}}},
      {"certificates issue|renew ID",
       "Issue/replace or run a due-date check (ACME or Private CA)",
       Payload::kId,
       {{"certificates issue", "acme.issue"}, {"certificates renew", "acme.renew"}}},
      {"certificates force-renew ID",
       "Renew early; CA and platform rate limits still apply",
       Payload::kId,
       {{"certificates force-renew", "acme.force-renew"}}},
      {"certificates check-ari ID",
       "Ask the ACME CA for its renewal window (ARI) now",
       Payload::kId,
       {{"certificates check-ari", "acme.check-ari"}},
       "",
       "summary"},
      {"certificates revoke ID",
       "Revoke at the ACME CA (Private CA: use the Corvane page)",
       Payload::kId,
       {{"certificates revoke", "acme.revoke"}}},
      {"certificates reset ID",
       "Abandon a stuck or failed order; keep the issued certificate",
       Payload::kId,
       {{"certificates reset", "acme.reset-order"}}},
      {"private-ca list",
       "Private CA availability and the CAs this agent may use",
       Payload::kNone,
       {{"private-ca list", "private-ca.list"}}},
      {"private-ca refresh",
       "Probe Private CA availability now",
       Payload::kNone,
       {{"private-ca refresh", "private-ca.refresh"}}},
      {"private-ca trust CA-ID [--fingerprint SHA256] [--yes]",
       "Show the CA root, then install it into this machine's trust store", Payload::kLocal},
      {"private-ca untrust CA-ID [--fingerprint SHA256]", "Remove a CA root the agent installed",
       Payload::kLocal},
      {"private-ca accept-rotation CERTIFICATE-ID",
       "Move a certificate to its retiring CA's successor (also under a new root)",
       Payload::kCertificateId,
       {{"private-ca accept-rotation", "private-ca.accept-rotation"}}},
      {"acme accounts",
       "List configured accounts",
       Payload::kNone,
       {{"acme accounts", "config.get"}},
       "accounts"},
      {"acme orders",
       "List persisted certificate operations",
       Payload::kNone,
       {{"acme orders", "status"}},
       "certificates"},
      {"acme issue|renew|revoke ID",
       "Issue/replace, run a due-date check, or revoke",
       Payload::kId,
       {{"acme issue", "acme.issue"},
        {"acme renew", "acme.renew"},
        {"acme revoke", "acme.revoke"}}},
      {"acme force-renew ID",
       "Renew early; CA retry limits still apply",
       Payload::kId,
       {{"acme force-renew", "acme.force-renew"}}},
      {"acme check-ari ID",
       "Ask the CA for its renewal window (ARI) now",
       Payload::kId,
       {{"acme check-ari", "acme.check-ari"}},
       "",
       "summary"},
      {"acme reset-order ID",
       "Abandon a stuck or failed order; keep the issued certificate",
       Payload::kId,
       {{"acme reset-order", "acme.reset-order"}}},
      {"deployments list",
       "List approved filesystem targets",
       Payload::kNone,
       {{"deployments list", "config.get"}},
       "deployments"},
      {"deployments retry ID",
       "Reinstall an issued certificate without reissuing",
       Payload::kId,
       {{"deployments retry", "deployment.retry"}}},
      {.synopsis = "workflows capabilities|templates",
       .help = "",
       .payload = Payload::kNone,
       .operations = {{"workflows capabilities", "workflow.capabilities"},
                      {"workflows templates", "workflow.templates"}},
       .manual_help = "List the workflow action kinds this agent runs, or the workflow templates"},
      {.synopsis = "workflows preflight ID",
       .help = "",
       .payload = Payload::kId,
       .operations = {{"workflows preflight", "workflow.preflight"}},
       .manual_help = "Check a configured workflow by a dry run of its steps"},
      {"workflows create --template ID --certificate-id ID --domains a,b [--issuer private-ca "
       "--ca LABEL|ID] [--set FIELD=VALUE ...] [--issue] [--dry-run]",
       "Build a certificate + workflow from a template and apply them (workflows create --help)",
       Payload::kLocal},
      {"assignments list|show|approve|reject|refresh|policy",
       "Certificate workflows assigned in the Corvane dashboard (see: corvane assignments help)",
       Payload::kLocal},
      {"lock [--reason TEXT]",
       "Turn the configuration lock on: refuse configuration changes proposed by the\n"
       "Corvane platform (dashboard-assigned workflows); administrator or root",
       Payload::kLocal},
      {"lock status", "Show whether the configuration lock is on; administrator or root",
       Payload::kLocal},
      {"unlock", "Turn the configuration lock off; administrator or root", Payload::kLocal},
      {"secret set dns|eab|output|workflow|file-monitor ID",
       "Store/replace a secret (hidden prompt)",
       Payload::kSecret,
       {{"secret set dns", "secret.set"},
        {"secret set eab", "secret.set"},
        {"secret set output", "secret.set"},
        {"secret set workflow", "secret.set"},
        {"secret set file-monitor", "secret.set"}},
       "",
       "",
       kSecretColumn},
      {"secret set remote WORKFLOW-ID:NAME",
       "Store/replace an appliance credential: username:password or the API token",
       Payload::kSecret,
       {{"secret set remote", "secret.set"}},
       "",
       "",
       kSecretColumn},
      {"secret rotate-sealing-key",
       "Replace the key platform appliance credentials are sealed to (administrator)",
       Payload::kNone,
       {{"secret rotate-sealing-key", "sealing-key.rotate"}},
       "",
       "",
       kSecretColumn},
      {"logs", "Recent structured activity", Payload::kNone, {{"logs", "status"}}, "state.events"},
      {"jobs get ID", "Read a queued operation's result", Payload::kId, {{"jobs get", "job.get"}}},
      {"diagnostics",
       "Validate configuration/storage and platform auth",
       Payload::kNone,
       {{"diagnostics", "diagnostics"}}},
      {"update check|install",
       "Check now, or download and install a verified update",
       Payload::kNone,
       {{"update check", "update.check"}, {"update install", "update.install"}}},
      {"update auto-install",
       "Enable unattended verified MSI updates (installer opt-in)",
       Payload::kNone,
       {{"update auto-install", "update.enable-auto-install"}}},
      {"permissions check|restore", "Check/restore Windows secret/config file ACLs locally",
       Payload::kLocal},
      {"storage restore-flat", "Restore legacy file layout with the service stopped",
       Payload::kLocal},
      {"run [--data DIR]",
       "Run the service (under systemd, or the stand-in manager of scripts/run-local)",
       Payload::kLocal},
      {"version", "Print build version", Payload::kLocal},
  };
  return forms;
}

// The global options as the manual page and the help's usage line name them.
const std::vector<GlobalOption>& Options() {
  // An empty argument marks a flag, which the usage line prints without a placeholder. The
  // descriptions are not part of that line; callers get them through globalOptions().
  static const std::vector<GlobalOption> options{
      {"--json", "",
       "Print the result, or the service's refusal, as one JSON document on standard output"},
      {"--stdin", "", "Read the secret a command sends from standard input, not from a prompt"},
      {"--endpoint", "PATH",
       "The command channel's socket, to call or, for run, to serve; a relative PATH is taken "
       "from the current folder"},
      {"--data", "DIR",
       "The data directory of run, lock, unlock, permissions and storage, instead of the "
       "default"},
  };
  return options;
}

// Lays out one entry per form: the synopsis indented by two, then its help starting at the form's
// column. The usage line above them comes out as `corvane [--json] [--stdin] [--endpoint PATH]
// [--data DIR] COMMAND`.
std::string BuildUsage() {
  std::string text = "Corvane Agent\n\nUsage: corvane";
  for (const GlobalOption& option : Options()) {
    text += " [" + std::string(option.name);
    if (!option.argument.empty()) text += " " + std::string(option.argument);
    text += "]";
  }
  text += " COMMAND\n\n";
  for (const CommandForm& form : Forms()) {
    std::string line = "  " + std::string(form.synopsis);
    // Forms that carry only a manual_help, such as `workflows preflight ID`, show their bare
    // synopsis here, without padding behind it.
    if (form.help.empty()) {
      text += line + '\n';
      continue;
    }
    // Strictly less, so that at least one blank parts synopsis and help. With column 46, a line of
    // 45 characters is padded by one blank; one of 46 or more is written out alone and its help
    // starts on the next line.
    if (line.size() < form.column) {
      line.resize(form.column, ' ');
    } else {
      text += line + '\n';
      line.assign(form.column, ' ');
    }
    // `line` holds the synopsis, or blanks, for the first help line only and blanks for the later
    // ones, so a help text with a line feed in it, like that of `validate`, continues in the same
    // column.
    for (std::string_view help : base::Split(form.help, '\n')) {
      text += line + std::string(help) + '\n';
      line.assign(form.column, ' ');
    }
  }
  text +=
      "\n"
      "Use --stdin for secret input in automation. Secrets are never accepted as arguments.\n"
      "Configuration edits are local administrative requests, not cloud shell instructions.\n"
      "Exit codes: 0 success; 1 operation failed; 2 invalid usage; 3 service unavailable.\n"
      "Queued operations return a job ID; inspect status for their eventual outcome.\n";
  return text;
}

// One text for unmatched words, a wrong number of words and commands that are not sent to the
// service; the run test compares it literally.
base::Error UnknownCommand() { return base::Error("unknown command or arguments; use help"); }

// Appends `text` to `out` as a JSON string literal. The escaped form is made in a string sized for
// the worst case, so it never moves, and wiped once copied: no copy of a secret is left behind.
void AppendQuoted(base::SecretBuffer& out, std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() * 6 + 2);
  base::json::AppendQuoted(quoted, text);
  out.Append(quoted);
  base::CleanseString(quoted);
}

// A JSON object of text members, the last of which holds the secret.
base::SecretBuffer SecretObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> plain,
    std::string_view secret_key, const base::SecretBuffer& secret) {
  base::SecretBuffer out;
  // The worst-case size is reserved before anything is appended, so the buffer need not grow with
  // the secret in it. For kind "dns", id "x" and a secret of 10 bytes under "value" that is 81 for
  // the secret's member and the braces, plus 50 and 26 for the others: 157. `secret_key` is
  // counted unescaped, which holds for the plain literals passed here; a name that needs escaping
  // would have to be counted six times as well.
  size_t size = 16 + secret_key.size() + secret.size() * 6;
  for (const auto& [key, value] : plain) size += 8 + (key.size() + value.size()) * 6;
  out.Reserve(size);
  out.Append("{");
  // Each plain member can end in a comma because the secret's member follows without exception, as
  // in {"kind":"dns","id":"x","value":"..."}.
  for (const auto& [key, value] : plain) {
    AppendQuoted(out, key);
    out.Append(":");
    AppendQuoted(out, value);
    out.Append(",");
  }
  AppendQuoted(out, secret_key);
  out.Append(":");
  AppendQuoted(out, secret.view());
  out.Append("}");
  return out;
}

base::SecretBuffer TextObject(std::string_view key, std::string_view value) {
  // For ids, which are no secret: the string may grow freely here, without the reserve and wipe of
  // AppendQuoted above. Key "id" and value "web" give {"id":"web"}; quotes or control characters
  // in the value are escaped, so the user's word cannot break out of its text.
  std::string text = "{";
  base::json::AppendQuoted(text, key);
  text += ':';
  base::json::AppendQuoted(text, value);
  text += '}';
  return base::SecretBuffer::Take(text);
}

// enroll and register: --api-base, then the secret.
base::Result<base::SecretBuffer> ConnectPayload(const base::Context& ctx, std::string_view command,
                                                const std::vector<std::string>& rest,
                                                bool from_stdin, const Streams& io) {
  OptionParser parser{std::string(command)};
  parser.Value("api-base");
  auto positional = parser.Parse(rest);
  // A parse error, a stray word and a missing or empty URL share one message. This comes before
  // the secret is read, so a mistyped command fails without prompting for it.
  if (!positional || !positional->empty() || parser.value("api-base").empty()) {
    return base::Fail(base::Errorf("{} requires --api-base URL", command));
  }
  auto secret = readSecret(ctx, from_stdin, io);
  if (!secret) return base::Fail(secret.error());
  // The member's name tells the service which kind of secret it gets: `register` sends
  // {"api_base":"...","credential":"..."}, `enroll` the same with "install_token".
  return SecretObject({{"api_base", parser.value("api-base")}},
                      command == "enroll" ? "install_token" : "credential", *secret);
}

base::Result<base::SecretBuffer> ConfigPayload(const std::vector<std::string>& rest) {
  auto path = fileArg(rest);
  if (!path) return base::Fail(path.error());
  auto config = readConfig(*path);
  if (!config) return base::Fail(config.error());
  // The service gets the configuration as the client read it, written out anew, not the bytes of
  // the file; a file that readConfig refuses ends the command before any call is made.
  std::string text = base::json::Marshal(*config);
  return base::SecretBuffer::Take(text);
}

// The payload of `form` for the words after the operation's own; `operation` names the command's
// words.
base::Result<base::SecretBuffer> BuildPayload(const base::Context& ctx, const CommandForm& form,
                                              const std::vector<std::string_view>& operation,
                                              const std::vector<std::string>& rest, bool from_stdin,
                                              const Streams& io) {
  // There is no default branch, so a compiler that warns about unhandled enumerators can point
  // here when a payload kind is added. Branches that read a secret check the words first.
  switch (form.payload) {
    case Payload::kNone:
      if (rest.empty()) return base::SecretBuffer();
      // A one-word command has matched completely, so only the extra words can be wrong: `logs x`
      // gives this message, while `config get x` is answered as an unknown command.
      if (operation.size() == 1) return base::Fail(base::Error("unexpected arguments"));
      return base::Fail(UnknownCommand());
    case Payload::kId:
    case Payload::kCertificateId:
      // Exactly one word, taken as it stands: a missing id and a second one are both refused, and
      // whether the id exists is left to the service.
      if (rest.size() != 1) return base::Fail(UnknownCommand());
      return TextObject(form.payload == Payload::kId ? "id" : "certificate_id", rest[0]);
    case Payload::kSecret: {
      // Checked before readSecret, so nobody is asked for a secret that could not be sent.
      if (rest.size() != 1) return base::Fail(UnknownCommand());
      auto secret = readSecret(ctx, from_stdin, io);
      if (!secret) return base::Fail(secret.error());
      // The last of the command's own words is the kind: `secret set dns x` sends kind "dns" and
      // id "x". All `secret set` operations share one service command, so this member alone tells
      // them apart.
      return SecretObject({{"kind", operation.back()}, {"id", rest[0]}}, "value", *secret);
    }
    case Payload::kConnect:
      return ConnectPayload(ctx, operation[0], rest, from_stdin, io);
    case Payload::kConfigFile:
      // `config apply` needs a word after it before its option is looked at; `validate` hands
      // everything to the option.
      if (operation.size() > 1 && rest.empty()) return base::Fail(UnknownCommand());
      // Without further words `validate` gets here and fails with "--file FILE required", whereas
      // a bare `config apply` has already been answered as an unknown command.
      return ConfigPayload(rest);
    // No form of this kind lists an operation, so request() does not come this way; should one be
    // given an operation by mistake, it is refused rather than sent with an empty payload.
    case Payload::kLocal:
      break;
  }
  return base::Fail(UnknownCommand());
}

}  // namespace

// The span points into the function's static vector, which is not changed after it is built, so
// callers may keep it while the program runs.
std::span<const CommandForm> commandForms() { return Forms(); }

std::span<const GlobalOption> globalOptions() { return Options(); }

const std::string& usage() {
  // Built at the first call and kept; later calls return the same string.
  static const std::string text = BuildUsage();
  return text;
}

base::Result<std::string> fileArg(const std::vector<std::string>& words) {
  OptionParser parser("file");
  parser.Value("file");
  auto positional = parser.Parse(words);
  // As with --api-base, one message covers a parse error, a stray word and a missing or empty
  // value, so callers can pass the error on as it is.
  if (!positional || !positional->empty() || parser.value("file").empty()) {
    return base::Fail(base::Error("--file FILE required"));
  }
  return parser.value("file");
}

// Finds the operation, then builds its payload, which may read a file or prompt for the secret.
// `certificates renew web` matches the two words of "certificates renew", leaves "web" as the rest
// and becomes the command acme.renew with the payload {"id":"web"}.
base::Result<PipeRequest> request(const base::Context& ctx, const std::vector<std::string>& words,
                                  bool from_stdin, const Streams& io) {
  for (const CommandForm& form : Forms()) {
    for (const Operation& op : form.operations) {
      const std::vector<std::string_view> own = base::Split(op.words, ' ');
      // This also guards the comparison below, which reads `words` at every index of `own`.
      if (words.size() < own.size()) continue;
      bool match = true;
      // Words have to match whole and in their exact case; there are no abbreviations.
      for (size_t i = 0; i < own.size() && match; ++i) match = words[i] == own[i];
      if (!match) continue;
      const std::vector<std::string> rest(words.begin() + static_cast<ptrdiff_t>(own.size()),
                                          words.end());
      auto payload = BuildPayload(ctx, form, own, rest, from_stdin, io);
      // Once the words have matched, a bad payload ends the search: no later form is tried, so the
      // user sees the error of the command that was typed.
      if (!payload) return base::Fail(payload.error());
      return PipeRequest{.command = std::string(op.command),
                         .payload = std::move(*payload),
                         .shown = std::string(form.shown),
                         .shown_in_text = std::string(form.shown_in_text)};
    }
  }
  // Local commands such as `version` or `lock` end here too, since their forms have no operations;
  // a caller has to handle them before it asks for a request.
  return base::Fail(UnknownCommand());
}

}  // namespace corvane::cli
