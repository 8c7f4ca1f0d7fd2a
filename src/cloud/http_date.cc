/*
 * Reads an HTTP date by trying three fixed layouts, each against the whole text. Every layout runs
 * a fresh Scanner through one chain of && steps, so the first mismatch ends it, and a full match
 * hands the numbers to Build, which checks their ranges and makes the time. A month is the index
 * of its name, counted from 0, until Build adds 1. The weekday must be a known name, but its index
 * is not used.
 */
#include "cloud/http_date.h"

#include <array>
#include <cstddef>

namespace corvane::cloud {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The order matters: the position in this table becomes the month number, "Jan" being 0 and "Nov"
// 10.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Changes ASCII letters only and does not depend on the locale; other bytes come back as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Reads one layout from left to right; every step fails without moving on a mismatch.
class Scanner {
 public:
  // Keeps a view and no copy, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    // Near the end substr returns a shorter piece, which simply differs from the literal. It
    // cannot throw, as i_ moves only over characters that were matched and so never passes the
    // size.
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  // One of `names`, without regard to ASCII case; its index goes to `index`.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    // No name in a table is the start of another, so the order of the search cannot change which
    // one matches.
    for (size_t n = 0; n < N; n++) {
      std::string_view want = names[n];
      std::string_view have = s_.substr(i_, want.size());
      bool same = have.size() == want.size();
      for (size_t k = 0; same && k < want.size(); k++) same = Lower(have[k]) == Lower(want[k]);
      if (same) {
        index = static_cast<int>(n);
        i_ += want.size();
        return true;
      }
    }
    return false;
  }

  // One or two digits; exactly two when `fixed`.
  bool Number(int& out, bool fixed) {
    // Takes two digits when both are there: "8:" and "08:" both give 8. A third digit is left for
    // the next step, which refuses it.
    if (!Digit(0)) return false;
    if (!Digit(1)) {
      if (fixed) return false;
      out = s_[i_] - '0';
      i_ += 1;
      return true;
    }
    out = (s_[i_] - '0') * 10 + (s_[i_ + 1] - '0');
    i_ += 2;
    return true;
  }

  // A day of the month padded with a space ("_2"): " 6", "16" or "6".
  bool SpacePaddedDay(int& out) {
    // In "Nov  6" the literal before this step took the first space, and this line takes the
    // second.
    if (i_ < s_.size() && s_[i_] == ' ') i_++;
    return Number(out, false);
  }

  // Exactly `n` digits. The position moves only when all are there, but `out` is overwritten even
  // on failure.
  bool Digits(size_t n, int& out) {
    out = 0;
    for (size_t k = 0; k < n; k++) {
      if (!Digit(k)) return false;
      out = out * 10 + (s_[i_ + k] - '0');
    }
    i_ += n;
    return true;
  }

  bool AtEnd() const { return i_ == s_.size(); }

 private:
  // The bounds test comes first, so a place past the end counts as no digit and is never read.
  bool Digit(size_t ahead) const {
    return i_ + ahead < s_.size() && s_[i_ + ahead] >= '0' && s_[i_ + ahead] <= '9';
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 0 to 11, as it is used as an index. The numbers come from plain digits and
// cannot be negative, so only the day needs a lower limit, for "00". A second of 60 is refused.
std::optional<base::Time> Build(int year, int month, int day, int hour, int minute, int second) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days_in_month = kDays[static_cast<size_t>(month)] + (month == 1 && LeapYear(year) ? 1 : 0);
  if (day < 1 || day > days_in_month || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return base::Time::Date(year, month + 1, day, hour, minute, second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::Time> IMFFixdate(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (s.Name(kShortDays, weekday) && s.Literal(", ") && s.Number(day, true) && s.Literal(" ") &&
      s.Name(kMonths, month) && s.Literal(" ") && s.Digits(4, year) && s.Literal(" ") &&
      s.Number(hour, false) && s.Literal(":") && s.Number(minute, true) && s.Literal(":") &&
      s.Number(second, true) && s.Literal(" GMT") && s.AtEnd()) {
    return Build(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx, the others 20xx.
std::optional<base::Time> RFC850(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (s.Name(kLongDays, weekday) && s.Literal(", ") && s.Number(day, true) && s.Literal("-") &&
      s.Name(kMonths, month) && s.Literal("-") && s.Digits(2, year) && s.Literal(" ") &&
      s.Number(hour, false) && s.Literal(":") && s.Number(minute, true) && s.Literal(":") &&
      s.Number(second, true) && s.Literal(" GMT") && s.AtEnd()) {
    // So "94" gives 1994, "69" gives 1969 and "68" gives 2068.
    return Build(year >= 69 ? 1900 + year : 2000 + year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<base::Time> Asctime(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (s.Name(kShortDays, weekday) && s.Literal(" ") && s.Name(kMonths, month) && s.Literal(" ") &&
      s.SpacePaddedDay(day) && s.Literal(" ") && s.Number(hour, false) && s.Literal(":") &&
      s.Number(minute, true) && s.Literal(":") && s.Number(second, true) && s.Literal(" ") &&
      s.Digits(4, year) && s.AtEnd()) {
    return Build(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace

std::optional<base::Time> ParseHTTPDate(std::string_view text) {
  // A text fits at most one layout: a short day name with a comma, a full day name, or a short one
  // with a space. The order therefore never changes the result.
  if (auto t = IMFFixdate(text)) return t;
  if (auto t = RFC850(text)) return t;
  return Asctime(text);
}

}  // namespace corvane::cloud
