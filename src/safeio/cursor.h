// The cursor of a journal page: for every daily file still to be read, how far back reading has
// got. The service keeps no paging state; the client holds it as opaque text: the compact JSON of
// a logCursor followed by a line feed, compressed as a zlib stream (RFC 1950) at the default
// level, in unpadded URL-safe base64 (RFC 4648, section 5).
//
// A cursor comes back from a client, so it is outside input: decoding bounds its text and its
// inflated size, and refuses one made for another stream selection or resource, or naming
// anything but a journal file of the right stream. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"

namespace corvane::safeio {

// Longest cursor text made or accepted.
inline constexpr size_t kMaxLogCursorText = 65'536;
// Largest inflated cursor accepted.
inline constexpr size_t kMaxLogCursorJSON = 1'048'576;

struct logPosition {
  // A journal file name (logFile()).
  std::string name;
  // Length of the part of the file not yet paged: the next record to show is the last line of
  // the bytes before it; 0 when the file is done.
  int64_t offset = 0;

  static const base::json::Table<logPosition>& JsonTable();
};

struct logCursor {
  bool debug = false;                // whether the debug stream is merged in
  std::string resource;              // the resource filter; empty for none (key left out)
  std::vector<logPosition> normal;   // the normal stream's files, newest first
  std::vector<logPosition> verbose;  // the debug stream's files, newest first

  static const base::json::Table<logCursor>& JsonTable();
};

// The cursor text of `state`; "log history cursor exceeds request limit" when it would be longer
// than kMaxLogCursorText.
base::Result<std::string> encodeLogCursor(const logCursor& state);

// The state a cursor text holds, when it was made for a page of `debug` and `resource` and its
// positions are sound. Refusals: "invalid log history cursor" (not a cursor of ours, too long,
// inflating past kMaxLogCursorJSON, another stream selection or resource), "invalid debug history
// cursor" (debug positions while debug is off), "invalid log history position" (a name that is
// not a journal file of its list's stream, a negative offset).
base::Result<logCursor> decodeLogCursor(std::string_view text, bool debug,
                                        std::string_view resource);

// The positions of `state` must name journal files of their own stream with offsets of 0 or more,
// and debug positions only when `debug`; the last two refusals of decodeLogCursor.
base::Status validateLogCursor(const logCursor& state, bool debug);

}  // namespace corvane::safeio
