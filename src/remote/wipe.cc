#include "remote/wipe.h"

#include <utility>

namespace corvane::remote {
namespace {

WipeHook& Hook() {
  static WipeHook hook;
  return hook;
}

}  // namespace

void Wipe(base::SecretBuffer& buffer, std::string_view what) {
  // Growing to the capacity moves nothing, and makes every allocated byte part of the buffer.
  buffer.Resize(buffer.capacity());
  base::Cleanse(buffer.data(), buffer.size());
  if (Hook()) Hook()(what, buffer.span());
  buffer = base::SecretBuffer();
}

void SetWipeHookForTesting(WipeHook hook) { Hook() = std::move(hook); }

}  // namespace corvane::remote
