/*
 * Builds errors as chains: wrapping stores the whole earlier error behind a shared pointer, so
 * copies share the links below, and Is follows those links comparing identity pointers, not text.
 */
#include "base/error.h"

namespace corvane::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.identity_ = std::make_shared<const Identity>();
  return e;
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + message_.size());
  text.append(context).append(": ").append(message_);
  return Wrapping(std::move(text), *this);
}

Error Error::Wrapping(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithIdentity(const Error& sentinel) const {
  Error e = *this;
  e.identity_ = sentinel.identity_;
  return e;
}

bool Error::Is(const Error& sentinel) const {
  // Without this check a plain error passed as sentinel would match any link lacking an identity,
  // since two null pointers compare equal.
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

}  // namespace corvane::base
