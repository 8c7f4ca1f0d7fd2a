/*
 * Wipes an answer's buffer when its AnswerWiper is destroyed, and reads text out of an answer,
 * with null as the empty string and any other non-string as ErrInvalidJSON.
 */
#include "cloud/secret_answer.h"

#include <utility>

#include "base/json/masked.h"
#include "cloud/client.h"

namespace corvane::cloud {
namespace {

WipedBufferHook& Hook() {
  static WipedBufferHook hook;
  return hook;
}

}  // namespace

AnswerWiper::~AnswerWiper() {
  // Wiping comes before Clear, while the span still covers the bytes, so the hook can look at the
  // wiped buffer.
  base::Cleanse(buffer_.data(), buffer_.size());
  if (Hook()) Hook()(buffer_.span());
  buffer_.Clear();
}

base::Result<std::string> AnswerText(std::string_view body, const base::json::Value& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::Fail(ErrInvalidJSON);
  base::Result<std::string> text = base::json::StringAt(body, v);
  if (!text) return base::Fail(ErrInvalidJSON);
  return text;
}

void SetWipedBufferHookForTesting(WipedBufferHook hook) { Hook() = std::move(hook); }

}  // namespace corvane::cloud
