/*
 * Turns refused platform answers into typed errors, and those errors back into decisions. A status
 * struct travels as the payload of a base::Error, and the predicates find it again with As, so
 * they judge the payload and never the message text. RetryAfter reads a header value into a
 * bounded wait, trying a number first and a date second. errorDetail reads a JSON body into one
 * short line of text. Unusable input gives a zero wait or an empty string, not an error.
 */
#include "cloud/errors.h"

#include <fmt/format.h>

#include <optional>

#include "base/format.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cloud/decimal.h"
#include "cloud/http_date.h"

namespace corvane::cloud {

const base::Error ErrRequestLimitExceeded = base::Error::Sentinel("request limit exceeded");

namespace {

constexpr base::Duration kMaxRetryAfter = std::chrono::hours(24);
constexpr size_t kMaxDetailCharacters = 512;

// An error without an HTTPError payload matches no status, so false also covers failures that
// never had an answer status.
bool StatusIn(const base::Error& err, std::initializer_list<int> statuses) {
  const HTTPError* h = err.As<HTTPError>();
  if (h == nullptr) return false;
  for (int s : statuses) {
    if (h->Status == s) return true;
  }
  return false;
}

struct ErrorBody {
  std::optional<std::string> detail;

  static const base::json::Table<ErrorBody>& JsonTable() {
    static const base::json::Table<ErrorBody> table{
        base::json::Field("detail", &ErrorBody::detail)};
    return table;
  }
};

// The seconds of a Retry-After written as a number (an optional "+" and decimal digits), at most
// one day; nothing for other text. A number of any length counts: one too large for 64 bits
// still asks for more than a day, never for nothing.
std::optional<int64_t> DelaySeconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !base::AllDigits(text)) return std::nullopt;
  // Leading zeros go before the digits are counted: "000030" has two digits that matter, not six.
  // Text of zeros alone has no such digit and is 0.
  const size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  text.remove_prefix(first);
  constexpr int64_t kMax = kMaxRetryAfter.Seconds();
  // More digits than a day's seconds have: beyond a day, whatever they are.
  if (text.size() > 5) return kMax;
  // Five digits can still be more than a day: "99999" is cut to 86400, "86399" stays.
  const std::optional<int64_t> seconds = ParseDecimal(text);
  return seconds ? std::min(*seconds, kMax) : kMax;
}

}  // namespace

std::string HTTPError::Error() const { return fmt::format("Corvane HTTP {}", Status); }

bool HTTPError::Temporary() const { return Status == 408 || Status == 429 || Status >= 500; }

base::Error MakeHTTPError(HTTPError e) {
  // The text is rendered first, so it never depends on a value that was already moved from.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

std::string ACMEAccountsUnavailable::Error() const {
  if (Status == 404) return "this Corvane platform does not offer organization ACME accounts";
  return "organization ACME accounts are not available to this agent";
}

base::Error MakeACMEAccountsUnavailable(ACMEAccountsUnavailable e) {
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), e);
}

bool RecheckUnsupported(const base::Error& err) { return StatusIn(err, {404, 405, 501}); }
bool HeartbeatUnsupported(const base::Error& err) { return StatusIn(err, {404, 405, 501}); }
bool AssignmentsUnsupported(const base::Error& err) { return StatusIn(err, {404, 405, 501}); }
bool ReportRejected(const base::Error& err) { return StatusIn(err, {404, 409, 422}); }
bool RenewalRequestStatusTerminal(const base::Error& err) { return StatusIn(err, {404, 409}); }
bool UpdateRequestStatusTerminal(const base::Error& err) { return StatusIn(err, {404, 409}); }

bool ACMEAccountsUnsupported(const base::Error& err) {
  return err.As<ACMEAccountsUnavailable>() != nullptr;
}

base::Duration RetryAfter(std::string_view text, base::Time now) {
  // A count of 0 falls through to the date reader, which refuses bare digits, so it ends as no
  // wait.
  if (std::optional<int64_t> seconds = DelaySeconds(text); seconds && *seconds > 0) {
    return base::kSecond * *seconds;
  }
  if (std::optional<base::Time> at = ParseHTTPDate(text); at && at->After(now)) {
    return std::min(at->Sub(now), kMaxRetryAfter);
  }
  return base::Duration();
}

std::string errorDetail(std::string_view body) {
  ErrorBody parsed;
  if (!base::json::DecodeLenient(body, parsed) || !parsed.detail) return {};
  // The decoded text is valid UTF-8: the reader replaced every invalid byte.
  std::string spaced = std::move(*parsed.detail);
  // Going byte by byte cannot damage a longer character, since its UTF-8 bytes are all 0x80 or
  // above.
  for (char& c : spaced) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  std::string_view trimmed = base::TrimSpace(spaced);
  size_t characters = 0;
  size_t end = 0;
  // Counts characters, not bytes: 600 two-byte letters are cut to 512 of them, 1024 bytes, and the
  // cut falls between two characters.
  while (end < trimmed.size() && characters < kMaxDetailCharacters) {
    size_t size = 0;
    base::DecodeRune(trimmed.substr(end), size);
    end += size;
    characters++;
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace corvane::cloud
