/*
 * Decides whether a text may stand as a thumbprint, listener, instance, account, DNS or display
 * name. The fixed forms are matched whole against compiled patterns, so a trailing line break
 * fails too; account and display names are checked by hand and share the tests for outer white
 * space and control characters. The functions answer yes or no and leave error texts to their
 * callers.
 */
#include "winsvc/names.h"

#include <re2/re2.h>

#include <memory>

#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::winsvc {
namespace {

// Each call compiles and allocates anew, so callers keep the reference in a function-local static,
// which is initialised once even when threads race.
const re2::RE2& Pattern(const char* text) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  // Leaked on purpose: the patterns live as long as the program.
  return *new re2::RE2(text, options);
}

const re2::RE2& ThumbprintPattern() {
  static const re2::RE2& p = Pattern("[0-9A-Fa-f]{40}");
  return p;
}
const re2::RE2& ListenerPattern() {
  static const re2::RE2& p = Pattern("[A-Za-z0-9][A-Za-z0-9_.-]{0,63}");
  return p;
}
const re2::RE2& InstancePattern() {
  static const re2::RE2& p = Pattern("[A-Za-z_][A-Za-z0-9_$#]{0,31}");
  return p;
}
const re2::RE2& LabelPattern() {
  static const re2::RE2& p = Pattern("[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?");
  return p;
}

bool Trimmed(std::string_view s) { return base::TrimSpace(s) == s; }

bool HasControl(std::string_view s) {
  for (char c : s) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool ValidThumbprint(std::string_view text) { return re2::RE2::FullMatch(text, ThumbprintPattern()); }

bool validListenerName(std::string_view text) {
  return re2::RE2::FullMatch(text, ListenerPattern());
}

bool validInstanceName(std::string_view text) {
  return re2::RE2::FullMatch(text, InstancePattern());
}

bool ValidAccountName(std::string_view text) {
  if (text.empty() || text.size() > 256 || !Trimmed(text) || HasControl(text)) return false;
  if (text.find_first_of("/[]:;|=,+*?<>\"") != std::string_view::npos) return false;
  if (size_t slash = text.find('\\'); slash != std::string_view::npos) {
    std::string_view domain = text.substr(0, slash), name = text.substr(slash + 1);
    // The split is at the first backslash, so CONTOSO\a\b gives the name a\b, which the last test
    // refuses.
    return !domain.empty() && Trimmed(domain) && !name.empty() && Trimmed(name) &&
           name.find_first_of("\\@") == std::string_view::npos;
  }
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    std::string_view user = text.substr(0, at), domain = text.substr(at + 1);
    return !user.empty() && !domain.empty() && domain.find('@') == std::string_view::npos;
  }
  return true;
}

bool ValidDNSName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // The length was checked with the dot included. Only one dot goes: broker.com.. keeps an empty
  // last label, which the pattern refuses.
  if (text.ends_with('.')) text.remove_suffix(1);
  for (std::string_view label : base::Split(text, '.')) {
    if (!re2::RE2::FullMatch(label, LabelPattern())) return false;
  }
  return true;
}

bool validName(std::string_view text, size_t limit) {
  return !text.empty() && Trimmed(text) && !HasControl(text) && base::RuneCount(text) <= limit;
}

}  // namespace corvane::winsvc
