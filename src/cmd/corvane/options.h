// The command line's options: the global options taken out of the word list wherever they stand
// (takeOptionalValue), and the option parser each command with options of its own builds
// (OptionParser), which reports every problem to its caller and writes nothing.
//
// Plain values; one run uses them on its one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::cli {

struct OptionalValue {
  std::string value;  // of the last occurrence
  bool found = false;
};

// Removes every occurrence of the word `name` together with the word after it from `args` and
// returns the value of the last one. The word after is the value whatever it looks like. When
// `name` is the last word, the error is "<name> requires a value" and `args` is left as it was.
base::Result<OptionalValue> takeOptionalValue(std::vector<std::string>& args,
                                              std::string_view name);

// Every value of a repeatable option, in the order given.
struct repeatedFlag {
  std::vector<std::string> values;

  // The values joined by ",".
  std::string String() const;
};

// A command's options: values, switches and integer numbers. An option is written with one or two
// hyphens; a value option takes the next word or the text after "=", a switch no value or an
// attached boolean (true, false, 1, 0, t, f in the usual letter cases), a number option an integer
// in decimal or with the prefix 0x, 0o or 0b (a leading 0 alone means octal). Parsing stops at the
// first word that is not an option or after a lone "--"; the rest are positional words. An
// undefined option, a missing value or a malformed number is an error, and so is a help request
// (-h, -help, --h, --help). A repeated option keeps its last value, except a Repeated one, which
// collects them all.
class OptionParser {
 public:
  // `command` names the parser in its errors.
  explicit OptionParser(std::string command) : command_(std::move(command)) {}

  void Value(std::string name) { kinds_[std::move(name)] = Kind::kValue; }
  void Switch(std::string name) { kinds_[std::move(name)] = Kind::kSwitch; }
  void Number(std::string name) { kinds_[std::move(name)] = Kind::kNumber; }
  void Repeated(std::string name) { kinds_[std::move(name)] = Kind::kRepeated; }

  // Parses `words`; the positional words that follow the options.
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& words);

  // What was given; empty, false or nothing when the option was not.
  std::string value(std::string_view name) const;
  bool on(std::string_view name) const;
  std::optional<int64_t> number(std::string_view name) const;
  repeatedFlag repeated(std::string_view name) const;

 private:
  enum class Kind { kValue, kSwitch, kNumber, kRepeated };

  std::string command_;
  std::map<std::string, Kind, std::less<>> kinds_;
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, bool, std::less<>> switches_;
  std::map<std::string, int64_t, std::less<>> numbers_;
  std::map<std::string, repeatedFlag, std::less<>> repeated_;
};

// The error of OptionParser::Parse for a help request.
inline const base::Error kErrHelpRequested = base::Error::Sentinel("flag: help requested");

}  // namespace corvane::cli
