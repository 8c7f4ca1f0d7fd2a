// The CRL findings the agent sends to the platform: the report of one CRL source with the facts
// of the CRL it read, and the uploads of its revoked entries. The platform client sends these
// records as they are; the CRL monitor fills them.
//
// Records are plain values, copied freely; none is thread-aware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bind.h"
#include "base/time.h"

namespace corvane::crl {

// The facts of one CRL inside a Report.
struct Facts {
  std::string issuer_dn{};
  std::string issuer_cn{};  // optional
  base::Time this_update{};
  base::Time next_update{};  // optional
  std::string crl_number{};  // optional
  bool is_delta = false;
  std::string base_crl_number{};  // optional
  int64_t revoked_count = 0;
  std::string signature_algorithm{};
  std::string authority_key_id{};  // optional
  std::string sha256{};
  int64_t size_bytes = 0;

  // Whole days from `now` until next_update, rounded towards minus infinity; nothing when the CRL
  // names no next update.
  std::optional<int64_t> DaysRemaining(base::Time now) const;

  static const base::json::Table<Facts>& JsonTable();
};

// The body of a CRL report: what became of one source.
struct Report {
  std::string source{};
  std::string computer_name{};  // optional
  std::string status{};
  std::string error{};    // optional
  std::string crl_b64{};  // optional
  // Written under "facts" when present.
  std::optional<Facts> facts{};
  // The facts the monitor read, kept whether or not they are sent. Not written.
  std::optional<Facts> read_facts{};

  static const base::json::Table<Report>& JsonTable();
};

// One revoked certificate of a CRL.
struct RevokedEntry {
  std::string serial{};  // lower-case hex without leading zeros, "-" first when negative
  base::Time revoked_at{};
  std::optional<std::string> reason{};          // null when absent
  std::optional<base::Time> invalidity_date{};  // null when absent

  // The length of the entry's compact JSON form, without writing it; exact for the values the
  // revoked-entry cursor makes (hex serials, reason names, times in whole seconds).
  size_t EncodedLen() const;

  static const base::json::Table<RevokedEntry>& JsonTable();
};

// The body of one upload of a CRL's revoked entries; `final` marks the last part.
struct RevokedUpload {
  std::string source{};
  std::string crl_sha256{};
  int64_t total = 0;
  bool final = false;
  // Written as null when absent.
  std::optional<std::vector<RevokedEntry>> entries{};

  static const base::json::Table<RevokedUpload>& JsonTable();
};

// The report of a source that was read and parsed. The DER travels inline as `crl_b64` when it
// is 1 to kMaxInlineCRLBytes long; otherwise the report carries `facts`. `read_facts` is always
// filled.
Report NewSuccess(std::string_view source, std::string_view computer_name,
                  std::span<const uint8_t> der, const Facts& facts);
// The report of a source that failed; a blank problem is reported as "The CRL could not be read.".
Report NewFailure(std::string_view source, std::string_view computer_name,
                  std::string_view problem);

// Largest DER sent inline in a report: 512 KiB.
inline constexpr size_t kMaxInlineCRLBytes = 524288;

}  // namespace corvane::crl
