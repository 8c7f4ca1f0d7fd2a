// ACME renewal information (RFC 9773): one record per ACME certificate in "ari-<id>.json", the
// CA's suggested renewal window with one instant drawn inside it, and the read-side rules that
// turn a record into the certificate's renewal instant. The query and the refresh are methods of
// Engine (engine.h).
//
// A record belongs to exactly one leaf: every reader compares its fingerprint with the state's
// facts and ignores a record of another generation.
//
// Everything here is pure and may run on any thread; pickRenewalInstant is set once at start
// (tests replace it before any engine runs).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/state.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::acmeengine {

// Greatest size of an "ari-<id>.json" file.
inline constexpr int64_t kMaxRenewalInfoBytes = 65'536;
// Greatest length, in characters, of a record's last_error and of an explanation URL in bytes.
inline constexpr size_t kMaxRenewalInfoText = 512;

inline const base::Error ErrEngineBusy = base::Error::Sentinel(
    "the certificate engine is busy; the renewal information check waits for the next pass");
inline const base::Error ErrRenewalInfoNotApplicable =
    base::Error::Sentinel("the certificate has no ACME renewal information to check");
inline const base::Error ErrRenewalInfoCheckedRecently =
    base::Error::Sentinel("the renewal information was checked less than a minute ago");

// The public view of a record: every member optional, instants in UTC.
struct RenewalInfoStatus {
  std::optional<base::Time> WindowStart{};
  std::optional<base::Time> WindowEnd{};
  std::string ExplanationURL{};
  std::optional<base::Time> SelectedAt{};
  std::optional<base::Time> CheckedAt{};
  std::optional<base::Time> NextCheckAt{};
  std::string LastError{};

  static const base::json::Table<RenewalInfoStatus>& JsonTable();
  friend bool operator==(const RenewalInfoStatus&, const RenewalInfoStatus&) = default;
};

// The record kept in "ari-<id>.json".
struct RenewalInfo {
  int64_t Schema = 1;
  std::string Fingerprint{};  // lower-case hex SHA-256 of the leaf's DER
  base::Time WindowStart{};
  base::Time WindowEnd{};
  std::string ExplanationURL{};
  base::Time SelectedAt{};  // the drawn renewal instant inside the window
  base::Time CheckedAt{};
  base::Time NextCheckAt{};
  std::string LastError{};
  bool Urgent = false;  // renew without waiting for renewal windows

  // window_start set, window_end after it, and selected_at set.
  bool HasWindow() const;
  RenewalInfoStatus Status() const;

  static const base::json::Table<RenewalInfo>& JsonTable();
  friend bool operator==(const RenewalInfo&, const RenewalInfo&) = default;
};

// What a refresh returns: the state as last read, the record in force for it, whether a query was
// made and applied, and whether it brought a new window.
struct RenewalInfoResult {
  acmeengine::State State{};
  std::optional<RenewalInfo> Info{};
  bool Checked = false;
  bool WindowChanged = false;
};

// --- Read side -----------------------------------------------------------------------------

// Renewal information applies: an ACME certificate (issuer kind and state) with no unsupported
// challenge setting, issued, with a valid leaf fingerprint and a chain file.
bool ARIApplies(const config::Certificate& certificate, const State& state);
// Exactly 64 lower-case hexadecimal characters.
bool validFingerprint(std::string_view text);
// The lower-cased SHA-256 of the state's facts; empty without facts.
std::string leafFingerprint(const State& state);
// "ari-" + id + ".json".
std::string renewalInfoFile(std::string_view id);
// The renewal instant a record gives a state: its selected instant, not earlier than an hour
// after not-before, and only when that is at least a minute before not-after.
std::optional<base::Time> RenewalAt(const std::optional<RenewalInfo>& record, const State& state);
// "ari" when RenewalAt gives an instant, else "lifetime".
std::string RenewalBasis(const State& state, const std::optional<RenewalInfo>& record);
// The CA asked for renewal now: RenewalAt gives an instant, urgent is set and now has reached it.
bool RenewalInfoUrgent(const State& state, const std::optional<RenewalInfo>& record,
                       base::Time now);
// No record, or now has reached its next_check_at.
bool RenewalInfoCheckDue(const std::optional<RenewalInfo>& record, base::Time now);
// The lifetime renewal instant of the state's generation. "certificate facts unavailable".
base::Result<base::Time> lifetimeRenewal(const State& state);
// "2026-03-01 14:05 UTC to 2026-03-04 09:30 UTC".
std::string DescribeWindow(const RenewalInfo& record);

// --- Helpers of the query -------------------------------------------------------------------

// An instant uniformly drawn from [start, end) with the cryptographic random source; "empty
// window" when end is not after start.
base::Result<base::Time> uniformInstant(base::Time start, base::Time end);
// How the window check draws its instant; holds uniformInstant.
extern std::function<base::Result<base::Time>(base::Time, base::Time)> pickRenewalInstant;
// The next check after a good answer: 6 hours without Retry-After, else clamped to [1 min, 24 h].
base::Duration renewalInfoRecheck(base::Duration retryAfter);
// At most kMaxRenewalInfoText code points.
std::string boundedText(std::string_view text);
// `raw` when it is a short http(s) URL with a host and no line breaks or NUL; else empty.
std::string explanationURL(std::string_view raw);
// The short operator text of a failed query.
std::string renewalInfoFailure(const base::Error& err);

}  // namespace corvane::acmeengine
