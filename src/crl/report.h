// The CRL findings the agent sends to the platform: the report of one CRL source with the facts
// of the CRL it read, and the uploads of its revoked entries. The platform client sends these
// records as they are; the CRL monitor fills them.
//
// Records are plain values, copied freely; none is thread-aware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

struct RevokedEntry {
  std::string serial{};
  base::Time revoked_at{};
  std::optional<std::string> reason{};          // null when absent
  std::optional<base::Time> invalidity_date{};  // null when absent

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

}  // namespace corvane::crl
