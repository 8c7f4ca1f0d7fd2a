// Time zones of the IANA database that is part of the program (ICU's own zone data), so a zone
// name means the same on every host and the rules of every year apply, also after 2037.
//
// Zones are made once per name and live for the whole program. Every method is const and safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"

namespace corvane::config {

class TimeZone {
 public:
  // Which instant a local wall-clock time that the clocks repeat stands for.
  enum class Repeated { kEarliest, kLatest };

  // The zone of an IANA zone name as written (letter case counts), or null when the database has
  // no such zone. Custom offsets ("GMT+05:00") are not zone names.
  static const TimeZone* Find(std::string_view name);

  // The zone the host is set to, or null when it cannot be told or is not in the database.
  static const TimeZone* Host();

  ~TimeZone();
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

  const std::string& name() const { return name_; }

  // The local clock's reading at `t`, as seconds since 1970-01-01T00:00 on that clock.
  int64_t LocalSeconds(base::Time t) const;

  // The instant at which the local clock reads `local_seconds`. A reading the clocks repeat gives
  // its first or last instant, as `repeated` asks; a reading the clocks skip gives the instant
  // of the jump.
  base::Time FromLocal(int64_t local_seconds, Repeated repeated) const;

  // The zone's short English name at `t` ("EST", "EDT", or "GMT+1" where English has no
  // abbreviation), for texts shown to an operator.
  std::string Abbreviation(base::Time t) const;

 private:
  struct Rules;

  TimeZone(std::string name, std::unique_ptr<Rules> rules);

  std::string name_;
  std::unique_ptr<Rules> rules_;
};

}  // namespace corvane::config
