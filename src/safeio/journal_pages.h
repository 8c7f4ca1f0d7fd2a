// Paging through the activity journal, newest first, optionally only the records about one
// resource. The position reached travels to the client as an opaque cursor (cursor.h), so the
// journal keeps no paging state. Reading runs backwards through the daily files in chunks of
// kLogHistoryChunk bytes and stops once kLogPageBudget bytes of history were passed over, so a
// page costs a few megabytes of reading however long the history is.
//
// A first page fixes the set of files and their sizes at that moment: records written later
// appear only in a new chain of pages. A file pruned meanwhile is skipped; a file that became
// shorter than its recorded position fails the page with "log history changed; refresh to
// reload".
//
// Threading: each call works on its own state. Only the logs store's lock is taken, briefly,
// around each check and open (and each size read of a first page); the journal's own lock never,
// so paging holds up Write for at most one open. Reads need no lock: appends only add bytes past
// the recorded offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "safeio/cursor.h"
#include "safeio/journal.h"

namespace corvane::safeio {

// Entries per page.
inline constexpr size_t kLogPageEntries = 500;
// History passed over per page, shown or not, line feeds included.
inline constexpr int64_t kLogPageBudget = 4'194'304;
// JSON text of the entries of one page.
inline constexpr size_t kLogPageBytes = 1'048'576;
// Bytes read from a file at a time; a record must fit in one chunk.
inline constexpr int64_t kLogHistoryChunk = 131'072;

struct LogPage {
  std::vector<LogEntry> entries;  // newest first; written as [] when empty
  // Sending this cursor again gives the same page while the files it names remain.
  std::string cursor;
  // The cursor of the next older page; empty (key left out) when the history is exhausted.
  std::string next_cursor;

  static const base::json::Table<LogPage>& JsonTable();
};

// True when the entry's details hold "resource", "certificate" or "renewal_id" as a string
// exactly equal to `resource`.
bool historyResource(const LogEntry& entry, std::string_view resource);

// Reads one stream backwards over a list of positions of a cursor state, newest file first,
// consuming and updating the positions in place. Used by one call on one thread; `files` and the
// journal must outlive it.
class reverseLogs {
 public:
  struct Peeked {
    LogEntry entry;
    int64_t position = 0;  // file offset of the entry's line
  };

  reverseLogs(std::vector<logPosition>& files, Journal& j) : files_(files), j_(j) {}

  // The newest usable record not yet consumed, without consuming it; nothing when the stream is
  // exhausted or `budget` is used up. Unusable lines on the way are passed over for good and
  // charged to `budget`. Fails with the context's error, a platform error, "log history changed;
  // refresh to reload" (a file shorter than its position) or "log record exceeds history read
  // limit" (a line that does not fit in one chunk).
  base::Result<std::optional<Peeked>> peek(const base::Context& ctx, int64_t& budget);

  // Consumes the record peek returned last (its `position`), charging its bytes to `budget`.
  void consume(int64_t position, int64_t& budget);

 private:
  // Caches the chunk of the head's file that ends at the head's offset; false when the file is
  // gone.
  base::Result<bool> load(const logPosition& head);

  std::vector<logPosition>& files_;
  Journal& j_;
  std::string chunk_;  // the cached bytes of name_ from base_ on
  int64_t base_ = 0;
  std::string name_;  // empty: nothing cached
};

}  // namespace corvane::safeio
