// The answer buffers of operations that receive secrets (an enrolled API key, a sealed credential,
// a DNS-01 secret) are overwritten on every way out of the operation. AnswerWiper does that for one
// buffer when it leaves scope; a test hook sees each buffer after the overwrite and before it is
// released, which is how the tests show that nothing of the answer is left. Such answers are
// read with base::json::ParseMasked; AnswerText takes their members that are no secret.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"

namespace corvane::cloud {

// Overwrites `buffer` with zeros and empties it when destroyed. Borrows `buffer`, which must
// outlive it.
class AnswerWiper {
 public:
  explicit AnswerWiper(base::SecretBuffer& buffer) : buffer_(buffer) {}
  AnswerWiper(const AnswerWiper&) = delete;
  AnswerWiper& operator=(const AnswerWiper&) = delete;
  ~AnswerWiper();

 private:
  base::SecretBuffer& buffer_;
};

// A text member `v` of a tree that ParseMasked(body) returned: null (or absent) gives empty text,
// a string its decoded text, any other kind ErrInvalidJSON.
base::Result<std::string> AnswerText(std::string_view body, const base::json::Value& v);

// Test hook: when set, called by every AnswerWiper with its buffer after the overwrite and before
// the release. Set it only while no platform call runs.
using WipedBufferHook = std::function<void(std::span<const uint8_t> buffer)>;
void SetWipedBufferHookForTesting(WipedBufferHook hook);

}  // namespace corvane::cloud
