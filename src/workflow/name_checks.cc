/*
 * Judges file and keystore names and words the refusal, with an example of a better name where one
 * can be made. The rules themselves live in config; a suggestion is built by cleaning the given
 * name step by step and is then put to the same rule, so an unusable result becomes an empty
 * string. CheckFileName appends that suggestion to config's refusal, while CheckKeystoreName cuts
 * its example straight from the input.
 */
#include "workflow/name_checks.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "workflow/tables.h"

namespace corvane::workflow {
namespace {

constexpr size_t kMaxSuggestion = 64;
constexpr std::string_view kEndTrim = "-_.";

std::string_view TrimEnds(std::string_view s) {
  const size_t start = s.find_first_not_of(kEndTrim);
  if (start == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kEndTrim);
  return s.substr(start, end - start + 1);
}

std::string Bounded(std::string s) {
  if (s.size() <= kMaxSuggestion) return s;
  s.resize(kMaxSuggestion);
  // The cut can leave punctuation at the new end, so the end is trimmed again.
  const size_t end = s.find_last_not_of(kEndTrim);
  s.resize(end == std::string::npos ? 0 : end + 1);
  return s;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         base::EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::string SuggestFileName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  for (std::string_view ext : config::OutputExtensions) {
    if (EndsWithFold(trimmed, ext)) {
      trimmed.remove_suffix(ext.size());
      // One extension at most: "a.pem.pem" becomes "a.pem", which the final check refuses.
      break;
    }
  }
  std::string s(trimmed);
  RE2::GlobalReplace(&s, disallowedNameRunes(), "-");
  s = Bounded(std::string(TrimEnds(s)));
  if (!s.empty() && config::ReservedDeviceName(s)) {
    const size_t dot = s.find('.');
    // Before the first dot, so "nul.backup" gives "nul-cert.backup".
    s.insert(dot == std::string::npos ? s.size() : dot, "-cert");
    // The five added characters can pass the limit again: 62 become 67, then 64.
    s = Bounded(std::move(s));
  }
  return config::ValidFileName(s) ? s : std::string();
}

base::Status CheckFileName(std::string_view name) {
  if (config::ValidFileName(name)) return base::Ok();
  const std::string suggestion = SuggestFileName(name);
  base::Error refusal = config::FileNameError(name);
  if (suggestion.empty()) return base::Fail(std::move(refusal));
  std::string message = refusal.message() + ". For example: " + suggestion;
  return base::Fail(base::Error::Wrapping(std::move(message), std::move(refusal)));
}

base::Status CheckKeystoreName(std::string_view name) {
  // A bare ".jks" has nothing left to suggest and falls through to the general rule.
  if (name.size() > 4 && EndsWithFold(name, ".jks")) {
    return base::Fail(fmt::format(
        "keystore name {} ends with .jks; leave the extension out (the agent adds it). For "
        "example: {}",
        base::Quote(name), name.substr(0, name.size() - 4)));
  }
  if (config::ValidJKSName(name)) return base::Ok();
  return base::Fail(config::KeystoreNameError(name));
}

}  // namespace corvane::workflow
