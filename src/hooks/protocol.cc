/*
 * Checks hook requests, binds the protocol's records to their JSON keys, works out the file names
 * a script will find, and decodes the runner's answer. Call runs Request::Validate before it
 * connects and passes the line it read to DecodeResponse. Validate hands a request's output to
 * OutputFiles, so a description is accepted for sending under the same rules that produce its file
 * names. The only lasting state is the JSON tables, each built on first use and constant
 * afterwards.
 */
#include "hooks/protocol.h"

#include <fmt/format.h>

#include "base/slash_path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/identifiers.h"
#include "platform/platform_name.h"

namespace corvane::hooks {
namespace {

namespace json = base::json;

constexpr size_t kMaxScriptName = 100;
constexpr size_t kMaxDomains = 100;
constexpr size_t kMaxDomainBytes = 253;
// Counted in decoded characters, unlike the byte limits around it: 1024 two-byte characters pass
// although they take 2048 bytes.
constexpr size_t kMaxDetailRunes = 1024;
constexpr size_t kMaxDirectoryBytes = 4096;

// Accepts printable ASCII without the space and does not look at label syntax, so "*.example"
// passes. Bytes of 0x80 and above fail whether char is signed (below '!') or unsigned (above '~').
bool ValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxDomainBytes) return false;
  for (char c : domain) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// Empty text passes, since the details are optional. Each round removes the bytes of one decoded
// character, so "01" followed by U+0085 fails on its third character as a control.
bool ValidDetail(std::string_view text) {
  size_t runes = 0;
  while (!text.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text, size);
    if (base::ControlRune(r) || ++runes > kMaxDetailRunes) return false;
    text.remove_prefix(size);
  }
  return true;
}

bool CleanAbsoluteDirectory(std::string_view dir) {
  if (dir.empty() || dir.front() != '/' || dir.size() > kMaxDirectoryBytes) return false;
  for (char c : dir) {
    // Without the cast, a signed char would make the bytes of non-ASCII letters negative and have
    // them refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  // A path is clean when cleaning changes nothing: "/" passes, while "/srv/c/", "/srv//c" and
  // "/srv/../c" do not.
  return base::CleanSlashPath(dir) == dir;
}

}  // namespace

std::optional<base::Error> ErrUnsupported() {
  if (platform::kPlatformName == "linux") return std::nullopt;
  return kErrUnsupported;
}

const json::Table<Output>& Output::JsonTable() {
  static const json::Table<Output> table{
      json::Field("directory", &Output::directory),
      json::Field("name", &Output::name),
      json::Field("format", &Output::format),
      json::Optional("unencrypted_key", &Output::unencrypted_key),
  };
  return table;
}

// Keys are written in the order listed here, and Optional ones are left out when empty. Moving an
// entry changes the bytes sent.
const json::Table<Request>& Request::JsonTable() {
  static const json::Table<Request> table{
      json::Field("version", &Request::version),
      json::Field("script", &Request::script),
      json::Optional("timeout_seconds", &Request::timeout_seconds),
      json::Optional("certificate_id", &Request::certificate_id),
      json::Optional("workflow_id", &Request::workflow_id),
      json::Optional("domains", &Request::domains),
      json::Optional("thumbprint", &Request::thumbprint),
      json::Optional("previous_thumbprint", &Request::previous_thumbprint),
      json::Optional("serial", &Request::serial),
      json::Optional("subject", &Request::subject),
      json::Optional("issuer", &Request::issuer),
      json::Optional("not_before", &Request::not_before),
      json::Optional("not_after", &Request::not_after),
      json::Optional("output", &Request::output),
  };
  return table;
}

const json::Table<Response>& Response::JsonTable() {
  static const json::Table<Response> table{
      json::Field("exit_code", &Response::exit_code),
      json::Optional("output", &Response::output),
      json::Optional("output_truncated", &Response::output_truncated),
      json::Optional("error", &Response::error),
      json::Field("duration_ms", &Response::duration_ms),
  };
  return table;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxScriptName) return false;
  // Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) becomes 'a' (0x61). The
  // neighbours stay outside the range: '@' becomes 0x60 and '[' becomes 0x7B.
  if (!base::IsDigit(name[0]) && !((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) {
    return false;
  }
  for (char c : name) {
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!letter && !base::IsDigit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  // Single dots are allowed above, so "a..sh" gets this far and is refused here.
  return name.find("..") == std::string_view::npos;
}

base::Status Request::Validate() const {
  if (version != kProtocolVersion) {
    return base::Fail(fmt::format("unsupported hook protocol version {}", version));
  }
  if (!ValidName(script)) {
    return base::Fail("script must be a plain filename in /etc/corvane/hooks.d");
  }
  // Zero passes because it means that no limit was set; the range in the message is for a limit
  // that is given.
  if (timeout_seconds < 0 || timeout_seconds > kMaxTimeoutSeconds) {
    return base::Fail(
        fmt::format("timeout must be between 1 and {} seconds", kMaxTimeoutSeconds));
  }
  if ((!certificate_id.empty() && !config::ValidID(certificate_id)) ||
      (!workflow_id.empty() && !config::ValidID(workflow_id))) {
    return base::Fail("invalid certificate or workflow ID");
  }
  if (domains.size() > kMaxDomains) return base::Fail("too many certificate names");
  for (const std::string& domain : domains) {
    if (!ValidDomain(domain)) return base::Fail("invalid certificate name");
  }
  // Pointers avoid copying the five strings, which an initializer list of values would do.
  for (const std::string* detail : {&thumbprint, &previous_thumbprint, &serial, &subject, &issuer}) {
    if (!ValidDetail(*detail)) return base::Fail("invalid certificate detail");
  }
  if (output) {
    // Called for its checks alone; the map of names is dropped.
    if (auto files = OutputFiles(*output); !files) return base::Fail(files.error());
  }
  return base::Ok();
}

// The order of checks decides which error is reported: directory, key flag, name, then format. A
// name "a b" with format "zip" therefore gets the name error.
base::Result<std::map<std::string, std::string>> OutputFiles(const Output& output) {
  if (!CleanAbsoluteDirectory(output.directory)) {
    return base::Fail("output directory must be a clean absolute path");
  }
  const std::string& format = output.format;
  if (output.unencrypted_key && format != "pem" && format != "crtkey") {
    return base::Fail("only pem and crtkey outputs have an unencrypted key");
  }
  const std::string& name = output.name;
  // Handled before the general name check because keystore names may contain spaces, as in "key
  // store".
  if (format == "jks") {
    // The keystore rule says the name comes without its extension, which the runner adds; a
    // name that already ends in ".jks" would reach the script as "<name>.jks.jks".
    const bool extension =
        name.size() >= 4 && base::EqualFoldASCII(std::string_view(name).substr(name.size() - 4), ".jks");
    if (!config::ValidJKSName(name) || extension) {
      return base::Fail(config::KeystoreNameError(name));
    }
    return std::map<std::string, std::string>{{"bundle", name + ".jks"}};
  }
  if (!config::ValidFileName(name)) return base::Fail(config::FileNameError(name));
  if (format == "pem") {
    // The roles differ by format: here "-chain.pem" is the full chain and "-chain-only.pem" the
    // chain, while crtkey uses "-chain.crt" for the chain and has no full chain.
    return std::map<std::string, std::string>{{"cert", name + "-crt.pem"},
                                              {"fullchain", name + "-chain.pem"},
                                              {"chain", name + "-chain-only.pem"},
                                              {"key", name + "-key.pem"}};
  }
  if (format == "crtkey") {
    return std::map<std::string, std::string>{
        {"cert", name + ".crt"}, {"chain", name + "-chain.crt"}, {"key", name + ".key"}};
  }
  if (format == "der") return std::map<std::string, std::string>{{"cert", name + ".cer"}};
  if (format == "pfx" || format == "p12" || format == "p7b") {
    return std::map<std::string, std::string>{{"bundle", name + "." + format}};
  }
  // Formats are compared with case, so "PEM" ends here as well.
  return base::Fail("scripts can receive pem, crtkey, der, pfx, p12, p7b or jks outputs");
}

// The line may keep its line feed, as ReadLine leaves it on. Whatever the decoder objected to is
// replaced by one fixed text.
base::Result<Response> DecodeResponse(std::string_view line) {
  Response response;
  if (!json::DecodeLenient(line, response)) {
    return base::Fail("the hook runner returned an invalid result");
  }
  return response;
}

}  // namespace corvane::hooks
