#include "crl/report.h"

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

}  // namespace corvane::crl
