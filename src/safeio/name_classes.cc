/*
 * Classifies a file name by fixed names, the shared full-match patterns and key-file endings. The
 * two state checks compare the whole string with its letter case, so a name with a directory in
 * front does not match; KeyBearing alone looks past directories and ignores ASCII case.
 */
#include "safeio/name_classes.h"

#include <string>

#include "safeio/patterns.h"

namespace corvane::safeio {

bool protectedSettingsFile(std::string_view name) {
  return name == "config.json" || FullMatch(secretFilePattern(), name);
}

bool recoverableStateFile(std::string_view name) {
  return protectedSettingsFile(name) || name == "agent-state.json" || name == "service.lock" ||
         name == "dns-pending.json" || FullMatch(runtimeStatePattern(), name) ||
         name == "update-install.log" || name == "update-install-previous.log" ||
         name == "update-accepted-version.json" || FullMatch(installerFilePattern(), name) ||
         FullMatch(configBackupPattern(), name);
}

bool KeyBearing(std::string_view name) {
  // A name ending in a slash leaves an empty base, which matches nothing.
  const size_t slash = name.rfind('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view suffix : {".key", ".pfx", ".p12", ".jks", "-key.pem"}) {
    if (base.ends_with(suffix)) return true;
  }
  return base.starts_with(".corvane-pfx-");
}

}  // namespace corvane::safeio
