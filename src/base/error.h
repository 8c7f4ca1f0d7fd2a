// Errors are values: a message, an optional wrapped cause, an optional sentinel identity and an
// optional typed payload. Callers test conditions with Is() and As<T>(), never by comparing text.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace corvane::base {

class Error {
 public:
  // An error with a plain message and no identity.
  explicit Error(std::string message);

  // A sentinel: an error with an identity of its own. Copies share the identity, so a sentinel
  // declared once (`inline const Error kErrUnreadable = Error::Sentinel("...")`) can be returned
  // by value and recognised with Is() however deeply it is wrapped.
  static Error Sentinel(std::string message);

  // An error carrying a typed payload (an HTTP status, a retry time...). As<T>() finds it.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // The full text: for a wrapped error this already includes the cause's text.
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // Wraps this error as `context + ": " + message()`; Is() and As() still see through it.
  Error Wrap(std::string_view context) const;

  // Wraps `cause` under a message of the caller's choice, e.g. "output web: " + cause text, or a
  // frame that puts the cause in the middle. The message should contain the cause's text.
  static Error Wrapping(std::string message, Error cause);

  // Gives this error the identity of `sentinel` while keeping its own message and cause, for
  // errors that must be matched by identity but carry a detailed message.
  Error WithIdentity(const Error& sentinel) const;

  // True when this error or any error it wraps has the identity of `sentinel`.
  bool Is(const Error& sentinel) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_ && e->payload_->type() == typeid(T))
        return std::any_cast<T>(e->payload_.get());
    }
    return nullptr;
  }

  // The directly wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

 private:
  struct Identity {};

  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<const std::any> payload_;
};

// Result<T> holds a value or an Error; Status is the result of an operation without a value.
template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Builds the failed side of a Result: `return Fail("bad input");`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// A new error from a {fmt} format string: Errorf("unknown output kind {}", Quote(kind)).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The wrapped error keeps `cause`'s identity and payloads: Wrapf(err, "output {}", id) gives
// "output web: <cause text>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return cause.Wrap(fmt::format(format, std::forward<Args>(args)...));
}

// Success value of Status, for symmetry with Fail().
inline Status Ok() { return {}; }

}  // namespace corvane::base
