/*
 * Splits a command line into options and positional words. takeOptionalValue edits the word list
 * in place, while OptionParser leaves its input alone and stores results by option name, in a
 * separate map for each kind. The kinds must be declared before Parse runs, because Parse looks
 * each name up there to decide whether the next word is consumed. The accessors then read those
 * maps, which Parse never clears: a second call adds to the first, and options ahead of a failing
 * word stay stored.
 */
#include "cmd/corvane/options.h"

#include <charconv>

namespace corvane::cli {
namespace {

// Matches whole words exactly, so "yes", "tRUE" and the empty text of "-x=" give nullopt, which
// Parse reports as an error.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// An integer with an optional sign and a base prefix: 0x, 0o, 0b, or a leading 0 for octal.
std::optional<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    // A bare "0x" is too short for the prefix branches and lands in the next one, where "x" fails
    // as octal. A lone "0" stays decimal.
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The end check rejects trailing characters, as in "12a" or "08", where 8 is no octal digit. A
  // second sign fails too, since an unsigned parse accepts none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The magnitude 2^63 is valid only with a minus sign and has no positive int64_t to negate, so
  // INT64_MIN is returned directly.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace

base::Result<OptionalValue> takeOptionalValue(std::vector<std::string>& args,
                                              std::string_view name) {
  OptionalValue taken;
  std::vector<std::string> rest;
  rest.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the whole word matches; "name=value" stays in the list.
    if (args[i] != name) {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 == args.size()) return base::Fail(base::Errorf("{} requires a value", name));
    taken.value = args[++i];
    taken.found = true;
  }
  // Assigned only after the loop, so the error return above leaves the caller's list intact. With
  // name "--data", {"--data", "a", "status", "--data", "b"} becomes {"status"} and yields "b".
  args = std::move(rest);
  return taken;
}

base::Result<std::vector<std::string>> OptionParser::Parse(const std::vector<std::string>& words) {
  size_t i = 0;
  for (; i < words.size(); ++i) {
    std::string_view word = words[i];
    // An empty word or a lone "-" counts as positional and ends the options.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      ++i;
      break;
    }
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    if (word.empty() || word[0] == '-' || word[0] == '=') {
      return base::Fail(base::Errorf("{}: bad flag syntax: {}", command_, words[i]));
    }
    std::string_view name = word;
    std::optional<std::string_view> attached;
    if (const size_t eq = word.find('='); eq != std::string_view::npos) {
      name = word.substr(0, eq);
      attached = word.substr(eq + 1);
    }
    const auto kind = kinds_.find(name);
    if (kind == kinds_.end()) {
      // Checked only after the lookup fails, so a command may declare its own "h" or "help".
      if (name == "h" || name == "help") return base::Fail(kErrHelpRequested);
      return base::Fail(base::Errorf("{}: flag provided but not defined: -{}", command_, name));
    }
    if (kind->second == Kind::kSwitch) {
      // A switch never takes the next word: in "-x false", "false" becomes the first positional
      // word.
      const std::optional<bool> on = attached ? ParseBool(*attached) : std::optional<bool>(true);
      if (!on) {
        return base::Fail(base::Errorf("{}: invalid boolean value for -{}", command_, name));
      }
      switches_[std::string(name)] = *on;
      continue;
    }
    std::string value;
    if (attached) {
      value = std::string(*attached);
    } else if (i + 1 < words.size()) {
      // Taken even if it starts with a hyphen, which lets a number option accept "-5" as a
      // separate word.
      value = words[++i];
    } else {
      return base::Fail(base::Errorf("{}: flag needs an argument: -{}", command_, name));
    }
    if (kind->second == Kind::kNumber) {
      const std::optional<int64_t> n = ParseInteger(value);
      if (!n) return base::Fail(base::Errorf("{}: invalid value for -{}", command_, name));
      numbers_[std::string(name)] = *n;
    } else if (kind->second == Kind::kRepeated) {
      repeated_[std::string(name)].values.push_back(std::move(value));
    } else {
      values_[std::string(name)] = std::move(value);
    }
  }
  return std::vector<std::string>(words.begin() + static_cast<ptrdiff_t>(i), words.end());
}

std::string OptionParser::value(std::string_view name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

bool OptionParser::on(std::string_view name) const {
  const auto it = switches_.find(name);
  return it != switches_.end() && it->second;
}

repeatedFlag OptionParser::repeated(std::string_view name) const {
  const auto it = repeated_.find(name);
  return it == repeated_.end() ? repeatedFlag{} : it->second;
}

std::string repeatedFlag::String() const {
  std::string text;
  for (const std::string& v : values) {
    // Compares addresses, not text, so equal values still get their comma: {"a", "a"} gives "a,a".
    if (&v != &values.front()) text += ',';
    text += v;
  }
  return text;
}

// Unlike value(), this tells an option that was not given (nullopt) from one given as 0.
std::optional<int64_t> OptionParser::number(std::string_view name) const {
  const auto it = numbers_.find(name);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::cli
