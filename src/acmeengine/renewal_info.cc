// The renewal-information record, its public view and the read-side rules.
#include "acmeengine/renewal_info.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#include "acme/types.h"
#include "base/context.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/challenge.h"
#include "config/url.h"
#include "platform/http_client.h"
#include "platform/random.h"
#include "schedule/window.h"

namespace corvane::acmeengine {

namespace json = base::json;

// The table is built on the first call and shared afterwards. Each entry is optional, because
// Status() leaves the times unset when the record has none.
const json::Table<RenewalInfoStatus>& RenewalInfoStatus::JsonTable() {
  static const json::Table<RenewalInfoStatus> table{
      json::Optional("window_start", &RenewalInfoStatus::WindowStart),
      json::Optional("window_end", &RenewalInfoStatus::WindowEnd),
      json::Optional("explanation_url", &RenewalInfoStatus::ExplanationURL),
      json::Optional("selected_at", &RenewalInfoStatus::SelectedAt),
      json::Optional("checked_at", &RenewalInfoStatus::CheckedAt),
      json::Optional("next_check_at", &RenewalInfoStatus::NextCheckAt),
      json::Optional("last_error", &RenewalInfoStatus::LastError),
  };
  return table;
}

// Fingerprint and check times are plain fields, whereas the window is optional: a record without a
// usable window still says which certificate it belongs to and when to ask next.
const json::Table<RenewalInfo>& RenewalInfo::JsonTable() {
  static const json::Table<RenewalInfo> table{
      json::Field("schema", &RenewalInfo::Schema),
      json::Field("fingerprint_sha256", &RenewalInfo::Fingerprint),
      json::Optional("window_start", &RenewalInfo::WindowStart),
      json::Optional("window_end", &RenewalInfo::WindowEnd),
      json::Optional("explanation_url", &RenewalInfo::ExplanationURL),
      json::Optional("selected_at", &RenewalInfo::SelectedAt),
      json::Field("checked_at", &RenewalInfo::CheckedAt),
      json::Field("next_check_at", &RenewalInfo::NextCheckAt),
      json::Optional("last_error", &RenewalInfo::LastError),
      json::Optional("urgent", &RenewalInfo::Urgent),
  };
  return table;
}

// Needs an end strictly after the start and a chosen instant. Whether that instant lies inside the
// window is not checked here.
bool RenewalInfo::HasWindow() const {
  return !WindowStart.IsZero() && WindowEnd.After(WindowStart) && !SelectedAt.IsZero();
}

namespace {

// Turns the record's convention, where a zero time means unset, into the optional used by the
// public view.
std::optional<base::Time> whenSet(base::Time t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

}  // namespace

RenewalInfoStatus RenewalInfo::Status() const {
  RenewalInfoStatus s{.ExplanationURL = ExplanationURL,
                      .CheckedAt = whenSet(CheckedAt),
                      .NextCheckAt = whenSet(NextCheckAt),
                      .LastError = LastError};
  // The three values are copied together or not at all, so a reader of the view does not see half
  // a window.
  if (HasWindow()) {
    s.WindowStart = WindowStart;
    s.WindowEnd = WindowEnd;
    s.SelectedAt = SelectedAt;
  }
  return s;
}

// Accepts exactly 64 lower-case hex digits. Capitals are rejected, so callers fold the text first,
// as leafFingerprint does.
bool validFingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty without facts, which validFingerprint then rejects.
std::string leafFingerprint(const State& state) {
  if (!state.Facts.has_value()) return {};
  return base::ToLowerASCII(state.Facts->SHA256);
}

// Looks at both the configured issuer and the one recorded in the state, since the two can differ
// after a configuration change; either one being a private CA rules ARI out.
bool ARIApplies(const config::Certificate& certificate, const State& state) {
  return config::IssuerKind(certificate) != "private-ca" &&
         !config::ChallengeUnsupported(certificate) && state.Issuer != kIssuerPrivateCA &&
         state.Phase == kPhaseIssued && validFingerprint(leafFingerprint(state)) &&
         !state.CertificateFile.empty();
}

std::string renewalInfoFile(std::string_view id) { return "ari-" + std::string(id) + ".json"; }

// The instant to renew at according to the record, or nothing when the lifetime rule has to
// decide.
std::optional<base::Time> RenewalAt(const std::optional<RenewalInfo>& record, const State& state) {
  if (!record.has_value() || !record->HasWindow() || !state.Facts.has_value()) return std::nullopt;
  // Ties the record to one certificate: after a renewal the fingerprint changes and the old window
  // stops counting.
  if (record->Fingerprint != leafFingerprint(state)) return std::nullopt;
  base::Time at = record->SelectedAt;
  // Holds renewal back until an hour after NotBefore. With NotBefore at 00:00, a selected 00:20
  // becomes 01:00, which prevents renewing a certificate right after it was issued.
  const base::Time earliest = state.Facts->NotBefore.Add(base::kHour);
  if (at.Before(earliest)) at = earliest;
  // The instant must come more than a minute before expiry. With NotAfter at 12:00, 11:58 is kept
  // and 11:59 gives nothing.
  if (!at.Before(state.Facts->NotAfter.Add(-base::kMinute))) return std::nullopt;
  return at;
}

std::string RenewalBasis(const State& state, const std::optional<RenewalInfo>& record) {
  return RenewalAt(record, state).has_value() ? "ari" : "lifetime";
}

bool RenewalInfoUrgent(const State& state, const std::optional<RenewalInfo>& record,
                       base::Time now) {
  const std::optional<base::Time> at = RenewalAt(record, state);
  // The urgent mark has no effect before the renewal instant; it counts from that instant on, the
  // instant included.
  return at.has_value() && record->Urgent && !now.Before(*at);
}

bool RenewalInfoCheckDue(const std::optional<RenewalInfo>& record, base::Time now) {
  // A missing record is due at once, and so is one whose NextCheckAt equals now.
  return !record.has_value() || !now.Before(record->NextCheckAt);
}

// Works from the validity period and the generation alone, without the renewal-information record,
// and fails when the facts are absent.
base::Result<base::Time> lifetimeRenewal(const State& state) {
  if (!state.Facts.has_value()) return base::Fail("certificate facts unavailable");
  return schedule::Renewal(state.Generation, state.Facts->NotBefore, state.Facts->NotAfter);
}

// Seconds are dropped and not rounded, so 08:05:59 prints as 08:05.
std::string DescribeWindow(const RenewalInfo& record) {
  auto text = [](base::Time t) {
    const base::Time::Civil c = t.UTC();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", c.year, c.month, c.day, c.hour,
                       c.minute);
  };
  return fmt::format("{} to {}", text(record.WindowStart), text(record.WindowEnd));
}

// Draws from start up to but not including end.
base::Result<base::Time> uniformInstant(base::Time start, base::Time end) {
  const int64_t span = end.Sub(start).Nanoseconds();
  // Also keeps zero out of the modulo operations below.
  if (span <= 0) return base::Fail("empty window");
  // Rejection sampling keeps the draw uniform over [0, span).
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % static_cast<uint64_t>(span));
  for (;;) {
    std::array<uint8_t, 8> bytes{};
    if (base::Status s = platform::RandomBytes(bytes); !s) return base::Fail(s.error());
    uint64_t n = 0;
    // Byte order does not matter for random bytes.
    std::memcpy(&n, bytes.data(), bytes.size());
    if (n >= limit) continue;
    return start.Add(base::Duration(static_cast<int64_t>(n % static_cast<uint64_t>(span))));
  }
}

// A variable, so the draw can be replaced by a fixed choice. It is shared by the whole process and
// has no lock of its own.
std::function<base::Result<base::Time>(base::Time, base::Time)> pickRenewalInstant = uniformInstant;

// Limits the wait to between one minute and 24 hours: 30 seconds becomes a minute, two hours stay,
// three days become 24 hours. Zero or a negative value means no wait was given and yields six
// hours.
base::Duration renewalInfoRecheck(base::Duration retryAfter) {
  if (retryAfter <= base::Duration()) return base::kHour * 6;
  if (retryAfter < base::kMinute) return base::kMinute;
  if (retryAfter > base::kHour * 24) return base::kHour * 24;
  return retryAfter;
}

std::string boundedText(std::string_view text) {
  // Count code points by their lead bytes; the cut falls on a code point's start.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first code point beyond the limit, so text of exactly the limit is returned
    // whole. A two-byte character counts once.
    if (count == kMaxRenewalInfoText) return std::string(text.substr(0, i));
    count++;
  }
  return std::string(text);
}

// Returns the text unchanged or an empty string. The limit counts bytes here, unlike the code
// points in boundedText.
std::string explanationURL(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxRenewalInfoText) return {};
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character.
  if (raw.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return {};
  base::Result<config::URL> url = config::ParseURL(raw);
  if (!url) return {};
  if (url->scheme != "https" && url->scheme != "http") return {};
  if (url->Hostname().empty()) return {};
  return std::string(raw);
}

// Reduces an error to a short fixed text, so the original message does not appear in the result.
// The status is tried first, then the timeout and the origin mismatch.
std::string renewalInfoFailure(const base::Error& err) {
  if (const auto* p = err.As<acme::Problem>(); p != nullptr && p->status != 0) {
    return fmt::format("HTTP {}", p->status);
  }
  const std::string& text = err.message();
  // Reads a status in front of the separator: "503 :: busy" gives HTTP 503. "503x ::" fails
  // because the number must fill the whole prefix, and "200 ::" because it is not an error status;
  // both go on to the checks below.
  if (size_t at = text.find(" ::"); at != std::string::npos) {
    const std::string_view head = base::TrimSpace(std::string_view(text).substr(0, at));
    int status = 0;
    auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), status);
    if (ec == std::errc() && end == head.data() + head.size() && !head.empty() && status >= 400 &&
        status <= 599) {
      return fmt::format("HTTP {}", status);
    }
  }
  if (err.Is(base::kErrDeadlineExceeded) || text.find("Client.Timeout") != std::string::npos) {
    return "the certificate authority did not answer in time";
  }
  if (text.find("origin differs from configured directory") != std::string::npos) {
    return "the renewal information endpoint is on another origin than the directory";
  }
  return "the certificate authority could not be reached or returned an unexpected response";
}

}  // namespace corvane::acmeengine
