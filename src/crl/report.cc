/*
 * Binds the report records to their JSON names and builds the report of a source that was read or
 * failed. The tables fix the order of the members; an Optional member is left out when empty,
 * while a Field is written even when zero or null. EncodedLen works from the same form without
 * serializing, so it must change together with RevokedEntry's table.
 */
#include "crl/report.h"

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crl/errors.h"

namespace corvane::crl {

using base::json::Field;
using base::json::Optional;

const base::json::Table<Facts>& Facts::JsonTable() {
  static const base::json::Table<Facts> table{
      Field("issuer_dn", &Facts::issuer_dn),
      Optional("issuer_cn", &Facts::issuer_cn),
      Field("this_update", &Facts::this_update),
      Optional("next_update", &Facts::next_update),
      Optional("crl_number", &Facts::crl_number),
      Field("is_delta", &Facts::is_delta),
      Optional("base_crl_number", &Facts::base_crl_number),
      Field("revoked_count", &Facts::revoked_count),
      Field("signature_algorithm", &Facts::signature_algorithm),
      Optional("authority_key_id", &Facts::authority_key_id),
      Field("sha256", &Facts::sha256),
      Field("size_bytes", &Facts::size_bytes),
  };
  return table;
}

// Rows are written left to right, so computer_name lands between source and status. Having no row
// is what keeps read_facts out of the JSON.
const base::json::Table<Report>& Report::JsonTable() {
  static const base::json::Table<Report> table{
      Field("source", &Report::source),      Optional("computer_name", &Report::computer_name),
      Field("status", &Report::status),      Optional("error", &Report::error),
      Optional("crl_b64", &Report::crl_b64), Optional("facts", &Report::facts),
  };
  return table;
}

const base::json::Table<RevokedEntry>& RevokedEntry::JsonTable() {
  static const base::json::Table<RevokedEntry> table{
      Field("serial", &RevokedEntry::serial),
      Field("revoked_at", &RevokedEntry::revoked_at),
      Field("reason", &RevokedEntry::reason),
      Field("invalidity_date", &RevokedEntry::invalidity_date),
  };
  return table;
}

const base::json::Table<RevokedUpload>& RevokedUpload::JsonTable() {
  static const base::json::Table<RevokedUpload> table{
      Field("source", &RevokedUpload::source),   Field("crl_sha256", &RevokedUpload::crl_sha256),
      Field("total", &RevokedUpload::total),     Field("final", &RevokedUpload::final),
      Field("entries", &RevokedUpload::entries),
  };
  return table;
}

std::optional<int64_t> Facts::DaysRemaining(base::Time now) const {
  if (next_update.IsZero()) return std::nullopt;
  constexpr int64_t kDay = int64_t{24} * 3600 * 1'000'000'000;
  const int64_t ns = next_update.Sub(now).Nanoseconds();
  // Integer division truncates towards zero, so time already past is rounded up in size and then
  // negated. One hour past gives -1, not 0; exactly 24 hours past is still -1, and 25 hours past
  // is -2.
  return ns >= 0 ? ns / kDay : -((-ns + kDay - 1) / kDay);
}

size_t RevokedEntry::EncodedLen() const {
  // {"serial":"","revoked_at":"2026-01-02T03:04:05Z","reason":null,"invalidity_date":null}
  constexpr size_t kBare = 86;
  // A 23-character serial alone gives 86 + 23 = 109. A reason adds its length plus two quotes
  // minus the four characters of null, so a 14-character name adds 12.
  size_t n = kBare + serial.size();
  if (reason) n += reason->size() - 2;  // "name" in place of null
  if (invalidity_date) n += 18;         // a quoted time in place of null
  return n;
}

Report NewSuccess(std::string_view source, std::string_view computer_name,
                  std::span<const uint8_t> der, const Facts& facts) {
  Report r;
  r.source = std::string(source);
  r.computer_name = base::BoundedUTF8(computer_name, 255);
  r.status = "success";
  r.read_facts = facts;
  // An empty DER must take the other branch: its empty crl_b64 would be left out and the report
  // would carry neither form.
  if (!der.empty() && der.size() <= kMaxInlineCRLBytes) {
    r.crl_b64 =
        base::EncodeBase64(der, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  } else {
    r.facts = facts;
  }
  return r;
}

Report NewFailure(std::string_view source, std::string_view computer_name,
                  std::string_view problem) {
  Report r;
  r.source = std::string(source);
  r.computer_name = base::BoundedUTF8(computer_name, 255);
  r.status = "failed";
  // Trimming comes before the test for empty, so text of blanks alone also gets the fallback and
  // the error member is always written.
  std::string_view text = base::TrimSpace(problem);
  if (text.empty()) text = "The CRL could not be read.";
  r.error = base::BoundedUTF8(text, 2000);
  return r;
}

}  // namespace corvane::crl
