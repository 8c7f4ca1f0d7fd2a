#include "safeio/name_classes.h"

#include <re2/re2.h>

#include <string>

namespace corvane::safeio {
namespace {

RE2::Options Quiet() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

const RE2& SecretFilePattern() {
  static const RE2 re(R"(^secret-[0-9a-f]{64}\.bin$)", Quiet());
  return re;
}

const RE2& RecoverablePattern() {
  static const RE2 re(
      R"(^(?:order-[a-zA-Z0-9_.-]+\.json|ari-[a-zA-Z0-9_.-]+\.json|account-[a-zA-Z0-9_.-]+\.json|)"
      R"(cert-[a-zA-Z0-9_.-]+\.pem|activity-(?:normal|debug)-\d{4}-\d{2}-\d{2}\.jsonl|)"
      R"(agent\.[0-3]\.jsonl)$)",
      Quiet());
  return re;
}

const RE2& InstallerPattern() {
  static const RE2 re(
      R"(^agent-update-(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.msi$)", Quiet());
  return re;
}

const RE2& ConfigBackupPattern() {
  static const RE2 re(R"(^config-before-(?:store-cleanup|v2-migration)-[0-9]+\.json$)", Quiet());
  return re;
}

bool Match(const RE2& re, std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace

bool protectedSettingsFile(std::string_view name) {
  return name == "config.json" || Match(SecretFilePattern(), name);
}

bool recoverableStateFile(std::string_view name) {
  return protectedSettingsFile(name) || name == "agent-state.json" || name == "service.lock" ||
         name == "dns-pending.json" || Match(RecoverablePattern(), name) ||
         name == "update-install.log" || name == "update-install-previous.log" ||
         name == "update-accepted-version.json" || Match(InstallerPattern(), name) ||
         Match(ConfigBackupPattern(), name);
}

bool KeyBearing(std::string_view name) {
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
