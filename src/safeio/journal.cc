#include "safeio/journal.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <utility>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "safeio/patterns.h"

namespace corvane::safeio {
namespace {

namespace json = base::json;

constexpr int64_t kSecondsPerDay = 86'400;
// Retentions beyond this many days keep every file anyway; the bound keeps date sums in range.
constexpr int64_t kMaxRetentionDays = 1'000'000'000;

// The only member Write needs of a record.
struct RecordLevel {
  std::string level;

  static const json::Table<RecordLevel>& JsonTable() {
    static const json::Table<RecordLevel> table{json::Field("level", &RecordLevel::level)};
    return table;
  }
};

std::string UTCDate(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// Days since 1970-01-01 of a "YYYY-MM-DD" date, or nothing for a date that is no calendar day
// (month 13, February 30).
std::optional<int64_t> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](size_t from, size_t length) {
    int64_t n = 0;
    for (size_t i = from; i < from + length; ++i) {
      if (!base::IsDigit(text[i])) return int64_t{-1};
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  const int64_t year = number(0, 4);
  const int64_t month = number(5, 2);
  const int64_t day = number(8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const int64_t first = base::DaysFromCivil(year, static_cast<unsigned>(month), 1);
  const int64_t next = month == 12 ? base::DaysFromCivil(year + 1, 1, 1)
                                   : base::DaysFromCivil(year, static_cast<unsigned>(month + 1), 1);
  if (day > next - first) return std::nullopt;
  return first + day - 1;
}

// Appends the usable records among the lines of `data` to `entries`; how many were appended. A
// line longer than kMaxRecentLine ends the reading, as a bounded line reader would.
int64_t AppendEntries(std::string_view data, std::vector<LogEntry>& entries) {
  int64_t added = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(pos, end - pos);
    if (line.size() > kMaxRecentLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parseHistoryEntry(line)) {
      entries.push_back(std::move(*entry));
      ++added;
    }
    pos = end + 1;
  }
  return added;
}

}  // namespace

const base::json::Table<LogEntry>& LogEntry::JsonTable() {
  static const json::Table<LogEntry> table{
      json::Field("time", &LogEntry::time),
      json::Field("level", &LogEntry::level),
      json::Field("message", &LogEntry::message),
      json::Field("details", &LogEntry::details),
  };
  return table;
}

std::optional<LogEntry> parseHistoryEntry(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* v = parsed->Find(key);
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  LogEntry entry{.time = text("time"), .level = text("level"), .message = text("msg")};
  if (entry.time.empty() || entry.message.empty()) return std::nullopt;

  // A repeated key counts once, with its last value, as a map-based reader would see it.
  std::map<std::string_view, const json::Value*> rest;
  for (const json::Member& m : parsed->object().members()) {
    if (m.key == "time" || m.key == "level" || m.key == "msg") continue;
    rest[m.key] = &m.value;
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : rest) {
    if (value->is_null()) continue;
    if (value->is_string() && (value->text().empty() || value->text() == "<nil>")) continue;
    w.Key(key);
    w.WriteValue(*value);
  }
  w.EndObject();
  entry.details = w.Take();
  return entry;
}

Journal::Journal(Store& logs, base::Clock& clock, int64_t byte_budget)
    : store_(logs), clock_(clock), byte_budget_(byte_budget) {}

void Journal::Retention(int64_t normal_days, int64_t debug_days) {
  std::lock_guard lock(mu_);
  normal_days_ = normal_days;
  debug_days_ = debug_days;
  pruned_.clear();
}

int64_t Journal::PruneFailures() {
  std::lock_guard lock(mu_);
  return prune_failures_;
}

base::Result<size_t> Journal::Write(std::string_view record) {
  if (record.size() > kMaxLogRecord) return base::Fail("log record limit");
  // One record is one line: a line feed inside it would split it, and a missing one would glue
  // the next record to it, and the reader would skip both.
  RecordLevel head;
  if (!record.ends_with('\n') || record.find('\n') != record.size() - 1 ||
      !json::DecodeLenient(record, head)) {
    return base::Fail("invalid log record");
  }

  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  const std::string date = UTCDate(now);
  if (date != pruned_) {
    prune_failures_ = prune(lock, now);
    pruned_ = date;
    bytes_.reset();  // recounted below, without the files the prune removed
  }
  const std::string name =
      fmt::format("activity-{}-{}.jsonl", head.level == "DEBUG" ? "debug" : "normal", date);
  // One more byte than the record when a killed writer left a line open.
  const int64_t needed = static_cast<int64_t>(record.size()) + 1;
  if (!bytes_) {
    // A listing that fails leaves the count unknown, and this write unbounded: like a failed
    // prune, it never stops the record.
    if (auto sizes = fileSizes()) {
      bytes_ = 0;
      for (const auto& [file_name, size] : *sizes) *bytes_ += size;
    }
  }
  if (bytes_ && *bytes_ + needed > byte_budget_ && !makeRoom(lock, name, needed)) {
    return base::Fail("log byte budget exhausted");
  }

  Store::Held held = store_.Hold();
  auto file = store_.openPersistent(held, name, {.read = true, .write = true, .append = true});
  if (!file) return base::Fail(file.error());
  auto written = append(*file, record);
  (void)file->Close();  // the data is in the file; a close failure changes nothing for readers
  if (!written) return base::Fail(written.error());
  // At most one byte more than the file grew: recounted before any removal.
  if (bytes_) *bytes_ += needed;

  ++revision_;
  if (changed_) {
    {
      std::lock_guard signal_lock(changed_->mu);
      changed_->fired = true;
    }
    changed_->cv.notify_all();
    changed_ = std::make_shared<Signal>();
  }
  return record.size();
}

base::Status Journal::append(platform::File& file, std::string_view record) {
  auto facts = file.Stat();
  if (!facts) return base::Fail(facts.error());
  const int64_t size = facts->size;
  // A writer killed inside an append leaves a line without its line feed; ending it keeps this
  // record on a line of its own (the fragment is then skipped as the bad line it is).
  bool ended = true;
  if (size > 0) {
    char last = '\n';
    auto read = file.ReadAt(size - 1, std::span(&last, 1));
    if (!read) return base::Fail(read.error());
    ended = last == '\n';
  }
  auto written = ended ? file.Write(record) : file.Write("\n" + std::string(record));
  if (written) return base::Ok();
  // Take back whatever part of the append reached the file, so the next record starts a line.
  (void)file.Truncate(size);
  return base::Fail(written.error());
}

int64_t Journal::prune(const std::lock_guard<std::mutex>& /*held*/, base::Time now) {
  auto names = store_.Names();
  if (!names) return 1;
  int64_t failures = 0;
  for (const std::string& name : *names) {
    std::string stream;
    std::string date;
    if (!RE2::FullMatch(name, logFile(), &stream, &date)) continue;
    int64_t days = stream == "debug" ? debug_days_ : normal_days_;
    if (days == 0) days = stream == "debug" ? kDefaultDebugLogDays : kDefaultNormalLogDays;
    days = std::clamp(days, -kMaxRetentionDays, kMaxRetentionDays);
    // A date that is no calendar day counts as the earliest date there is, so it always expires.
    const int64_t day = ParseDate(date).value_or(base::DaysFromCivil(1, 1, 1));
    const base::Time expires = base::Time::Unix((day + days + 1) * kSecondsPerDay);
    if (!expires.Before(now)) continue;
    if (!store_.Remove(name)) ++failures;
  }
  return failures;
}

base::Result<std::vector<std::pair<std::string, int64_t>>> Journal::fileSizes() {
  auto names = store_.Names();
  if (!names) return base::Fail(names.error());
  std::vector<std::pair<std::string, int64_t>> sizes;
  Store::Held held = store_.Hold();
  for (std::string& name : *names) {
    if (!FullMatch(logFile(), name)) continue;
    // A file the store refuses to open (a linked one) cannot be removed either: it is not
    // counted, like one that vanished.
    auto file = store_.openExisting(held, name);
    if (!file) continue;
    auto facts = file->Stat();
    (void)file->Close();
    if (facts) sizes.emplace_back(std::move(name), facts->size);
  }
  return sizes;
}

bool Journal::makeRoom(const std::lock_guard<std::mutex>& /*held*/, std::string_view target,
                       int64_t needed) {
  auto sizes = fileSizes();
  if (!sizes) {
    bytes_.reset();
    return false;
  }
  int64_t total = 0;
  for (const auto& [name, size] : *sizes) total += size;
  bytes_ = total;
  // "activity-<stream>-<date>.jsonl": oldest date first, and on one date debug before normal.
  auto key = [](const std::string& name) {
    std::string stream;
    std::string date;
    RE2::FullMatch(name, logFile(), &stream, &date);
    return std::make_pair(date, stream == "debug" ? 0 : 1);
  };
  std::sort(sizes->begin(), sizes->end(),
            [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
  const auto [target_date, target_stream] = key(std::string(target));
  for (const auto& [name, size] : *sizes) {
    if (total + needed <= byte_budget_) break;
    if (name == target) continue;
    const auto [date, stream] = key(name);
    // Debug records never displace the normal records of their own day or later.
    if (target_stream == 0 && stream == 1 && date >= target_date) continue;
    if (!store_.Remove(name)) continue;
    total -= size;
  }
  bytes_ = total;
  return total + needed <= byte_budget_;
}

uint64_t Journal::WaitChange(const base::Context& ctx, uint64_t since) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mu_);
    if (!changed_) changed_ = std::make_shared<Signal>();
    if (revision_ != since) return revision_;
    signal = changed_;
  }
  {
    // Cancellation wakes every waiter of the signal; those whose own context is still live wait
    // on. The callback takes the signal's lock, so a wake cannot fall between a waiter's test and
    // its wait.
    base::CancelRegistration wake = ctx.OnCancel([signal] {
      { std::lock_guard signal_lock(signal->mu); }
      signal->cv.notify_all();
    });
    std::unique_lock signal_lock(signal->mu);
    signal->cv.wait(signal_lock, [&] { return signal->fired || ctx.Done(); });
  }
  std::lock_guard lock(mu_);
  return revision_;
}

base::Result<std::string> Journal::tail(std::string_view name, int64_t max) {
  Store::Held held = store_.Hold();
  auto file = store_.openExisting(held, name);
  if (!file) return base::Fail(file.error());
  auto facts = file->Stat();
  if (!facts) {
    (void)file->Close();
    return base::Fail(facts.error());
  }
  const int64_t start = std::max<int64_t>(0, facts->size - max);
  std::string data(static_cast<size_t>(std::min(facts->size, max)), '\0');
  auto n = file->ReadAt(start, std::span<char>(data));
  (void)file->Close();
  if (!n) return base::Fail(n.error());
  data.resize(*n);
  if (start > 0) {
    // The read began inside a line; only whole lines count.
    if (const size_t nl = data.find('\n'); nl != std::string::npos) data.erase(0, nl + 1);
  }
  return data;
}

base::Result<std::vector<LogEntry>> Journal::Recent(bool debug, int64_t limit) {
  auto names = store_.Names();
  if (!names) return base::Fail(names.error());
  // Descending byte order puts each stream's newest date first.
  std::sort(names->begin(), names->end(), std::greater<>());
  if (limit < 1 || limit > kMaxRecentEntries) limit = kDefaultRecentEntries;

  std::vector<LogEntry> entries;
  for (const std::string_view stream : {"normal", "debug"}) {
    if (stream == "debug" && !debug) break;
    const std::string prefix = fmt::format("activity-{}-", stream);
    int64_t count = 0;
    for (const std::string& name : *names) {
      if (!name.starts_with(prefix) || !FullMatch(logFile(), name)) continue;
      auto data = tail(name, kRecentTailBytes);
      if (!data) {
        if (data.error().Is(kErrNotExist)) continue;  // pruned meanwhile
        return base::Fail(data.error());
      }
      count += AppendEntries(*data, entries);
      if (count >= limit) break;
    }
  }

  // By instant, newest first: the handler drops a fraction's trailing zeros, so as text a
  // whole second ("...:05Z") would sort after a later fraction of it ("...:05.1Z"). A time that
  // does not parse counts as the oldest.
  std::vector<std::pair<base::Time, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    order.emplace_back(base::ParseTime(entries[i].time).value_or(base::Time()), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<LogEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& [time, i] : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  if (entries.size() > static_cast<size_t>(limit)) entries.resize(static_cast<size_t>(limit));
  size_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    total += entries[i].time.size() + entries[i].message.size() + entries[i].details.size() + 128;
    if (total > kMaxRecentBytes) {
      entries.resize(i);
      break;
    }
  }
  return entries;
}

}  // namespace corvane::safeio
