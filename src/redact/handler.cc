/*
 * Stands in front of another log handler and redacts what passes through. `Handle` scrubs the
 * message and attributes of each record, while `WithAttrs` scrubs attributes as they are bound,
 * because those go straight to the next handler and are not part of later records. An attribute is
 * judged by its lower-cased key first and by the type of its value after that; groups are scrubbed
 * member by member.
 */
#include "redact/handler.h"

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

#include "redact/patterns.h"
#include "redact/text.h"

namespace corvane::redact {
namespace {

using base::log::Attr;
using base::log::Group;
using base::log::Texts;

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 characters pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a lower-case key. Long words match anywhere, so "clienttoken" is caught by "token";
// short or common ones must be the whole key, or "pin" would also hide "mapping".
bool Sensitive(const std::string& lower_key) {
  static constexpr std::array<std::string_view, 12> kParts = {
      "secret",     "password", "passphrase", "passwd",  "private",   "token",
      "credential", "apikey",   "api_key",    "api-key", "storepass", "keypass"};
  static constexpr std::array<std::string_view, 11> kWhole = {
      "pin",    "pwd",     "txt",      "body",     "hmac",         "value",
      "values", "request", "key_auth", "response", "authorization"};
  for (std::string_view part : kParts) {
    if (lower_key.find(part) != std::string::npos) return true;
  }
  for (std::string_view whole : kWhole) {
    if (lower_key == whole) return true;
  }
  return false;
}

// Keys whose values are identifiers people need to read and never hold secrets.
bool Exempt(const std::string& lower_key) {
  static constexpr std::array<std::string_view, 8> kExempt = {
      "event", "route", "renewal", "subject", "location", "resource", "thumbprint", "target_host"};
  for (std::string_view exempt : kExempt) {
    if (lower_key == exempt) return true;
  }
  return false;
}

// The scrubbed attribute; an empty key means the attribute is dropped.
Attr Scrub(const Attr& attr) {
  const std::string lower = Lower(attr.key);
  // Comes before any look at the value, so a number or a whole group under such a key is replaced
  // by the marker too.
  if (Sensitive(lower)) return Attr(attr.key, kMarker);
  return std::visit(
      [&](const auto& v) -> Attr {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (lower == "fingerprint_sha256" &&
              RE2::PartialMatch(v, *internal::patterns().fingerprint_sha256)) {
            return Attr(attr.key, Lower(v));
          }
          // Exemption covers text and lists of text only; members of a group with an exempt key
          // are still judged by their own keys.
          if (Exempt(lower)) return attr;
          return Attr(attr.key, Text(v));
        } else if constexpr (std::is_same_v<T, Texts>) {
          if (Exempt(lower)) return attr;
          Texts items;
          items.reserve(v.size());
          for (const std::string& item : v) items.push_back(Text(item));
          return Attr(attr.key, std::move(items));
        } else if constexpr (std::is_same_v<T, Group>) {
          Group members;
          for (const Attr& member : v) {
            Attr scrubbed = Scrub(member);
            if (!scrubbed.key.empty()) members.push_back(std::move(scrubbed));
          }
          // A group left without members is dropped in turn, so nested groups that hold nothing
          // vanish up to the outermost.
          if (members.empty()) return Attr(std::string(), Group{});
          return Attr(attr.key, std::move(members));
        } else {
          // Booleans, numbers, durations and times carry no text to leak.
          return attr;
        }
      },
      attr.value);
}

std::vector<Attr> ScrubAll(const std::vector<Attr>& attrs) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& attr : attrs) {
    Attr scrubbed = Scrub(attr);
    if (!scrubbed.key.empty()) out.push_back(std::move(scrubbed));
  }
  return out;
}

}  // namespace

bool Handler::Enabled(base::log::Level level) const { return next_->Enabled(level); }

base::Status Handler::Handle(const base::log::Record& record) {
  base::log::Record scrubbed{record.time, record.level, Text(record.message),
                             ScrubAll(record.attrs)};
  return next_->Handle(scrubbed);
}

std::shared_ptr<base::log::Handler> Handler::WithAttrs(std::vector<base::log::Attr> attrs) {
  // The handler that `next_` returns must be wrapped again, or records logged through it would
  // skip the redaction.
  return New(next_->WithAttrs(ScrubAll(attrs)));
}

std::shared_ptr<base::log::Handler> Handler::WithGroup(std::string name) {
  return New(next_->WithGroup(std::move(name)));
}

// `next` must not be null: every method of the handler calls it unchecked.
std::shared_ptr<Handler> New(std::shared_ptr<base::log::Handler> next) {
  return std::make_shared<Handler>(std::move(next));
}

}  // namespace corvane::redact
