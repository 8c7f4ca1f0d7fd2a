/*
 * Turns the loosely typed inputs of a step into checked C++ values, and builds the field and
 * action descriptions that kinds publish. The readers are layered: `regular` builds on `absolute`,
 * which builds on `text`, and `requirePassword` builds on `literalString`; an error from a lower
 * reader passes up unchanged, so the most basic fault is reported first. Only `literalString` and
 * what builds on it recognise references; the other readers take such a text literally and so suit
 * resolved inputs. The one piece of shared state is the help catalogue, built once and only read
 * afterwards.
 */
#include "workflow/inputs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>

#include "base/strings.h"
#include "platform/host_path.h"
#include "platform/regular_file.h"
#include "workflow/tables.h"

namespace corvane::workflow {

namespace {

constexpr std::string_view kPathHelp =
    "Use an absolute path on this computer. References such as ${variables.directory} are "
    "supported.";
constexpr std::string_view kSansHelp =
    R"(JSON array of DNS names, for example ["www.example.com"].)";
constexpr std::string_view kThumbprintHelp =
    "Certificate SHA-1 thumbprint, without spaces; use a prior step output when possible.";
constexpr std::string_view kNotAfterHelp =
    "Certificate expiration time (RFC 3339), usually from a prior inspection step.";

// One catalogue entry. The views point at string literals, which last for the whole program; text
// built at run time would leave them dangling.
struct Help {
  std::string_view name;
  std::string_view text;
  // Empty when the input takes free text, so a nonempty list marks a closed choice.
  std::vector<std::string> options;
};

// Built on the first call, which C++ makes safe when several threads arrive together, and constant
// from then on, so the reference stays valid. Names must be unique because the lookup takes the
// first match; the alphabetical order is for readers only, as the search is linear.
const std::vector<Help>& Catalogue() {
  static const std::vector<Help> catalogue{
      {"actual_sans", kSansHelp, {}},
      {"actual_thumbprint", kThumbprintHelp, {}},
      {"alias", "Entry name within the Java keystore; it must match the keypair alias.", {}},
      {"arguments",
       R"(JSON array of arguments, for example ["--reload","site"]. Secrets belong in environment values, not arguments.)",
       {}},
      {"body_contains", "Optional text that must appear in the HTTP response body.", {}},
      {"create_binding",
       "True creates a missing IIS binding. False requires an existing binding.",
       {}},
      {"destination", kPathHelp, {}},
      {"directory", kPathHelp, {}},
      {"environment",
       R"(JSON object of environment variables, for example {"MODE":"production"}.)",
       {}},
      {"executable", kPathHelp, {}},
      {"expected_sans", kSansHelp, {}},
      {"expected_status", "Expected HTTP status code, for example 200.", {}},
      {"expected_thumbprint", kThumbprintHelp, {}},
      {"exportable", "True permits exporting the installed private key from Windows.", {}},
      {"filename",
       "Optional backup filename. Use ${system.dateCompact} or ${system.timestamp} for a date; "
       "leave empty for an automatic UTC timestamp.",
       {}},
      {"format",
       "Certificate file format. PFX and JKS are password-protected; PEM private keys require a "
       "password.",
       {"pem", "crtkey", "pfx", "p12", "p7b", "der", "centralssl"}},
      {"host", "DNS hostname to connect to or bind, for example www.example.com.", {}},
      {"ip", "Binding IP address, or * for all unassigned addresses.", {}},
      {"keytool", kPathHelp, {}},
      {"missing_ok", "True succeeds when the file is already absent.", {}},
      {"mode",
       "Copy keeps the original file; move removes it after a successful backup. The backup name "
       "already includes a UTC timestamp.",
       {"copy", "move"}},
      {"name", "Simple output filename prefix without a directory or file extension.", {}},
      {"new_not_after", kNotAfterHelp, {}},
      {"old_not_after", kNotAfterHelp, {}},
      {"overwrite", "True replaces an existing destination; false stops if it already exists.", {}},
      {"path", kPathHelp, {}},
      {"port", "TCP port number, usually 443 for HTTPS.", {}},
      {"replace_shared_binding",
       "True acknowledges that a non-SNI binding replaces the certificate for every other site "
       "and application on the same IP address and port. Leave false unless this is the only "
       "HTTPS site on that address.",
       {}},
      {"seconds", "Number of seconds to wait (bounded by the workflow step timeout).", {}},
      {"service", "Exact Windows service name or systemd unit name, not its display name.", {}},
      {"site",
       "IIS site name as shown in IIS Manager (for example Default Web Site), or its numeric site "
       "ID.",
       {}},
      {"site_id", "Numeric IIS site ID (older form; site accepts the site name or ID).", {}},
      {"sni",
       "True (recommended) binds the certificate to the hostname with Server Name Indication, so "
       "other HTTPS sites on the same IP address and port keep their own certificates. False "
       "binds it to the IP address and port, which replaces the certificate of every non-SNI "
       "HTTPS site and HTTP.sys application there; the agent refuses that while another site or "
       "application uses the address unless replace_shared_binding is true.",
       {}},
      {"source", kPathHelp, {}},
      {"store_name", "Windows Local Computer personal store, usually My or WebHosting.", {}},
      {"success_exit_codes",
       "JSON array of accepted process exit codes, for example [0,3010].",
       {}},
      {"unencrypted_key",
       "True writes the pem or crtkey private key without a password for applications that "
       "cannot read an encrypted key. The key file is restricted to SYSTEM, Administrators, the "
       "agent and the configured readers (Windows) or to the service account (Linux). Omit the "
       "password input when true.",
       {}},
      {"url", "Full HTTP or HTTPS URL, for example https://www.example.com/health.", {}},
      {"working_directory", kPathHelp, {}},
  };
  return catalogue;
}

// The tail comes first and brings its own leading space: `Errf(" is required", "source")` gives
// "source is required".
base::Error Errf(std::string_view format_tail, std::string_view name) {
  return base::Error(std::string(name) + std::string(format_tail));
}

// A partial match finds a reference anywhere in the text, so `pass=${secrets.pfx}` counts as one.
// A full match would treat such a mixed text as a literal and judge it before its value is known.
bool HoldsReference(std::string_view text) {
  return re2::RE2::PartialMatch(text, referencePattern());
}

}  // namespace

// The name must match an entry exactly, case included. Text and options are copied into the field,
// so a kind can change its own copy without touching the catalogue.
Field field(std::string_view name, std::string_view type, bool required) {
  Field f{.name = std::string(name), .type = std::string(type), .required = required};
  for (const Help& help : Catalogue()) {
    if (help.name == name) {
      f.description = std::string(help.text);
      f.options = help.options;
      break;
    }
  }
  return f;
}

// The returned function owns the names, moved into its capture, so it can be kept long after this
// call. It tests presence alone: an empty text or a null value passes, and judging the content is
// left to the other readers.
ValidateFunc required(std::vector<std::string> names) {
  return [names = std::move(names)](const Map& inputs) -> base::Status {
    for (const std::string& name : names) {
      if (!inputs.contains(name)) return base::Fail(Errf(" is required", name));
    }
    return base::Ok();
  };
}

// Absence is settled before the type, so a missing input is no error here, while a present null
// value is one. Callers must look at `known` before `value`, because an empty `value` with `known`
// false says nothing about the input.
base::Result<LiteralText> literalString(const Map& inputs, std::string_view name) {
  const Value* v = findInput(inputs, name);
  if (v == nullptr) return LiteralText{};
  if (!v->is_text()) return base::Fail(Errf(" must be a string", name));
  if (HoldsReference(v->text())) return LiteralText{};
  return LiteralText{.value = v->text(), .known = true};
}

base::Status requirePassword(const Map& inputs) {
  // Needed as a separate step because `literalString` answers an absent input without an error,
  // and a missing password would then pass as if it were an unresolved reference.
  if (!inputs.contains("password")) return base::Fail("password is required");
  auto literal = literalString(inputs, "password");
  if (!literal) return base::Fail(literal.error());
  // Trimming serves the test only. A reference is let through here, since its value is not known
  // until the run.
  if (literal->known && base::TrimSpace(literal->value).empty()) {
    return base::Fail("password must not be empty");
  }
  return base::Ok();
}

// Absent, of another kind and blank share one message. The text is answered with its surrounding
// spaces, so " a " stays " a "; callers that need it trimmed must do that themselves.
base::Result<std::string> text(const Map& inputs, std::string_view name) {
  const Value* v = findInput(inputs, name);
  if (v == nullptr || !v->is_text() || base::TrimSpace(v->text()).empty()) {
    return base::Fail(Errf(" must be a nonempty string", name));
  }
  return v->text();
}

// The fallback covers absence only: a null value or a text such as "5" is an error, never replaced
// or parsed.
base::Result<int64_t> integer(const Map& inputs, std::string_view name, int64_t fallback) {
  const Value* v = findInput(inputs, name);
  if (v == nullptr) return fallback;
  if (v->kind() == ValueKind::kInteger) return v->integer();
  if (v->kind() == ValueKind::kNumber) {
    // Truncating before the range test turns 1.9 into 1 and -1.9 into -1. The upper bound is
    // exclusive because 2^63 is one more than the largest 64-bit integer, while the lower bound,
    // -2^63, is itself representable.
    double d = std::trunc(v->number());
    // Converting a double outside the 64-bit range (or NaN) is undefined, so it is refused.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
  }
  return base::Fail(Errf(" must be a number", name));
}

base::Result<std::vector<std::string>> stringsInput(const Map& inputs, std::string_view name) {
  const Value* v = findInput(inputs, name);
  if (v == nullptr) return std::vector<std::string>{};
  // A list of texts can arrive in either of two kinds: one that holds strings directly, answered
  // as it is, and the general list, whose elements need checking one by one.
  if (v->kind() == ValueKind::kTexts) return v->texts();
  if (v->kind() != ValueKind::kList) return base::Fail(Errf(" must be a list", name));
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const Value& item : v->items()) {
    // One wrong element refuses the whole list, so a caller never gets part of it.
    if (!item.is_text()) return base::Fail(Errf(" must contain strings", name));
    out.push_back(item.text());
  }
  return out;
}

// Takes the value itself and not the map, so its messages cannot name the input; a caller that
// wants the name has to add it. Absent is an error here, unlike in `stringsInput`, but an empty
// list is accepted.
base::Result<std::vector<int64_t>> integerList(const Value* value) {
  if (value == nullptr || value->kind() != ValueKind::kList) {
    return base::Fail("value is not a list");
  }
  std::vector<int64_t> out;
  out.reserve(value->items().size());
  for (const Value& item : value->items()) {
    if (item.kind() == ValueKind::kInteger) {
      out.push_back(item.integer());
      continue;
    }
    if (item.kind() == ValueKind::kNumber) {
      double d = item.number();
      // Stricter than `integer`: a number must already be whole, so 3010.0 is taken and 1.5 is
      // refused instead of truncated. The range test precedes the cast for the same reason as
      // there.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
        out.push_back(static_cast<int64_t>(d));
        continue;
      }
    }
    return base::Fail("value is not an integer");
  }
  return out;
}

// The text is not trimmed first, so a leading space makes an otherwise good path fail as not
// absolute. Cleaning comes after that test and works on the accepted path.
base::Result<std::string> absolute(const Map& inputs, std::string_view name) {
  auto t = text(inputs, name);
  if (!t) return t;
  if (!platform::IsAbsolutePath(*t)) return base::Fail(Errf(" must be absolute", name));
  return platform::CleanPath(*t);
}

// The checks run from cheap to costly, and the disk is touched only for an absolute path. The
// answer is a path and not an open file, so it describes the file as it was at the time of the
// call.
base::Result<std::string> regular(const Map& inputs, std::string_view name) {
  auto path = absolute(inputs, name);
  if (!path) return path;
  if (!platform::ExamineRegularFile(*path, INT64_MAX)) {
    return base::Fail(Errf(" is unavailable or not a regular file", name));
  }
  return path;
}

base::Result<base::Time> timeInput(const Value* value) {
  // A value that is already a time is answered directly; only text goes through the parser. The
  // next test then covers absent and every remaining kind with one message.
  if (value != nullptr && value->kind() == ValueKind::kTime) return value->time();
  if (value == nullptr || !value->is_text()) return base::Fail("certificate date is required");
  auto t = base::ParseTime(value->text());
  if (!t) return base::Fail("certificate date must use RFC3339");
  return *t;
}

// The platforms and dry-run support are fixed here, so a kind that differs must change the
// returned definition.
ActionDefinition builtInDefinition(std::string type, std::string name, std::string description,
                                   std::vector<Field> inputs, std::vector<Field> outputs,
                                   bool changes_state, bool supports_rollback) {
  return ActionDefinition{.type = std::move(type),
                          .version = 1,
                          .name = std::move(name),
                          .description = std::move(description),
                          .platforms = {"windows", "linux"},
                          .inputs = std::move(inputs),
                          .outputs = std::move(outputs),
                          .changes_state = changes_state,
                          .supports_dry_run = true,
                          .supports_rollback = supports_rollback};
}

std::string capitalised(std::string_view word) {
  std::string out(word);
  // Changes ASCII letters only, whatever the locale: upper and lower case lie 32 apart, so 'c'
  // (99) becomes 'C' (67). The empty test must come first, as there is no first letter to read
  // otherwise.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// The pointer leads into the caller's map and is valid only as long as that entry exists. Null
// means the name is missing; an input that is present with a null value gives a pointer to that
// value.
const Value* findInput(const Map& inputs, std::string_view name) {
  auto it = inputs.find(name);
  return it == inputs.end() ? nullptr : &it->second;
}

// Absent, empty and wrongly typed inputs all look the same in the answer, so this suits callers
// that need no error for them.
std::string textOrEmpty(const Map& inputs, std::string_view name) {
  const Value* v = findInput(inputs, name);
  return v != nullptr && v->is_text() ? v->text() : std::string();
}

}  // namespace corvane::workflow
