/*
 * Holds the compiled name patterns and the name checks. Each pattern is built once, on the first
 * call of its function, and later calls return the same object; C++ makes that first
 * initialisation thread-safe.
 */
#include "safeio/patterns.h"

#include "base/strings.h"

namespace corvane::safeio {
namespace {

RE2::Options Quiet() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace

const RE2& secretFilePattern() {
  static const RE2 re(R"(^secret-[0-9a-f]{64}\.bin$)", Quiet());
  return re;
}

const RE2& logFile() {
  // Captures the kind and the date: "activity-debug-2024-01-31.jsonl" gives "debug" and
  // "2024-01-31".
  static const RE2 re(R"(^activity-(normal|debug)-(\d{4}-\d{2}-\d{2})\.jsonl$)", Quiet());
  return re;
}

const RE2& installerFilePattern() {
  // Each version part is 0 or starts with a nonzero digit, so 1.7.0 matches and 1.07.0 does not.
  static const RE2 re(
      R"(^agent-update-(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.msi$)", Quiet());
  return re;
}

const RE2& configBackupPattern() {
  static const RE2 re(R"(^config-before-(?:store-cleanup|v2-migration)-[0-9]+\.json$)", Quiet());
  return re;
}

const RE2& runtimeStatePattern() {
  static const RE2 re(
      R"(^(?:order-[a-zA-Z0-9_.-]+\.json|ari-[a-zA-Z0-9_.-]+\.json|account-[a-zA-Z0-9_.-]+\.json|)"
      R"(cert-[a-zA-Z0-9_.-]+\.pem|activity-(?:normal|debug)-\d{4}-\d{2}-\d{2}\.jsonl|)"
      R"(agent\.[0-3]\.jsonl)$)",
      Quiet());
  return re;
}

bool FullMatch(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool ValidName(std::string_view name) {
  constexpr auto inner = [](char c) {
    return base::IsASCIIAlnum(c) || c == '_' || c == '.' || c == '-';
  };
  return base::NameShaped(name, 160, base::IsASCIIAlnum, inner, inner);
}

bool ValidOutputName(std::string_view name) {
  // Drops one leading "_." only, so "_.site" is checked as "site".
  if (name.starts_with("_.")) name.remove_prefix(2);
  return ValidName(name);
}

}  // namespace corvane::safeio
