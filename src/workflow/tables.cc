/*
 * Builds the regular expressions and name sets as function-local statics, which C++ initialises
 * once even when several threads make the first call.
 */
#include "workflow/tables.h"

#include <re2/re2.h>

namespace corvane::workflow {

namespace {

// The object is allocated and not deleted, so the returned reference stays usable even while other
// statics are destroyed at exit.
const re2::RE2& Compile(const char* pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return *new re2::RE2(pattern, options);
}

}  // namespace

const re2::RE2& referencePattern() {
  static const re2::RE2& pattern = Compile(R"(\$\{([A-Za-z0-9_.-]+)\})");
  return pattern;
}

const std::set<std::string, std::less<>>& runtimeVariables() {
  static const std::set<std::string, std::less<>> set{"renewal_id"};
  return set;
}

const re2::RE2& disallowedNameRunes() {
  static const re2::RE2& pattern = Compile(R"([^A-Za-z0-9._-]+)");
  return pattern;
}

const std::set<std::string, std::less<>>& linuxServiceVerified() {
  static const std::set<std::string, std::less<>> set{"haproxy", "caddy", "traefik", "litespeed"};
  return set;
}

}  // namespace corvane::workflow
