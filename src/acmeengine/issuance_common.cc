#include "acmeengine/issuance_common.h"

#include <fmt/format.h>

#include "config/time_zone.h"
#include "schedule/renewal_window.h"

namespace corvane::acmeengine {

void sendProgress(const ProgressFunc& progress, std::string_view type, std::string_view message) {
  if (progress) progress(ProgressEvent{std::string(type), std::string(message)});
}

std::string localMinute(base::Time t) {
  const config::TimeZone* zone = schedule::HostZone();
  const base::Time::Civil c =
      base::Time::Unix(zone != nullptr ? zone->LocalSeconds(t) : t.UnixSeconds()).UTC();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute,
                     zone != nullptr ? zone->Abbreviation(t) : "UTC");
}

IssuedRecord issuedRecord(const State& s) {
  return IssuedRecord{.Generation = s.Generation,
                      .KeyRef = s.KeyRef,
                      .CSR = s.CSR,
                      .OrderURL = s.OrderURL,
                      .CertificateFile = s.CertificateFile,
                      .Facts = s.Facts,
                      .NextRenewal = s.NextRenewal,
                      .PrivateCA = s.PrivateCA};
}

}  // namespace corvane::acmeengine
