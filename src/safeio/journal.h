// The activity journal: the service's structured log kept in the "logs" bucket of the data
// directory. Every record the service's JSON log handler emits (after redaction) is appended, as
// the handler wrote it, to a daily file "activity-<stream>-<YYYY-MM-DD>.jsonl" named by the UTC
// date of the write, in one of two streams: "debug" for records of level exactly "DEBUG", "normal"
// for every other record. The journal prunes expired days, wakes clients waiting for news and
// reads the newest records back (Recent), or one page of history at a time (PageForResource, in
// journal_pages.h).
//
// Ownership and threading: the service builds one journal over the logs store (Store::Logs())
// once the bucket layout is fixed; the store must outlive it. Every method is safe from any
// thread. The journal holds no file open between calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "platform/file.h"
#include "safeio/store.h"

namespace corvane::safeio {

// Longest record Write accepts, its line feed included.
inline constexpr size_t kMaxLogRecord = 65'536;
// Bytes Recent reads from the end of each daily file.
inline constexpr int64_t kRecentTailBytes = 2'097'152;
// Longest line Recent reads, its line feed not counted; a longer line ends the file's reading.
inline constexpr size_t kMaxRecentLine = 65'535;
// Entries Recent returns when asked for fewer than 1 or more than kMaxRecentEntries.
inline constexpr int64_t kDefaultRecentEntries = 500;
inline constexpr int64_t kMaxRecentEntries = 1000;
// Entry text of one Recent answer: the sum of each entry's time, message and details, plus 128.
inline constexpr size_t kMaxRecentBytes = 1'048'576;
// Bytes all daily files together may hold: past it the oldest files go first, whatever their
// retention, so that no flood of records fills the disk.
inline constexpr int64_t kJournalByteBudget = int64_t{512} << 20;
// Retention when none was set (0).
inline constexpr int64_t kDefaultNormalLogDays = 120;
inline constexpr int64_t kDefaultDebugLogDays = 30;

// One record as shown to clients.
struct LogEntry {
  std::string time;     // the record's "time"
  std::string level;    // the record's "level"
  std::string message;  // the record's "msg"
  // Compact JSON object of the record's other members, keys in ascending byte order; members
  // whose value is null, "" or "<nil>" are left out; "{}" when none remain.
  std::string details;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
  static const base::json::Table<LogEntry>& JsonTable();
};

struct LogPage;  // journal_pages.h
class reverseLogs;

class Journal {
 public:
  // `logs` is the store of the journal's files (Store::Logs()); `clock` dates them. Both must
  // outlive the journal. Retention starts at the defaults, and the first write prunes. The daily
  // files together hold at most `byte_budget` bytes (tests give a small one).
  explicit Journal(Store& logs, base::Clock& clock = base::SystemClock(),
                   int64_t byte_budget = kJournalByteBudget);

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Keeps normal files `normal_days` and debug files `debug_days` whole UTC days after their
  // date (0 means the default); the next write prunes with these.
  void Retention(int64_t normal_days, int64_t debug_days);

  // Appends one encoded record (a JSON object and its line feed, as the JSON log handler writes
  // it) to today's file of its stream; the bytes written. "log record limit" past kMaxLogRecord,
  // "invalid log record" for anything but a JSON object (or null) with a text "level" followed by
  // its one line feed; errors of checking, opening or writing the day file are returned, the
  // file is cut back to its size before the append, and the revision does not move. The
  // first write of each UTC day, and the first after Retention, prunes expired files first.
  // A record that would take the files past the byte budget first removes the oldest files
  // (older dates first, on one date the debug stream first), never the file it goes to, and a
  // debug record never today's normal file; when that cannot make room it is refused with "log
  // byte budget exhausted".
  base::Result<size_t> Write(std::string_view record);

  // The count of successful writes since start, as soon as it differs from `since`; when `ctx`
  // ends first, the count then (equal to `since` unless a write raced the end). Any number of
  // callers may wait; every one is released by the next write.
  uint64_t WaitChange(const base::Context& ctx, uint64_t since);

  // The newest records, newest first: at most `limit` (outside 1..1000 means 500), and only
  // while their text stays within kMaxRecentBytes; debug records only when `debug`. Reads at
  // most kRecentTailBytes from the end of each daily file, newest files first, and stops once a
  // stream has enough. Lines that are not JSON objects or lack time or message are skipped.
  // Fails only when listing the store or reading a file fails (a vanished file is skipped).
  base::Result<std::vector<LogEntry>> Recent(bool debug, int64_t limit);

  // Files the last prune failed to remove (a failed listing counts as one).
  int64_t PruneFailures();

  // One page of history, newest first; defined in journal_pages.cc (include journal_pages.h).
  base::Result<LogPage> PageForResource(const base::Context& ctx, bool debug,
                                        std::string_view cursor, std::string_view resource);

 private:
  friend class reverseLogs;

  // A one-shot wake-up: fired once, then replaced by a fresh one for later waiters.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };

  // Appends `record` to the open day file, first ending a line a killed writer left open; after
  // a failed write the file is cut back to its size before the call.
  base::Status append(platform::File& file, std::string_view record);
  // Removes the expired daily files as of `now`; the number of removals that failed. `held` is
  // the caller's hold of mu_; the store's lock is not held (the store's own operations take it).
  int64_t prune(const std::lock_guard<std::mutex>& held, base::Time now);
  // Makes room for `needed` more bytes in the file `target` by removing the oldest other files,
  // as Write describes; whether the budget then holds them. Recounts the files' sizes.
  bool makeRoom(const std::lock_guard<std::mutex>& held, std::string_view target, int64_t needed);
  // The sizes of the daily files, by name; a file that vanished meanwhile or cannot be opened is
  // left out. Fails only when the listing fails.
  base::Result<std::vector<std::pair<std::string, int64_t>>> fileSizes();
  // The last whole lines of the file `name`, at most `max` bytes of it; a missing file gives an
  // error matching kErrNotExist. Takes the store's lock for the read.
  base::Result<std::string> tail(std::string_view name, int64_t max);

  Store& store_;
  base::Clock& clock_;
  const int64_t byte_budget_;
  // Guards the fields below. Lock order: mu_, then the logs store's lock; never the reverse.
  std::mutex mu_;
  int64_t normal_days_ = 0;
  int64_t debug_days_ = 0;
  // UTC date (YYYY-MM-DD) of the last prune; empty makes the next write prune.
  std::string pruned_;
  int64_t prune_failures_ = 0;
  // Bytes the daily files hold, as last counted and added to since; unknown until the first
  // write counts them.
  std::optional<int64_t> bytes_;
  // Successful writes since start.
  uint64_t revision_ = 0;
  // Fired and replaced on every successful write; made on first need.
  std::shared_ptr<Signal> changed_;
};

// One stored journal line as an entry, when it is a JSON object with a non-empty text "time" and
// "msg" (missing or non-text members read as empty); nothing otherwise.
std::optional<LogEntry> parseHistoryEntry(std::string_view line);

}  // namespace corvane::safeio
