// Journal cursors, which clients hand back as opaque text. The first input byte chooses the form:
// odd, the rest is the cursor text itself; even, the rest is the inflated JSON, which this target
// compresses and encodes as a cursor so the decoder's checks past inflation are reached too.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json/json.h"
#include "fuzz/fuzz.h"
#include "safeio/cursor.h"

namespace safeio = corvane::safeio;
using corvane::fuzz::Check;

namespace {

std::string AsCursorText(std::string_view json) {
  uLongf length = compressBound(json.size());
  std::vector<uint8_t> deflated(length);
  if (compress2(deflated.data(), &length, reinterpret_cast<const Bytef*>(json.data()), json.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return {};
  }
  deflated.resize(length);
  return corvane::base::EncodeBase64(deflated, corvane::base::Base64Alphabet::kURL,
                                     corvane::base::Base64Padding::kUnpadded);
}

void Decode(std::string_view text, bool debug, std::string_view resource) {
  auto state = safeio::decodeLogCursor(text, debug, resource);
  if (!state) return;
  Check(state->debug == debug && state->resource == resource,
        "a cursor for another page was accepted");
  auto encoded = safeio::encodeLogCursor(*state);
  if (!encoded) return;  // a cursor may hold more positions than one made here ever would
  auto again = safeio::decodeLogCursor(*encoded, debug, resource);
  Check(again.has_value(), "a re-encoded cursor is refused");
  Check(corvane::base::json::Marshal(*again) == corvane::base::json::Marshal(*state),
        "a re-encoded cursor holds other positions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = corvane::fuzz::Text(data + 1, size - 1);
  std::string text = (data[0] & 1) != 0 ? std::string(rest) : AsCursorText(rest);
  for (bool debug : {false, true}) {
    Decode(text, debug, "");
    Decode(text, debug, "web");
  }
  return 0;
}
