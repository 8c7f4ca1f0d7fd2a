#include "schedule/window.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "base/int128.h"

namespace corvane::schedule {
namespace {

// The first eight bytes of SHA-256(identity), big-endian.
uint64_t IdentityHash(std::string_view identity) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  uint64_t n = 0;
  for (int i = 0; i < 8; i++) n = (n << 8) | digest[i];
  return n;
}

constexpr base::Duration kMaxRetryDelay{std::chrono::hours(12)};
constexpr int64_t kMaxRetryDoublings = 10;

}  // namespace

base::Result<base::Time> Window(std::string_view identity, base::Time start, base::Time end) {
  if (!end.After(start)) return base::Fail(kErrInvalidRenewalWindow);
  // Sub saturates, so the span is positive and at most INT64_MAX nanoseconds.
  const uint64_t span = static_cast<uint64_t>(end.Sub(start).Nanoseconds());
  const uint64_t offset = IdentityHash(identity) % span;
  return start.Add(base::Duration(static_cast<int64_t>(offset)));
}

base::Result<base::Time> Renewal(std::string_view identity, base::Time not_before,
                                 base::Time not_after) {
  const int64_t life = not_after.Sub(not_before).Nanoseconds();
  if (life <= 0) return base::Fail(kErrInvalidCertificateLifetime);
  // 2 * life overflows 64 bits for lifetimes over ~146 years (and for the saturated difference
  // of instants further apart), so the two-thirds point is formed in 128 bits.
  const int64_t two_thirds = static_cast<int64_t>(base::int128{life} * 2 / 3);
  return Window(identity, not_before.Add(base::Duration(life / 2)),
                not_before.Add(base::Duration(two_thirds)));
}

base::Time Retry(std::string_view identity, int64_t attempt, base::Time now,
                 base::Duration retry_after) {
  const int64_t a = std::clamp<int64_t>(attempt, 0, kMaxRetryDoublings);
  const base::Duration delay = std::min(base::kMinute * (int64_t{1} << a), kMaxRetryDelay);
  std::string seed(identity);
  seed += now.Format();
  const base::Time from = now.Add(base::Duration(delay.Nanoseconds() / 2));
  // The span is empty only when `now` sits at the very end of the representable range, where
  // additions saturate; the span's start is then the only instant there is.
  const base::Time jittered = Window(seed, from, now.Add(delay)).value_or(from);
  const base::Time after = now.Add(retry_after);
  return after.After(jittered) ? after : jittered;
}

}  // namespace corvane::schedule
