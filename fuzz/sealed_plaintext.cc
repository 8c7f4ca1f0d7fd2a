// The opened plaintext of a sealed credential delivery and the JSON string decoder that takes its
// secret values into wiping buffers. A credential that comes out must be valid and of the
// requested kind; the decoder must agree with the JSON reader on every string both accept.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "fuzz/fuzz.h"
#include "remote/sealing.h"

namespace json = corvane::base::json;
namespace remote = corvane::remote;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  const corvane::base::Time now = corvane::base::Time::Date(2026, 3, 1, 12, 0, 0);
  for (std::string_view kind : {remote::kAPIToken, remote::kUsernamePassword}) {
    auto credential = remote::ParsePlaintext(
        corvane::fuzz::Bytes(data, size), "5d0c7b4e-1f6a-4c1b-9d0e-2a7b3c4d5e6f",
        "0e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b", kind, "2026-03-01T12:10:00Z", now);
    if (!credential) continue;
    Check(credential->Kind == kind, "a credential of another kind came out");
    Check(remote::Validate(&*credential).has_value(), "an invalid credential came out");
  }

  auto decoded = remote::unquote(text);
  if (decoded) Check(decoded->size() <= text.size(), "decoding lengthened the string");
  auto parsed = json::Parse(text);
  if (parsed && parsed->is_string() && corvane::base::ValidUTF8(text)) {
    Check(decoded.has_value(), "a string the JSON reader accepts was refused");
    Check(decoded->view() == parsed->text(), "the decoder and the JSON reader disagree");
  }
  return 0;
}
