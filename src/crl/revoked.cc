/*
 * Walks a CRL's revoked list twice. Revoked reads every entry once, keeps the place of each usable
 * serial in the DER, then sorts and deduplicates them; Next walks the list again in CRL order and
 * looks each serial up by binary search. The passes meet in taken_ and pending_, which tell
 * whether a serial was handed out and how many are still to come.
 */
#include "crl/revoked.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crl/errors.h"
#include "crl/walk.h"

namespace corvane::crl {
namespace {

bool Less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::span<const uint8_t> RevokedEntries::Bytes(Serial s) const {
  return crl::Bytes(der_).subspan(s.offset, s.length);
}

std::optional<size_t> RevokedEntries::Find(std::span<const uint8_t> element) const {
  auto it =
      std::lower_bound(serials_.begin(), serials_.end(), element,
                       [&](Serial s, std::span<const uint8_t> e) { return Less(Bytes(s), e); });
  // lower_bound yields the first element not less than the one sought, so a second comparison is
  // needed to tell a match from a mere neighbour.
  if (it == serials_.end() || Less(element, Bytes(*it))) return std::nullopt;
  return static_cast<size_t>(it - serials_.begin());
}

base::Result<RevokedEntries> Revoked(DER der) {
  const std::span<const uint8_t> all = Bytes(der);
  // Offsets are kept in 32 bits; CRLs are capped far below that.
  if (all.size() > std::numeric_limits<uint32_t>::max()) return base::Fail(ErrNotCRL);
  auto list = internal::WalkCertificateList(all);
  if (!list) return base::Fail(list.error());
  RevokedEntries cursor;
  cursor.der_ = std::move(der);
  cursor.rest_ = list->revoked;
  std::span<const uint8_t> in = list->revoked;
  while (!in.empty()) {
    auto entry = internal::ReadEntry(in);
    if (!entry) return base::Fail(entry.error());
    // The entry has been read by now, so a malformed one fails even if its serial is overlong.
    // Next skips these entries because Find doesn't know them.
    if (internal::SerialTextLength(entry->serial) > kMaxSerialText) continue;
    cursor.serials_.push_back({static_cast<uint32_t>(entry->serial.data() - all.data()),
                               static_cast<uint32_t>(entry->serial.size())});
  }
  auto less = [&](RevokedEntries::Serial a, RevokedEntries::Serial b) {
    return Less(cursor.Bytes(a), cursor.Bytes(b));
  };
  std::sort(cursor.serials_.begin(), cursor.serials_.end(), less);
  // unique only drops neighbours, hence the sort before it. Equal serials have equal bytes, so it
  // doesn't matter which place is kept; Next decides which entry is handed out.
  auto last = std::unique(cursor.serials_.begin(), cursor.serials_.end(),
                          [&](auto a, auto b) { return !less(a, b) && !less(b, a); });
  cursor.serials_.erase(last, cursor.serials_.end());
  cursor.serials_.shrink_to_fit();
  cursor.taken_.assign(cursor.serials_.size(), false);
  cursor.pending_ = cursor.serials_.size();
  return cursor;
}

base::Result<RevokedChunk> RevokedEntries::Next(size_t max_entries, size_t max_bytes) {
  // A chunk holds at least one entry unless the cursor is done.
  max_entries = std::max<size_t>(1, max_entries);
  RevokedChunk chunk;
  size_t cost = 0;
  // Stopping at pending_ zero lets done be set at once, even when only repeats or overlong serials
  // remain in rest_.
  while (pending_ > 0 && chunk.entries.size() < max_entries && !rest_.empty()) {
    // Reading goes through a copy, and rest_ moves on only once the entry is skipped or accepted.
    std::span<const uint8_t> in = rest_;
    auto entry = internal::ReadEntry(in);
    if (!entry) return base::Fail(entry.error());
    std::optional<size_t> index = Find(entry->serial);
    if (!index || taken_[*index]) {
      // A repeated serial number, or one too long to hand out.
      rest_ = in;
      continue;
    }
    RevokedEntry out;
    out.serial = internal::SerialText(entry->serial);
    out.revoked_at = entry->revoked_at;
    if (!entry->reason.empty()) out.reason = std::string(entry->reason);
    out.invalidity_date = entry->invalidity_date;
    // One more byte for the comma between entries.
    const size_t entry_cost = out.EncodedLen() + 1;
    // Breaking before rest_ moves leaves this entry to open the next chunk. The first entry is
    // exempt, or one larger than max_bytes would stall the cursor forever.
    if (!chunk.entries.empty() && cost + entry_cost > max_bytes) break;
    rest_ = in;
    taken_[*index] = true;
    pending_--;
    cost += entry_cost;
    chunk.entries.push_back(std::move(out));
  }
  if (pending_ > 0 && rest_.empty()) {
    return base::Fail("CRL revoked entries changed while being read");
  }
  chunk.done = pending_ == 0;
  return chunk;
}

}  // namespace corvane::crl
