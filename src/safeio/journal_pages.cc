/*
 * Serves log history in pages, newest first, by reading the daily files backwards. A cursor lists
 * files with byte offsets; each offset is the end of the part still unread and moves down to 0.
 * PageForResource builds that state from the store or decodes it, then merges a normal and a debug
 * reader: peek finds a reader's next entry and consume moves past it. What remains of the lists
 * afterwards becomes the next cursor.
 */
#include "safeio/journal_pages.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "safeio/patterns.h"

namespace corvane::safeio {
namespace {

namespace json = base::json;

base::Error HistoryChanged() { return base::Error("log history changed; refresh to reload"); }

// Removes only the leading finished files: offsets 0, 0, 40, 0 become 40, 0. A page can end just
// as a file reaches 0, before peek drops it, and that file alone must not produce another cursor.
void DropDone(std::vector<logPosition>& files) {
  const auto done =
      std::find_if(files.begin(), files.end(), [](const logPosition& p) { return p.offset != 0; });
  files.erase(files.begin(), done);
}

}  // namespace

const base::json::Table<LogPage>& LogPage::JsonTable() {
  static const json::Table<LogPage> table{
      json::Field("entries", &LogPage::entries),
      json::Field("cursor", &LogPage::cursor),
      json::Optional("next_cursor", &LogPage::next_cursor),
  };
  return table;
}

bool historyResource(const LogEntry& entry, std::string_view resource) {
  auto details = json::Parse(entry.details);
  if (!details || !details->is_object()) return false;
  for (const std::string_view key : {"resource", "certificate", "renewal_id"}) {
    const json::Value* v = details->Find(key);
    if (v != nullptr && v->is_string() && v->text() == resource) return true;
  }
  return false;
}

// Fills the cache with at most kLogHistoryChunk bytes ending at the head's offset; false means the
// file has vanished. The cache fields change only after a complete read.
base::Result<bool> reverseLogs::load(const logPosition& head) {
  Store& store = j_.store_;
  platform::File file;
  {
    // The store is held just for the open; the read below runs without it.
    Store::Held held = store.Hold();
    auto opened = store.openExisting(held, head.name);
    if (!opened) {
      if (opened.error().Is(kErrNotExist)) return false;
      return base::Fail(opened.error());
    }
    file = std::move(*opened);
  }
  const int64_t base = std::max<int64_t>(0, head.offset - kLogHistoryChunk);
  std::string chunk(static_cast<size_t>(head.offset - base), '\0');
  auto n = file.ReadAt(base, std::span<char>(chunk));
  (void)file.Close();
  if (!n) return base::Fail(n.error());
  // A short read means the file no longer reaches the recorded offset, so positions in it cannot
  // be relied on.
  if (*n < chunk.size()) return base::Fail(HistoryChanged());
  chunk_ = std::move(chunk);
  base_ = base;
  name_ = head.name;
  return true;
}

// Finds the next usable entry without moving past it; its position is where its line starts. An
// empty result means either no files left or budget spent, which the caller tells apart by the
// budget.
base::Result<std::optional<reverseLogs::Peeked>> reverseLogs::peek(const base::Context& ctx,
                                                                   int64_t& budget) {
  while (!files_.empty() && budget > 0) {
    if (auto live = ctx.Err(); !live) return base::Fail(live.error());
    logPosition& head = files_.front();
    if (head.offset == 0) {
      files_.erase(files_.begin());
      continue;
    }
    const int64_t cached_end = base_ + static_cast<int64_t>(chunk_.size());
    // The cached chunk serves only if it is from this file and the offset lies after its start and
    // no later than its end.
    if (name_.empty() || name_ != head.name || base_ >= head.offset || cached_end < head.offset) {
      auto loaded = load(head);
      if (!loaded) return base::Fail(loaded.error());
      if (!*loaded) {
        files_.erase(files_.begin());
        continue;
      }
    }

    const size_t end = static_cast<size_t>(head.offset - base_);
    // For "a\nbb\n" at offset 5 the line ends at 4, the previous line feed is at 1, and "bb"
    // starts at 2. An unfinished last line has no line feed to leave out.
    const size_t line_end = chunk_[end - 1] == '\n' ? end - 1 : end;
    const size_t nl = std::string_view(chunk_).substr(0, line_end).rfind('\n');
    if (nl == std::string_view::npos && base_ > 0) {
      // The line may begin before the chunk: reload a chunk that ends at this offset, unless
      // this one already does and the line still does not fit.
      if (line_end > static_cast<size_t>(kLogHistoryChunk - 2)) {
        return base::Fail("log record exceeds history read limit");
      }
      // Clearing the name forces a load. The new chunk either starts at 0 or is full up to the
      // offset, where a line that still does not fit fails above, so this cannot loop.
      name_.clear();
      chunk_.clear();
      continue;
    }
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const int64_t position = base_ + static_cast<int64_t>(start);
    auto entry = parseHistoryEntry(std::string_view(chunk_).substr(start, line_end - start));
    if (entry) return Peeked{.entry = std::move(*entry), .position = position};
    // Unusable lines are paid for here, line feed included, so a long run of them ends the page.
    budget -= head.offset - position;
    head.offset = position;
  }
  return std::nullopt;
}

// The position must come from this reader's latest peek, while the same file is still at the
// front.
void reverseLogs::consume(int64_t position, int64_t& budget) {
  logPosition& head = files_.front();
  budget -= head.offset - position;
  head.offset = position;
}

base::Result<LogPage> Journal::PageForResource(const base::Context& ctx, bool debug,
                                               std::string_view cursor, std::string_view resource) {
  logCursor state{.debug = debug, .resource = std::string(resource)};
  if (cursor.empty()) {
    auto names = store_.Names();
    if (!names) return base::Fail(names.error());
    std::sort(names->begin(), names->end(), std::greater<>());
    for (const std::string& name : *names) {
      if (auto live = ctx.Err(); !live) return base::Fail(live.error());
      std::string stream;
      if (!RE2::FullMatch(name, logFile(), &stream)) continue;
      if (stream == "debug" && !debug) continue;
      int64_t size = 0;
      {
        Store::Held held = store_.Hold();
        auto file = store_.openExisting(held, name);
        if (!file) {
          if (file.error().Is(kErrNotExist)) continue;  // pruned meanwhile
          return base::Fail(file.error());
        }
        auto facts = file->Stat();
        (void)file->Close();
        if (!facts) return base::Fail(facts.error());
        // The size now is the starting offset, so records appended later lie beyond it and stay
        // out of this walk.
        size = facts->size;
      }
      (stream == "debug" ? state.verbose : state.normal).push_back({name, size});
    }
  } else {
    auto decoded = decodeLogCursor(cursor, debug, resource);
    if (!decoded) return base::Fail(decoded.error());
    state = std::move(*decoded);
  }

  LogPage page;
  // Encoded before anything is read, so this cursor leads to the start of this page.
  auto current = encodeLogCursor(state);
  if (!current) return base::Fail(current.error());
  page.cursor = std::move(*current);

  reverseLogs normal(state.normal, *this);
  reverseLogs verbose(state.verbose, *this);
  int64_t budget = kLogPageBudget;
  size_t size = 0;
  while (page.entries.size() < kLogPageEntries && budget > 0) {
    auto n = normal.peek(ctx, budget);
    if (!n) return base::Fail(n.error());
    auto d = verbose.peek(ctx, budget);
    if (!d) return base::Fail(d.error());
    // A peek that ran out of budget may return nothing although its stream has more, so taking the
    // other stream's entry now could break the order.
    if (budget <= 0) break;
    if (!n->has_value() && !d->has_value()) break;
    // Newest first by time text; on equal times the normal record comes first.
    const bool take_debug =
        d->has_value() && (!n->has_value() || (*d)->entry.time > (*n)->entry.time);
    reverseLogs& reader = take_debug ? verbose : normal;
    reverseLogs::Peeked& next = take_debug ? **d : **n;
    if (!resource.empty() && !historyResource(next.entry, resource)) {
      // Records of other resources cost budget too, so a page may hold few or no entries and still
      // have a next cursor.
      reader.consume(next.position, budget);
      continue;
    }
    size += json::Marshal(next.entry).size();
    if (size > kLogPageBytes) break;  // it opens the next page
    reader.consume(next.position, budget);
    page.entries.push_back(std::move(next.entry));
  }

  DropDone(state.normal);
  DropDone(state.verbose);
  if (!state.normal.empty() || !state.verbose.empty()) {
    auto next = encodeLogCursor(state);
    if (!next) return base::Fail(next.error());
    page.next_cursor = std::move(*next);
  }
  return page;
}

}  // namespace corvane::safeio
