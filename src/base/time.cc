/*
 * Gives durations and instants their saturating arithmetic, and turns both into text and back.
 * Instants made from seconds, milliseconds, calendar fields or parsed text go through Time::Unix,
 * which brings nanoseconds into 0 to 999,999,999 and clamps at the ends of the calendar, so the
 * callers need no clamping of their own. DaysFromCivil and CivilFromDays are inverses that link
 * day numbers to calendar dates; Time::Date and ParseTime use the first, UTC and the formatters
 * the second. Parsers consume their input completely or return an error, while arithmetic clamps
 * instead of failing.
 */
#include "base/time.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/int128.h"
#include "base/strings.h"

namespace corvane::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Appends the decimal fraction of v / 10^prec, without trailing zeros, like Go's fmtFrac.
void AppendFraction(std::string& out, uint64_t frac, int prec) {
  char digits[20];
  int end = prec;  // one past the last digit kept: trailing zeros are dropped
  for (int i = prec - 1; i >= 0; i--, frac /= 10) {
    const auto digit = static_cast<char>('0' + frac % 10);
    digits[i] = digit;
    // A zero is dropped only while all digits to its right were dropped too. With prec 3, frac 50
    // gives the digits 050, end stops at 2 and ".05" is appended.
    if (digit == '0' && end == i + 1) end = i;
  }
  // When every digit is zero, end has reached 0 and not even the point is written.
  if (end > 0) out.append(".").append(digits, static_cast<size_t>(end));
}

}  // namespace

Duration Duration::operator+(Duration o) const { return Duration(SaturatingAdd(ns_, o.ns_)); }

Duration Duration::operator-(Duration o) const {
  int64_t r;
  // A difference overflows only when the signs differ, so a negative o means the true result is
  // too large: zero minus Min() gives Max().
  if (__builtin_sub_overflow(ns_, o.ns_, &r)) return o.ns_ < 0 ? Max() : Min();
  return Duration(r);
}

Duration Duration::operator*(int64_t k) const {
  int64_t r;
  // The exact product is negative when just one factor is. A zero factor cannot overflow, so it
  // needs no case here.
  if (__builtin_mul_overflow(ns_, k, &r)) return ((ns_ < 0) != (k < 0)) ? Min() : Max();
  return Duration(r);
}

std::string Duration::String() const {
  if (ns_ == 0) return "0s";
  const bool neg = ns_ < 0;
  // Work on the magnitude as unsigned so INT64_MIN is representable.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns_) + 1) : static_cast<uint64_t>(ns_);
  std::string out = neg ? "-" : "";
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    // Sub-second values use the smallest unit that keeps a non-zero integer part.
    int prec;
    const char* unit;
    if (u < 1'000) {
      return out + std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // For 1,100 ns the scale is 1,000: the quotient 1 and the remainder 100 become "1.1" before
    // the unit.
    uint64_t scale = prec == 3 ? 1'000 : 1'000'000;
    out += std::to_string(u / scale);
    AppendFraction(out, u % scale, prec);
    return out + unit;
  }
  uint64_t secs = u / kNanosPerSecond;
  uint64_t frac = u % kNanosPerSecond;
  uint64_t hours = secs / 3600;
  uint64_t minutes = (secs / 60) % 60;
  secs %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written after hours even when they are zero, so two hours read "2h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(secs);
  AppendFraction(out, frac, 9);
  return out + "s";
}

Result<Duration> ParseDuration(std::string_view text) {
  // The loop below eats `text` from the front, so error messages need this copy of the whole
  // input.
  const std::string original(text);
  auto invalid = [&] { return Fail("time: invalid duration \"" + original + "\""); };
  if (text.empty()) return invalid();
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" and "+0" pass
  // as well.
  if (text == "0") return Duration();
  if (text.empty()) return invalid();
  // Accumulate in unsigned nanoseconds; the sign is applied at the end.
  uint64_t total = 0;
  // A negative value may have a magnitude of 2^63, one more than a positive one, which lets the
  // text of Duration::Min() be read back.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();
    uint64_t whole = 0;
    bool any_digits = false;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); i++) {
      // Tested before the multiplication, so that whole * 10 plus a digit of 9 still fits in 64
      // bits.
      if (whole > (UINT64_MAX - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      any_digits = true;
    }
    uint64_t frac = 0;
    uint64_t frac_scale = 1;
    if (i < text.size() && text[i] == '.') {
      i++;
      for (; i < text.size() && IsDigit(text[i]); i++) {
        any_digits = true;
        // This keeps 18 fraction digits; later ones are still consumed, so a longer fraction is
        // cut off rather than refused.
        if (frac_scale <= UINT64_MAX / 10 / 10) {  // further digits are below a nanosecond
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          frac_scale *= 10;
        }
      }
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, a lone point does not.
    if (!any_digits) return invalid();
    text.remove_prefix(i);
    // The unit runs up to the next digit or point, so "2h45m" yields "h" here and leaves "45m" for
    // the next round. Units may come in any order and repeat; their values are added.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) u++;
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      scale = 1'000;
    else if (unit == "ms")
      scale = 1'000'000;
    else if (unit == "s")
      scale = kNanosPerSecond;
    else if (unit == "m")
      scale = 60 * kNanosPerSecond;
    else if (unit == "h")
      scale = 3600 * kNanosPerSecond;
    else if (unit.empty())
      return Fail("time: missing unit in duration \"" + original + "\"");
    else
      return Fail("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + original +
                  "\"");
    // Dividing the limit avoids an overflow in whole * scale. For hours the quotient is 2,562,047,
    // so "3000000h" is refused.
    if (whole > limit / scale) return invalid();
    uint64_t v = whole * scale;
    if (frac > 0) {
      // For "1.5h", frac is 5 and frac_scale 10, which adds half of an hour's nanoseconds. The
      // cast drops what is below one nanosecond.
      long double f = static_cast<long double>(frac) * static_cast<long double>(scale) /
                      static_cast<long double>(frac_scale);
      v += static_cast<uint64_t>(f);
      if (v > limit) return invalid();
    }
    // The checks above keep v within limit, so this subtraction cannot wrap, whereas total + v
    // might pass the limit.
    if (total > limit - v) return invalid();
    total += v;
  }
  // Negating while still unsigned turns a magnitude of 2^63 into INT64_MIN without signed
  // overflow.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  return Duration(static_cast<int64_t>(total));
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March here, which puts the leap day last; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // lands in era -1 with yoe 399, keeping yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: March 1 gives 0, April 1 gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460 is a 29 February, and (1460 - 1) /
  // 365 keeps it in year 3 instead of starting year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the day formula of DaysFromCivil: doy 31 gives mp 1, hence d = 1 and m = 4, April 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::Unix(int64_t seconds, int64_t nanoseconds) {
  seconds = SaturatingAdd(seconds, nanoseconds / kNanosPerSecond);
  nanoseconds %= kNanosPerSecond;
  // The remainder takes the sign of the dividend, so a negative one borrows a second: Unix(0, -1)
  // becomes second -1 with 999,999,999 nanoseconds.
  if (nanoseconds < 0) {
    nanoseconds += kNanosPerSecond;
    seconds = SaturatingAdd(seconds, -1);
  }
  if (seconds < kZeroUnixSeconds) return Min();
  if (seconds > kMaxUnixSeconds) return Max();
  return Time(seconds, static_cast<int32_t>(nanoseconds));
}

// Both parts keep the sign of ms, and Unix does the borrowing for times before the epoch.
Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1'000'000); }

Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
  // Normalise the month into 1..12 first; days, hours and smaller units overflow naturally.
  int64_t y = year;
  int64_t m = month - 1;
  // Month 14 becomes February of the next year; month 0 gives m = -1, which the branch below turns
  // into December of the year before.
  y += m / 12;
  m %= 12;
  if (m < 0) {
    m += 12;
    y--;
  }
  // Only the first of the month goes through the calendar formula; the day is added as a plain
  // count, so day 32 of January is February 1.
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return Unix(secs, nanosecond);
}

int64_t Time::UnixMilli() const {
  int64_t r;
  if (__builtin_mul_overflow(sec_, int64_t{1000}, &r)) return sec_ < 0 ? INT64_MIN : INT64_MAX;
  // nsec_ counts forward even before the epoch, so this rounds down: second -1 with 999,999,999 ns
  // gives -1000 + 999 = -1.
  return SaturatingAdd(r, nsec_ / 1'000'000);
}

Time Time::Add(Duration d) const {
  int64_t ns = d.Nanoseconds();
  // The nanosecond sum may be negative or exceed a second; Unix carries it either way.
  return Unix(SaturatingAdd(sec_, ns / kNanosPerSecond), nsec_ + ns % kNanosPerSecond);
}

Duration Time::Sub(Time o) const {
  // Seconds difference in 128 bits so instants centuries apart saturate instead of wrapping.
  int128 ns = (static_cast<int128>(sec_) - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  if (ns > INT64_MAX) return Duration::Max();
  if (ns < INT64_MIN) return Duration::Min();
  return Duration(static_cast<int64_t>(ns));
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Counting from the zero instant keeps this from being negative, so the remainder rounds down.
  // The whole calendar in nanoseconds does not fit in 64 bits.
  int128 since_zero = (static_cast<int128>(sec_) - kZeroUnixSeconds) * kNanosPerSecond + nsec_;
  int128 rem = since_zero % d.Nanoseconds();
  int128 kept = since_zero - rem;
  Time t;
  t.sec_ = static_cast<int64_t>(kept / kNanosPerSecond) + kZeroUnixSeconds;
  t.nsec_ = static_cast<int32_t>(kept % kNanosPerSecond);
  return t;
}

namespace {

// The calendar day of an instant `sec` seconds after the Unix epoch, and the time of that day.
struct DayAndTime {
  int64_t days;  // since the epoch
  int64_t year;
  unsigned month, day;
  int hour, minute, second;
};

DayAndTime DayAndTimeOf(int64_t sec) {
  DayAndTime t{};
  t.days = sec / 86400;
  int64_t rem = sec % 86400;
  // Second -1 must be 23:59:59 of day -1, not a negative time on day 0.
  if (rem < 0) {
    rem += 86400;
    t.days--;
  }
  CivilFromDays(t.days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>((rem / 60) % 60);
  t.second = static_cast<int>(rem % 60);
  return t;
}

// The RFC 3339 text of an instant in UTC, with the fraction's trailing zeros dropped (none at all
// for a whole second) when `fraction` is set. Every state file and status answer writes times:
// this is their hot path, so it computes no more of the calendar than the text shows and writes
// the text in place. Every instant's year has four digits (Time keeps to the years 1 to 9999).
Time::Text FormatRFC3339(int64_t sec, int32_t nsec, bool fraction) {
  const DayAndTime t = DayAndTimeOf(sec);
  Time::Text out;
  char* text = out.bytes;
  std::memcpy(text, "0000-00-00T00:00:00.", 20);
  auto put = [text](size_t at, int64_t value, int width) {
    for (int i = width - 1; i >= 0; i--, value /= 10)
      text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, t.year, 4);
  put(5, t.month, 2);
  put(8, t.day, 2);
  put(11, t.hour, 2);
  put(14, t.minute, 2);
  put(17, t.second, 2);
  // The size stops before the template's point, so for a whole second the 'Z' overwrites it.
  size_t size = 19;
  if (fraction && nsec != 0) {
    // nsec is not zero here, so the trimming loop below meets a non-zero digit before it reaches
    // the point.
    put(20, nsec, 9);
    size = 29;
    while (text[size - 1] == '0') size--;
  }
  text[size++] = 'Z';
  out.size = size;
  return out;
}

}  // namespace

Time::Civil Time::UTC() const {
  const DayAndTime t = DayAndTimeOf(sec_);
  Civil c{};
  c.year = static_cast<int>(t.year);
  c.month = static_cast<int>(t.month);
  c.day = static_cast<int>(t.day);
  c.hour = t.hour;
  c.minute = t.minute;
  c.second = t.second;
  c.nanosecond = nsec_;
  // Days before the epoch can leave a negative remainder: day -5 gives -1, moved to 6, a Saturday.
  int64_t wd = (t.days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yearday = static_cast<int>(t.days - DaysFromCivil(t.year, 1, 1)) + 1;
  return c;
}

std::string Time::FormatSeconds() const {
  return std::string(FormatRFC3339(sec_, nsec_, false).view());
}

std::string Time::Format() const { return std::string(FormatText().view()); }

Time::Text Time::FormatText() const { return FormatRFC3339(sec_, nsec_, true); }

Result<Time> ParseTime(std::string_view text) {
  auto bad = [&] {
    return Fail("parsing time " + std::string(1, '"') + std::string(text) + "\": not RFC 3339");
  };
  auto digits = [&](size_t pos, size_t n, int& out) {
    // The bounds check lets callers pass positions past the end and get a plain false.
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (!IsDigit(text[i])) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length is tested before any fixed position is indexed; 20 characters is the shortest form,
  // whole seconds with a "Z".
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second)) {
    return bad();
  }
  // Second 60 is refused, so a leap second does not parse.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap)) return bad();
  size_t pos = 19;
  int nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    pos++;
    size_t start = pos;
    int scale = 100'000'000;
    while (pos < text.size() && IsDigit(text[pos])) {
      // A tenth digit is an error rather than being rounded away, as the value could not be
      // written back.
      if (pos - start >= 9) return bad();
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  if (pos >= text.size()) return bad();
  int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    pos++;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 12:00 at +02:00 is
    // 10:00 UTC.
    offset = (int64_t{oh} * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Instants are kept in UTC, which must itself lie in years 1 to 9999, or the time could be
  // read but not written back; refused rather than saturated, as the text names another instant.
  const int64_t utc =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  if (utc < Time::Min().UnixSeconds() || utc > Time::Max().UnixSeconds()) return bad();
  return Time::Unix(utc, nanos);
}

}  // namespace corvane::base
