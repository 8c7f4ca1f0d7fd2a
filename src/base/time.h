// Instants and durations with the semantics the agent's files and messages use: the zero instant
// is 0001-01-01T00:00:00Z, instants are written in RFC 3339 with up to nine fraction digits, and
// durations print as "1m30s".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// A span of time in nanoseconds (about ±292 years). Arithmetic saturates at the limits.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration Max() { return Duration(INT64_MAX); }
  static constexpr Duration Min() { return Duration(INT64_MIN); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Milliseconds() const { return ns_ / 1'000'000; }
  constexpr int64_t Seconds() const { return ns_ / 1'000'000'000; }
  constexpr double SecondsF() const { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Go-style text: "0s", "1.5s", "2h3m0s", "450ms", "1µs", "-3m0s".
  std::string String() const;

  Duration operator+(Duration o) const;
  Duration operator-(Duration o) const;
  Duration operator*(int64_t k) const;
  constexpr Duration operator-() const { return ns_ == INT64_MIN ? Max() : Duration(-ns_); }
  Duration& operator+=(Duration o) { return *this = *this + o; }
  Duration& operator-=(Duration o) { return *this = *this - o; }
  constexpr auto operator<=>(const Duration&) const = default;

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute{60'000'000'000};
inline constexpr Duration kHour{3'600'000'000'000};

// Parses Go duration text ("300ms", "-1.5h", "2h45m"); units ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

// An instant, as seconds and nanoseconds since the Unix epoch, always in UTC. The default value is
// the zero instant, year 1, which the agent's records use for "never". Every instant lies in the
// years 1 to 9999, the years RFC 3339 text can hold, so whatever is written reads back: making
// or moving an instant past either end saturates there.
class Time {
 public:
  constexpr Time() = default;

  // The first instant (the zero instant, 0001-01-01T00:00:00Z) and the last one
  // (9999-12-31T23:59:59.999999999Z).
  static constexpr Time Min() { return Time(); }
  static constexpr Time Max() { return Time(kMaxUnixSeconds, 999'999'999); }

  // Saturates at Min and Max.
  static Time Unix(int64_t seconds, int64_t nanoseconds = 0);
  static Time UnixMilli(int64_t milliseconds);
  static Time FromChrono(std::chrono::system_clock::time_point tp);
  // A calendar date and time in UTC; month 1-12, day 1-31. Out-of-range fields are normalised.
  static Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int nanosecond = 0);

  constexpr bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  constexpr int64_t UnixSeconds() const { return sec_; }
  constexpr int32_t Nanosecond() const { return nsec_; }
  // Milliseconds since the epoch (saturating).
  int64_t UnixMilli() const;
  std::chrono::sys_seconds SysSeconds() const {
    return std::chrono::sys_seconds(std::chrono::seconds(sec_));
  }

  Time Add(Duration d) const;
  // The duration this - other, saturating at the Duration limits.
  Duration Sub(Time other) const;
  Time Truncate(Duration d) const;  // rounds down to a multiple of d since the zero instant

  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  constexpr auto operator<=>(const Time&) const = default;

  struct Civil {
    int year, month, day, hour, minute, second, nanosecond;
    int weekday;  // 0 = Sunday
    int yearday;  // 1-366
  };
  Civil UTC() const;

  // RFC 3339 with the fraction's trailing zeros removed: "2026-01-02T03:04:05.5Z".
  std::string Format() const;
  // The same text held in place, for writers that copy it at once.
  struct Text {
    char bytes[32];
    size_t size = 0;
    std::string_view view() const { return {bytes, size}; }
  };
  Text FormatText() const;
  // RFC 3339 without a fraction: "2026-01-02T03:04:05Z".
  std::string FormatSeconds() const;

 private:
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}

  // Seconds from 1970-01-01 to 0001-01-01 in the proleptic Gregorian calendar.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  // Seconds from 1970-01-01 to 9999-12-31T23:59:59.
  static constexpr int64_t kMaxUnixSeconds = 253402300799;
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
};

// Parses RFC 3339 text with an optional fraction of up to nine digits and a "Z" or ±hh:mm offset;
// the result is the same instant in UTC.
Result<Time> ParseTime(std::string_view text);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace corvane::base
