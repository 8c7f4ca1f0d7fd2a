#include "configlock/configlock.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/host_path.h"

namespace corvane::configlock {
namespace {

// Whether `s` has at most `max` code points and no control character. Invalid UTF-8 counts one
// character per bad byte, as U+FFFD, which is not a control character.
bool OneLineWithin(std::string_view s, size_t max) {
  size_t count = 0;
  while (!s.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, size);
    if (base::ControlRune(r) || ++count > max) return false;
    s.remove_prefix(size);
  }
  return true;
}

}  // namespace

const base::json::Table<File>& File::JsonTable() {
  static const base::json::Table<File> table{
      base::json::Field("schema", &File::schema),
      base::json::Field("locked_at", &File::locked_at),
      base::json::Field("locked_by", &File::locked_by),
      base::json::Optional("reason", &File::reason),
  };
  return table;
}

const base::json::Table<State>& State::JsonTable() {
  static const base::json::Table<State> table{
      base::json::Field("locked", &State::locked),  base::json::Optional("since", &State::since),
      base::json::Optional("by", &State::by),       base::json::Optional("reason", &State::reason),
      base::json::Optional("error", &State::error),
  };
  return table;
}

base::Status File::Validate() const {
  if (schema != kSchema) {
    return base::Fail(base::Errorf("unsupported configuration lock schema {}", schema));
  }
  if (locked_at.IsZero()) return base::Fail("the configuration lock has no locked_at time");
  if (auto ok = ValidAccount(locked_by); !ok) return ok;
  return ValidReason(reason);
}

bool State::Equal(const State& other) const {
  return locked == other.locked && since == other.since && by == other.by &&
         reason == other.reason && error == other.error;
}

std::string Path(std::string_view data_dir) { return platform::JoinPath(data_dir, kFileName); }

base::Result<File> Parse(std::string_view data) {
  File file;
  // The decoder's own text (positions, field names) is not shown: an administrator needs to know
  // that the document is unusable, and the lock stays on either way.
  if (!base::json::Strict(data, file, kMaxFileBytes)) {
    return base::Fail("the configuration lock file is not a valid lock document");
  }
  if (auto ok = file.Validate(); !ok) return base::Fail(ok.error());
  return file;
}

base::Status ValidReason(std::string_view reason) {
  if (!OneLineWithin(reason, kMaxReasonChars)) {
    return base::Fail(
        base::Errorf("the configuration lock reason must be one line of at most {} characters",
                     kMaxReasonChars));
  }
  return base::Ok();
}

base::Status ValidAccount(std::string_view account) {
  if (base::TrimSpace(account).empty() || !OneLineWithin(account, kMaxAccountChars)) {
    return base::Fail("the configuration lock must name the account that set it");
  }
  return base::Ok();
}

}  // namespace corvane::configlock
