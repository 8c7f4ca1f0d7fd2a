// A string field for secrets in records that the JSON binding reads: the decoded bytes go
// straight from the decoder into a wiping buffer, so no std::string copy of the secret outlives
// the decoding. Copies (the strict decoder fills a copy of the record) clone the buffer; every
// copy wipes its own bytes when it is released.
//
// Reading through a value tree (Bind) passes the text through the tree's ordinary strings;
// records that carry secrets are read with the strict decoder, which never builds a tree for a
// string.
#pragma once

#include <string_view>

#include "base/json/bind.h"
#include "base/secret_buffer.h"

namespace corvane::base::json {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(text) {}
  SecretText(const SecretText& o) : bytes_(o.bytes_.Clone()) {}
  SecretText& operator=(const SecretText& o) {
    if (this != &o) bytes_ = o.bytes_.Clone();
    return *this;
  }
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;

  const SecretBuffer& buffer() const { return bytes_; }
  SecretBuffer& buffer() { return bytes_; }
  std::string_view view() const { return bytes_.view(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void Clear() { bytes_.Clear(); }

 private:
  SecretBuffer bytes_;
};

template <>
struct Codec<SecretText> {
  static Status Read(const Value& v, SecretText& out, BindState& st) {
    if (!v.is_string()) return Fail(st.TypeError(v));
    out = SecretText(v.text());
    return Ok();
  }
  static bool Decode(Decoder& d, SecretText& out, BindState& st) {
    if (d.kind() != Kind::kString) return internal::WrongKind(d, st);
    std::string_view s;
    if (!d.ReadString(s)) return false;
    out.buffer().Clear();
    out.buffer().Append(s);
    return true;
  }
  // Written as the text it holds: a record with a secret is written only where the secret is
  // meant to go.
  static void Write(const SecretText& x, Writer& w) { w.String(x.view()); }
  static bool Empty(const SecretText& x) { return x.empty(); }
};

}  // namespace corvane::base::json
