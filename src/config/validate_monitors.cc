// The discovery sections of Validate(Config&): TLS endpoint monitors, certificate file monitors
// and certificate store selections.
#include <re2/re2.h>

#include <set>
#include <string>

#include "base/strings.h"
#include "config/file_monitors.h"
#include "config/identifiers.h"
#include "config/ip_literal.h"
#include "config/rules.h"
#include "config/validate_sections.h"
#include "platform/host_path.h"

namespace corvane::config {
namespace {

// Checks three independent lists, each in document order and up to the first broken rule. Each
// list has its own set of ids, so an endpoint monitor and a file monitor may share an id, while
// two entries of one list may not. Endpoint monitors and stores are only read; file monitors have
// their paths cleaned in place, and the later rules work on the cleaned form.
constexpr int64_t kMaxPort = 65535;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxAliasBytes = 255;
constexpr size_t kMaxStores = 64;
constexpr size_t kMaxStoreNameFilters = 128;
constexpr size_t kMaxStoreNameNotes = 128;
constexpr size_t kMaxStoreTextBytes = 255;

// Entries are in lower case and include the dot, because that is the form Extension returns; a new
// entry in another form would never match.
constexpr std::string_view kMonitoredFileExtensions[] = {".cer", ".crt", ".der", ".jks", ".p12",
                                                         ".p7b", ".p7c", ".pem", ".pfx"};

// An absolute path of 1 to 4096 bytes without NUL.
bool ValidMonitorPath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPathBytes && !hasNul(path) &&
         platform::IsAbsolutePath(path);
}

// The lower-cased text from the last dot of the path's file name; empty when it has no dot.
std::string Extension(std::string_view path) {
  // Looking only at the file name keeps a dot in a directory from counting: "/srv/v1.d/cert" has
  // no extension, while "/srv/Web.PFX" gives ".pfx".
  const std::string_view name = platform::PathBaseName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(name.substr(dot));
}

bool MonitoredFileExtension(std::string_view extension) {
  for (std::string_view known : kMonitoredFileExtensions) {
    if (extension == known) return true;
  }
  return false;
}

// One trimmed, non-blank line of at most 255 bytes.
bool ValidStoreText(std::string_view text) {
  // Blankness is judged after trimming, but the limit applies to the text as given, so outer
  // spaces are accepted and count towards the 255 bytes.
  return !base::TrimSpace(text).empty() && text.size() <= kMaxStoreTextBytes &&
         !hasLineBreakOrNul(text);
}

const RE2& StoreNamePattern() {
  // Compiled once, on the first call; C++ makes that initialisation safe when several threads
  // arrive together.
  static const RE2& re = []() -> const RE2& {
    RE2::Options options;
    options.set_log_errors(false);
    // Leaked on purpose: the pattern lives for the whole program and may be used during exit.
    return *new RE2("^[A-Za-z0-9][A-Za-z0-9 _-]{0,127}$", options);
  }();
  return re;
}

// The name needs a letter or digit followed by up to 127 more characters, so 1 to 128 in all. The
// location is compared exactly, and the template name may be empty.
base::Status ValidateStore(const Store& store, std::set<std::string, std::less<>>& ids) {
  if (!ValidID(store.id) || !ids.insert(store.id).second ||
      (store.location != "LocalMachine" && store.location != "CurrentUser") ||
      !RE2::FullMatch(re2::StringPiece(store.name.data(), store.name.size()), StoreNamePattern()) ||
      store.names.size() > kMaxStoreNameFilters || store.notes.size() > kMaxStoreNameNotes ||
      store.template_name.size() > kMaxStoreTextBytes || hasLineBreakOrNul(store.template_name)) {
    return Invalid("invalid store selection");
  }
  for (const std::string& filter : store.names) {
    if (!ValidStoreText(filter)) return Invalid("invalid certificate name filter");
  }
  for (const NameNote& note : store.notes) {
    // The pattern must not be blank, whereas the notes may be empty and are limited only in size.
    if (!ValidStoreText(note.pattern) || note.notes.size() > kMaxNotesBytes) {
      return Invalid("invalid certificate name note");
    }
  }
  return base::Ok();
}

base::Status ValidateFileMonitor(FileMonitor& monitor, std::set<std::string, std::less<>>& ids,
                                 std::set<std::string, std::less<>>& keys) {
  if (!ValidID(monitor.id) || !ids.insert(monitor.id).second || !ValidMonitorPath(monitor.path) ||
      monitor.notes.size() > kMaxNotesBytes || hasNul(monitor.notes)) {
    return Invalid("invalid certificate file monitor");
  }
  // Cleaning comes before the key is built, so two spellings that clean to the same path count as
  // duplicates.
  monitor.path = platform::CleanPath(monitor.path);
  if (!keys.insert(monitorPathKey(monitor.path)).second) {
    return Invalid("duplicate certificate file monitor path");
  }
  const std::string extension = Extension(monitor.path);
  if (!MonitoredFileExtension(extension)) return Invalid("unsupported certificate file extension");
  if (extension != ".jks") {
    // Keystore settings on another file type are refused rather than ignored.
    if (!monitor.keytool.empty() || !monitor.alias.empty()) {
      return Invalid("keytool settings are valid only for JKS monitors");
    }
    return base::Ok();
  }
  if (!ValidMonitorPath(monitor.keytool) || monitor.alias.empty() ||
      monitor.alias.size() > kMaxAliasBytes || hasLineBreakOrNul(monitor.alias)) {
    return Invalid("JKS monitor requires an absolute keytool path and alias");
  }
  monitor.keytool = platform::CleanPath(monitor.keytool);
  // Only the file name is judged, without regard to case, so "Keytool.EXE" passes. Whether the
  // program exists is not checked here.
  const std::string program = base::ToLowerASCII(platform::PathBaseName(monitor.keytool));
  if (program != "keytool" && program != "keytool.exe") {
    return Invalid("JKS monitor executable must be Java keytool");
  }
  return base::Ok();
}

}  // namespace

base::Status validateMonitors(const Config& config) {
  std::set<std::string, std::less<>> ids;
  for (const Monitor& monitor : config.monitors) {
    // Ports 0 and 65536 are both refused.
    if (!ValidID(monitor.id) || !ids.insert(monitor.id).second || monitor.port < 1 ||
        monitor.port > kMaxPort || monitor.notes.size() > kMaxNotesBytes) {
      return Invalid("invalid monitor");
    }
    // The host is probed as written; only its form is checked here.
    if (!ParseIPLiteral(monitor.host).has_value()) {
      // Reached only if the host is not an IP literal. A wildcard is refused, since a monitor
      // needs one concrete host.
      if (auto host = Domain(monitor.host, /*wildcard=*/false); !host) {
        return base::Fail(host.error());
      }
    }
  }
  return base::Ok();
}

base::Status validateFileMonitors(Config& config) {
  std::set<std::string, std::less<>> ids;
  // Holds the comparison keys of the cleaned paths; the set spans all file monitors, so a path may
  // be watched only once.
  std::set<std::string, std::less<>> keys;
  for (FileMonitor& monitor : config.file_monitors) {
    if (base::Status s = ValidateFileMonitor(monitor, ids, keys); !s) return s;
  }
  return base::Ok();
}

base::Status validateStores(const Config& config) {
  // The limit is tested before any entry is looked at: 64 stores pass, 65 fail whatever they
  // contain.
  if (config.stores.size() > kMaxStores) return Invalid("store selection limit");
  std::set<std::string, std::less<>> ids;
  for (const Store& store : config.stores) {
    if (base::Status s = ValidateStore(store, ids); !s) return s;
  }
  return base::Ok();
}

}  // namespace corvane::config
