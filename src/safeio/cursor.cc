#include "safeio/cursor.h"

#include <zlib.h>

#include <optional>

#include "base/base64.h"
#include "base/json/reader.h"
#include "safeio/patterns.h"

namespace corvane::safeio {
namespace {

namespace json = base::json;

base::Error InvalidCursor() { return base::Error("invalid log history cursor"); }

// `data` as one complete zlib stream at the default level.
base::Result<std::string> Deflate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                           reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return base::Fail(base::Errorf("compress log history cursor: zlib error {}", rc));
  out.resize(size);
  return out;
}

// The content of the zlib stream `data`, or nothing when it is not exactly one whole, intact
// stream or inflates to more than `limit` bytes. Inflating stops one byte past the limit, so a
// small cursor cannot make the service expand an unbounded amount.
std::optional<std::string> Inflate(std::string_view data, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (out.size() > limit) break;
    // No progress with input left means a cut stream.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole || out.size() > limit) return std::nullopt;
  return out;
}

// True for a journal file name of `stream` ("normal" or "debug").
bool PositionOf(const logPosition& position, std::string_view stream) {
  if (position.offset < 0 || !FullMatch(logFile(), position.name)) return false;
  std::string prefix = "activity-";
  prefix.append(stream);
  prefix.push_back('-');
  return position.name.starts_with(prefix);
}

}  // namespace

const base::json::Table<logPosition>& logPosition::JsonTable() {
  static const json::Table<logPosition> table{
      json::Field("name", &logPosition::name),
      json::Field("offset", &logPosition::offset),
  };
  return table;
}

const base::json::Table<logCursor>& logCursor::JsonTable() {
  static const json::Table<logCursor> table{
      json::Field("debug", &logCursor::debug),
      json::Optional("resource", &logCursor::resource),
      json::Field("normal", &logCursor::normal),
      json::Field("verbose", &logCursor::verbose),
  };
  return table;
}

base::Result<std::string> encodeLogCursor(const logCursor& state) {
  std::string text = json::Marshal(state);
  text.push_back('\n');
  auto compressed = Deflate(text);
  if (!compressed) return base::Fail(compressed.error());
  std::string cursor = base::EncodeBase64(
      std::span(reinterpret_cast<const uint8_t*>(compressed->data()), compressed->size()),
      base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  if (cursor.size() > kMaxLogCursorText) {
    return base::Fail("log history cursor exceeds request limit");
  }
  return cursor;
}

base::Status validateLogCursor(const logCursor& state, bool debug) {
  if (!state.verbose.empty() && !debug) return base::Fail("invalid debug history cursor");
  for (const logPosition& p : state.normal) {
    if (!PositionOf(p, "normal")) return base::Fail("invalid log history position");
  }
  for (const logPosition& p : state.verbose) {
    if (!PositionOf(p, "debug")) return base::Fail("invalid log history position");
  }
  return base::Ok();
}

base::Result<logCursor> decodeLogCursor(std::string_view text, bool debug,
                                        std::string_view resource) {
  if (text.size() > kMaxLogCursorText) return base::Fail(InvalidCursor());
  auto compressed =
      base::DecodeBase64(text, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  if (!compressed) return base::Fail(InvalidCursor());
  auto inflated = Inflate(compressed->view(), kMaxLogCursorJSON);
  if (!inflated) return base::Fail(InvalidCursor());
  // Decoded into a fresh state, not over the caller's selection: a cursor that leaves out its
  // stream selection or resource is one made for another request, and is refused below.
  logCursor state;
  if (!json::DecodeLenient(*inflated, state)) return base::Fail(InvalidCursor());
  if (state.debug != debug || state.resource != resource) return base::Fail(InvalidCursor());
  if (auto ok = validateLogCursor(state, debug); !ok) return base::Fail(ok.error());
  return state;
}

}  // namespace corvane::safeio
