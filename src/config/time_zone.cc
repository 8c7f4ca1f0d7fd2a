#include "config/time_zone.h"

#include <unicode/basictz.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace corvane::config {
namespace {

constexpr int64_t kMillisPerSecond = 1000;

int64_t FloorSeconds(double millis) {
  return static_cast<int64_t>(std::floor(millis / static_cast<double>(kMillisPerSecond)));
}

}  // namespace

// The zone's rules. ICU's zones are safe for concurrent use through their const methods.
struct TimeZone::Rules {
  std::unique_ptr<icu::BasicTimeZone> zone;

  // Offset from UTC, in seconds, at the instant `seconds`.
  int64_t OffsetAt(int64_t seconds) const {
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0;
    int32_t dst = 0;
    zone->getOffset(static_cast<UDate>(seconds) * kMillisPerSecond, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (int64_t{raw} + dst) / kMillisPerSecond;
  }

  // The instant the local reading `local` names with the offset ICU picks by `option` for
  // readings that are skipped or repeated.
  int64_t FromLocal(int64_t local, UTimeZoneLocalOption option) const {
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0;
    int32_t dst = 0;
    zone->getOffsetFromLocal(static_cast<UDate>(local) * kMillisPerSecond, option, option, raw, dst,
                             status);
    if (U_FAILURE(status)) return local;
    return local - (int64_t{raw} + dst) / kMillisPerSecond;
  }
};

TimeZone::TimeZone(std::string name, std::unique_ptr<Rules> rules)
    : name_(std::move(name)), rules_(std::move(rules)) {}

TimeZone::~TimeZone() = default;

const TimeZone* TimeZone::Find(std::string_view name) {
  static std::mutex mu;
  // Only names the database knows are kept, so the map is bounded by the database's size.
  static std::map<std::string, std::unique_ptr<TimeZone>, std::less<>> zones;
  std::lock_guard lock(mu);
  if (auto it = zones.find(name); it != zones.end()) return it->second.get();

  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString canonical;
  UBool system = false;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(id, canonical, system, status);
  if (U_FAILURE(status) || !system) return nullptr;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  // Every zone of the database is a BasicTimeZone (an Olson zone); an unknown name gives a copy
  // of the "unknown" zone, which the canonical check above has already refused.
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
  if (basic == nullptr) return nullptr;
  zone.release();
  auto rules = std::make_unique<Rules>();
  rules->zone.reset(basic);
  auto made = std::unique_ptr<TimeZone>(new TimeZone(std::string(name), std::move(rules)));
  return zones.emplace(std::string(name), std::move(made)).first->second.get();
}

const TimeZone* TimeZone::Host() {
  static const TimeZone* const host = [] {
    std::unique_ptr<icu::TimeZone> detected(icu::TimeZone::detectHostTimeZone());
    if (!detected) return static_cast<const TimeZone*>(nullptr);
    icu::UnicodeString id;
    detected->getID(id);
    std::string name;
    id.toUTF8String(name);
    return Find(name);
  }();
  return host;
}

int64_t TimeZone::LocalSeconds(base::Time t) const {
  return t.UnixSeconds() + rules_->OffsetAt(t.UnixSeconds());
}

base::Time TimeZone::FromLocal(int64_t local_seconds, Repeated repeated) const {
  const int64_t former = rules_->FromLocal(local_seconds, UCAL_TZ_LOCAL_FORMER);
  const int64_t latter = rules_->FromLocal(local_seconds, UCAL_TZ_LOCAL_LATTER);
  const int64_t chosen =
      repeated == Repeated::kEarliest ? std::min(former, latter) : std::max(former, latter);
  if (chosen + rules_->OffsetAt(chosen) == local_seconds) return base::Time::Unix(chosen);
  // The clocks skip this reading: they jump at the one transition between the two candidates
  // (each is the reading taken with the offset of one side of the jump).
  icu::TimeZoneTransition transition;
  const UDate from = static_cast<UDate>(std::min(former, latter)) * kMillisPerSecond;
  if (rules_->zone->getNextTransition(from, false, transition)) {
    return base::Time::Unix(FloorSeconds(transition.getTime()));
  }
  return base::Time::Unix(chosen);
}

std::string TimeZone::Abbreviation(base::Time t) const {
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0;
  int32_t dst = 0;
  rules_->zone->getOffset(static_cast<UDate>(t.UnixSeconds()) * kMillisPerSecond, false, raw, dst,
                          status);
  icu::UnicodeString text;
  rules_->zone->getDisplayName(U_SUCCESS(status) && dst != 0, icu::TimeZone::SHORT,
                               icu::Locale::getEnglish(), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace corvane::config
