// The revoked entries of a CRL, handed out in chunks bounded by a count and by their estimated
// JSON size, each distinct serial number once, without ever holding all entries in memory.
//
// A cursor is made for one listing or one upload, drained with Next until done, and dropped. It
// shares ownership of the CRL's immutable DER, so it never copies it and the bytes cannot change
// under it. One thread uses a cursor at a time; separate cursors over the same DER are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "crl/parse.h"
#include "crl/report.h"

namespace corvane::crl {

// Longest serial number text handed out; entries with longer serials are never returned.
inline constexpr size_t kMaxSerialText = 128;

struct RevokedChunk {
  std::vector<RevokedEntry> entries;
  bool done = false;
};

class RevokedEntries {
 public:
  // The number of entries the cursor hands out in all: distinct serial numbers of at most
  // kMaxSerialText characters.
  int64_t Total() const { return static_cast<int64_t>(serials_.size()); }

  // The next chunk: at most `max_entries` entries whose EncodedLen plus one each stays within
  // `max_bytes` (a single larger entry still comes alone). `done` is set on the last chunk; a chunk
  // holds at least one entry unless the cursor is done. After a failure the cursor is not used
  // again.
  base::Result<RevokedChunk> Next(size_t max_entries, size_t max_bytes);

 private:
  friend base::Result<RevokedEntries> Revoked(DER der);

  // A serial INTEGER element inside the DER, by offset and length.
  struct Serial {
    uint32_t offset;
    uint32_t length;
  };
  std::span<const uint8_t> Bytes(Serial s) const;
  // The index of `element` among serials_, or nothing.
  std::optional<size_t> Find(std::span<const uint8_t> element) const;

  DER der_;
  std::span<const uint8_t> rest_;  // the entries not yet walked by Next
  std::vector<Serial> serials_;    // distinct serial elements, sorted by their bytes
  std::vector<bool> taken_;        // per serials_ entry: already handed out
  size_t pending_ = 0;
};

// Makes the cursor over the DER that Parse returned. Every entry is read once first, so a
// malformed entry anywhere gives ErrNotCRL before any chunk is handed out.
base::Result<RevokedEntries> Revoked(DER der);

}  // namespace corvane::crl
