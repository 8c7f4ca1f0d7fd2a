// Binding JSON to C++ records through one field table per record, used both to read and to
// write, so the two can never disagree.
//
// A record declares its table with a static member function listing its fields in key order:
//
//   struct Account {
//     std::string id;
//     std::string name;                 // left out when empty
//     std::optional<bool> recheck;      // tri-state: absent, true or false
//     static const json::Table<Account>& JsonTable();
//   };
//
//   const json::Table<Account>& Account::JsonTable() {
//     static const json::Table<Account> table{
//         json::Field("id", &Account::id),
//         json::Optional("name", &Account::name),
//         json::Optional("recheck", &Account::recheck),
//     };
//     return table;
//   }
//
// Reading: keys match fields without regard to letter case (an exact match wins); a null
// member leaves the field untouched, as if the key were missing; unknown keys are skipped, or
// refused at any depth when the caller asks (free values and maps accept every key); a value of
// the wrong JSON kind is an error naming the dotted field path ("certificates.domains", or
// "document" for the whole input), the kind found and the line and column of the value's first
// byte. Integer fields refuse fractions, exponents and out-of-range numbers as kind errors.
//
// Writing: keys in table order; `Field` keys always, `Optional` keys only when the value is not
// empty (false, 0, "", empty list or map, absent optional, zero time, null value).
//
// Supported member types: bool, integers, double, std::string, base::Time (RFC 3339 text),
// json::Value (any JSON value, kept exactly), json::Object (a free map, kept in order), records,
// std::optional<T>, std::vector<T> and std::map<std::string, T> of these. Other types join by
// specialising json::Codec<T> (see the scalar codecs below for the three functions it needs).
//
// Tables are built once, on first use, and are immutable afterwards: safe to use from any thread.
#pragma once

#include <concepts>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/int128.h"
#include "base/json/decoder.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/time.h"

namespace corvane::base::json {

template <class R>
class Table;

// A record: a type with `static const Table<R>& JsonTable()`.
template <class T>
concept Record = requires {
  { T::JsonTable() } -> std::same_as<const Table<T>&>;
};

// The state of one reading pass: the policy, the text positions refer to, and the path of keys
// from the document to the value being read.
class BindState {
 public:
  // `source` is the text the value was read from (after a byte-order mark); when empty, errors
  // carry no line and column.
  BindState(std::string_view source, bool disallow_unknown)
      : source_(source), disallow_unknown_(disallow_unknown) {
    path_.reserve(kMaxDepth + 1);
  }

  bool disallow_unknown() const { return disallow_unknown_; }
  // Whether the text is only checked: what is read is thrown away, so a codec may leave out the
  // copies that only keeping it needs.
  bool checking() const { return checking_; }
  void set_checking(bool checking) { checking_ = checking; }
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }

  // "document" at the top, else the keys joined by dots.
  std::string Path() const;
  // "invalid JSON fields or types at line L, column C: <path> cannot be <kind>".
  Error TypeError(const Value& found) const;
  // The same for a value of `kind` that begins at `offset` in the source.
  Error TypeError(Kind kind, size_t offset) const;
  // "invalid JSON fields or types: unknown field "<key>"".
  Error UnknownField(std::string_view key) const;
  // "invalid JSON fields or types: <text>", for other faults of a value.
  Error FieldError(std::string_view text) const;

 private:
  std::string_view source_;
  bool disallow_unknown_;
  bool checking_ = false;
  std::vector<std::string_view> path_;
};

// How one C++ type reads from and writes to JSON:
//   static Status Read(const Value& v, T& out, BindState& st);  // v is never null
//   static void Write(const T& x, Writer& w);
//   static bool Empty(const T& x);  // only for types that may be `Optional`
// and, to be read straight from the text by the strict decoder rather than through a tree:
//   static bool Decode(Decoder& d, T& out, BindState& st);
// which runs after d.Peek() found a value other than null, reads exactly that value, hands the
// faults of the value to d.Reject (then skips what is left of it) and returns false only when
// the decoder failed.
template <class T>
struct Codec;

template <class T>
concept HasEmpty = requires(const T& x) {
  { Codec<T>::Empty(x) } -> std::convertible_to<bool>;
};

template <class T>
concept HasDecode = requires(Decoder& d, T& x, BindState& st) {
  { Codec<T>::Decode(d, x, st) } -> std::same_as<bool>;
};

namespace internal {

// Reads the value ahead into a tree and binds that with `read` (a Status(const Value&)).
template <class F>
bool DecodeThroughTree(Decoder& d, F&& read) {
  Value v;
  if (!d.Build(v)) return false;
  if (d.rejected()) return true;
  if (Status s = read(v); !s) d.Reject(std::move(s.error()));
  return true;
}

// The value ahead has the wrong kind: the fault is recorded and the value passed over.
inline bool WrongKind(Decoder& d, BindState& st) {
  d.Reject(st.TypeError(d.kind(), d.value_offset()));
  return d.Skip();
}

}  // namespace internal

// After d.Peek() found a value other than null: reads it into `out`. Once a fault has been
// found the rest is only walked, since the result will be dropped.
template <class T>
bool DecodeValue(Decoder& d, T& out, BindState& st) {
  if (d.rejected()) return d.Skip();
  if constexpr (HasDecode<T>) {
    return Codec<T>::Decode(d, out, st);
  } else {
    return internal::DecodeThroughTree(d,
                                       [&](const Value& v) { return Codec<T>::Read(v, out, st); });
  }
}

// Reads the next value into `out`; a null resets `out` to its default value (as ReadInto).
template <class T>
bool DecodeInto(Decoder& d, T& out, BindState& st) {
  if (!d.Peek()) return false;
  if (d.kind() == Kind::kNull) {
    out = T{};
    return d.ReadNull();
  }
  return DecodeValue(d, out, st);
}

// Reads `v` into `out`; a null `v` resets `out` to its default value.
template <class T>
Status ReadInto(const Value& v, T& out, BindState& st) {
  if (v.is_null()) {
    out = T{};
    return Ok();
  }
  return Codec<T>::Read(v, out, st);
}

template <class T>
void WriteFrom(const T& x, Writer& w) {
  Codec<T>::Write(x, w);
}

// One entry of a table. Built by Field() and Optional().
template <class R>
class FieldDef {
 public:
  struct Ops {
    virtual ~Ops() = default;
    virtual Status Read(const Value& v, R& r, BindState& st) const = 0;
    // Reads the value ahead (see Codec::Decode). By default through a tree and Read.
    virtual bool Decode(Decoder& d, R& r, BindState& st) const {
      return internal::DecodeThroughTree(d, [&](const Value& v) { return Read(v, r, st); });
    }
    virtual void Write(const R& r, Writer& w) const = 0;
    virtual bool Empty(const R& r) const = 0;
  };

  FieldDef(std::string_view key, bool omit_empty, std::shared_ptr<const Ops> ops)
      : key_(key), folded_(FoldKey(key)), omit_empty_(omit_empty), ops_(std::move(ops)) {}

  const std::string& key() const { return key_; }
  const std::string& folded() const { return folded_; }
  bool omit_empty() const { return omit_empty_; }
  const Ops& ops() const { return *ops_; }

 private:
  std::string key_;
  std::string folded_;
  bool omit_empty_;
  std::shared_ptr<const Ops> ops_;
};

namespace internal {

template <class R, class T>
class MemberOps final : public FieldDef<R>::Ops {
 public:
  explicit MemberOps(T R::*member) : member_(member) {}
  Status Read(const Value& v, R& r, BindState& st) const override {
    return ReadInto(v, r.*member_, st);
  }
  bool Decode(Decoder& d, R& r, BindState& st) const override {
    return DecodeValue(d, r.*member_, st);
  }
  void Write(const R& r, Writer& w) const override { WriteFrom(r.*member_, w); }
  bool Empty(const R& r) const override {
    if constexpr (HasEmpty<T>) {
      return Codec<T>::Empty(r.*member_);
    } else {
      return false;
    }
  }

 private:
  T R::*member_;
};

}  // namespace internal

// A key that is always written.
template <class R, class T>
FieldDef<R> Field(std::string_view key, T R::*member) {
  return FieldDef<R>(key, false, std::make_shared<internal::MemberOps<R, T>>(member));
}

// A key that is left out when its value is empty.
template <class R, class T>
FieldDef<R> Optional(std::string_view key, T R::*member) {
  static_assert(HasEmpty<T>,
                "this type has no empty value; use Field, or std::optional<T> for a record");
  return FieldDef<R>(key, true, std::make_shared<internal::MemberOps<R, T>>(member));
}

template <class R>
class Table {
 public:
  Table(std::initializer_list<FieldDef<R>> fields) : fields_(fields) {}

  const std::vector<FieldDef<R>>& fields() const { return fields_; }

  // The field a key names: an exact match first, else one equal without regard to case.
  const FieldDef<R>* Lookup(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key() == key) return &f;
    }
    // Names in other letter cases are rare: only they pay for folding.
    std::string folded = FoldKey(key);
    for (const auto& f : fields_) {
      if (f.folded() == folded) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<FieldDef<R>> fields_;
};

// ---- Codecs ----

template <>
struct Codec<bool> {
  static Status Read(const Value& v, bool& out, BindState& st);
  static bool Decode(Decoder& d, bool& out, BindState& st) {
    if (d.kind() != Kind::kBool) return internal::WrongKind(d, st);
    return d.ReadBool(out);
  }
  static void Write(bool x, Writer& w) { w.Bool(x); }
  static bool Empty(bool x) { return !x; }
};

template <>
struct Codec<std::string> {
  static Status Read(const Value& v, std::string& out, BindState& st);
  static bool Decode(Decoder& d, std::string& out, BindState& st) {
    if (d.kind() != Kind::kString) return internal::WrongKind(d, st);
    std::string_view s;
    if (!d.ReadString(s)) return false;
    out.assign(s);
    return true;
  }
  static void Write(const std::string& x, Writer& w) { w.String(x); }
  static bool Empty(const std::string& x) { return x.empty(); }
};

namespace internal {
// Reads an integer literal within [min, max]; false for anything else.
bool ParseInteger(std::string_view text, int128 min, int128 max, int128& out);
}  // namespace internal

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  static Status Read(const Value& v, T& out, BindState& st) {
    int128 n = 0;
    if (!v.is_number() || !internal::ParseInteger(v.text(), std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max(), n)) {
      return Fail(st.TypeError(v));
    }
    out = static_cast<T>(n);
    return Ok();
  }
  static bool Decode(Decoder& d, T& out, BindState& st) {
    if (d.kind() != Kind::kNumber) return internal::WrongKind(d, st);
    const size_t offset = d.value_offset();
    std::string_view text;
    if (!d.ReadNumber(text)) return false;
    int128 n = 0;
    if (!internal::ParseInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                n)) {
      d.Reject(st.TypeError(Kind::kNumber, offset));
      return true;
    }
    out = static_cast<T>(n);
    return true;
  }
  static void Write(T x, Writer& w) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(x);
    } else {
      w.Uint(x);
    }
  }
  static bool Empty(T x) { return x == 0; }
};

template <>
struct Codec<double> {
  static Status Read(const Value& v, double& out, BindState& st);
  static bool Decode(Decoder& d, double& out, BindState& st);
  static void Write(double x, Writer& w);
  static bool Empty(double x) { return x == 0; }
};

template <>
struct Codec<Time> {
  static Status Read(const Value& v, Time& out, BindState& st);
  static bool Decode(Decoder& d, Time& out, BindState& st);
  static void Write(const Time& x, Writer& w) { w.String(x.FormatText().view()); }
  static bool Empty(const Time& x) { return x.IsZero(); }
};

template <>
struct Codec<Value> {
  static Status Read(const Value& v, Value& out, BindState& st);
  static bool Decode(Decoder& d, Value& out, BindState&) { return d.Build(out); }
  static void Write(const Value& x, Writer& w) { w.WriteValue(x); }
  static bool Empty(const Value& x) { return x.is_null(); }
};

template <>
struct Codec<Object> {
  static Status Read(const Value& v, Object& out, BindState& st);
  static bool Decode(Decoder& d, Object& out, BindState& st);
  static void Write(const Object& x, Writer& w);
  static bool Empty(const Object& x) { return x.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status Read(const Value& v, std::optional<T>& out, BindState& st) {
    if (!out.has_value()) out.emplace();
    return Codec<T>::Read(v, *out, st);
  }
  static bool Decode(Decoder& d, std::optional<T>& out, BindState& st) {
    if (!out.has_value()) out.emplace();
    return DecodeValue(d, *out, st);
  }
  static void Write(const std::optional<T>& x, Writer& w) {
    if (x.has_value()) {
      Codec<T>::Write(*x, w);
    } else {
      w.Null();
    }
  }
  static bool Empty(const std::optional<T>& x) { return !x.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status Read(const Value& v, std::vector<T>& out, BindState& st) {
    if (!v.is_array()) return Fail(st.TypeError(v));
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      T element{};
      if (Status s = ReadInto(item, element, st); !s) return s;
      out.push_back(std::move(element));
    }
    return Ok();
  }
  static bool Decode(Decoder& d, std::vector<T>& out, BindState& st) {
    if (d.kind() != Kind::kArray) return internal::WrongKind(d, st);
    out.clear();
    if (!d.BeginArray()) return false;
    for (bool more = false;;) {
      if (!d.NextItem(more)) return false;
      if (!more) return true;
      T element{};
      if (!DecodeInto(d, element, st)) return false;
      out.push_back(std::move(element));
    }
  }
  static void Write(const std::vector<T>& x, Writer& w) {
    w.BeginArray();
    for (const auto& element : x) WriteFrom<T>(element, w);
    w.EndArray();
  }
  static bool Empty(const std::vector<T>& x) { return x.empty(); }
};

// A map from text to values; written in key order (byte order), like other JSON encoders do.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status Read(const Value& v, std::map<std::string, T>& out, BindState& st) {
    if (!v.is_object()) return Fail(st.TypeError(v));
    for (const Member& m : v.object().members()) {
      T element{};
      if (Status s = ReadInto(m.value, element, st); !s) return s;
      out[m.key] = std::move(element);
    }
    return Ok();
  }
  static bool Decode(Decoder& d, std::map<std::string, T>& out, BindState& st) {
    if (d.kind() != Kind::kObject) return internal::WrongKind(d, st);
    if (!d.BeginObject()) return false;
    std::string_view key;
    for (bool more = false;;) {
      if (!d.NextMember(key, more)) return false;
      if (!more) return true;
      std::string name(key);
      T element{};
      if (!DecodeInto(d, element, st)) return false;
      out.insert_or_assign(std::move(name), std::move(element));
    }
  }
  static void Write(const std::map<std::string, T>& x, Writer& w) {
    w.BeginObject();
    for (const auto& [key, element] : x) {
      w.Key(key);
      WriteFrom<T>(element, w);
    }
    w.EndObject();
  }
  static bool Empty(const std::map<std::string, T>& x) { return x.empty(); }
};

template <Record R>
struct Codec<R> {
  static Status Read(const Value& v, R& out, BindState& st) {
    if (!v.is_object()) return Fail(st.TypeError(v));
    const Table<R>& table = R::JsonTable();
    for (const Member& m : v.object().members()) {
      const FieldDef<R>* field = table.Lookup(m.key);
      if (field == nullptr) {
        if (st.disallow_unknown()) return Fail(st.UnknownField(m.key));
        continue;
      }
      if (m.value.is_null()) continue;  // null reads as a missing key
      st.Push(field->key());
      Status s = field->ops().Read(m.value, out, st);
      st.Pop();
      if (!s) return s;
    }
    return Ok();
  }
  static bool Decode(Decoder& d, R& out, BindState& st) {
    if (d.kind() != Kind::kObject) return internal::WrongKind(d, st);
    const Table<R>& table = R::JsonTable();
    if (!d.BeginObject()) return false;
    std::string_view key;
    for (bool more = false;;) {
      if (!d.NextMember(key, more)) return false;
      if (!more) return true;
      const FieldDef<R>* field = table.Lookup(key);
      if (field == nullptr && st.disallow_unknown()) d.Reject(st.UnknownField(key));
      if (!d.Peek()) return false;
      if (field == nullptr || d.rejected()) {
        if (!d.Skip()) return false;
        continue;
      }
      if (d.kind() == Kind::kNull) {  // null reads as a missing key
        if (!d.ReadNull()) return false;
        continue;
      }
      st.Push(field->key());
      const bool ok = field->ops().Decode(d, out, st);
      st.Pop();
      if (!ok) return false;
    }
  }
  static void Write(const R& x, Writer& w) {
    w.BeginObject();
    WriteMembers(x, w);
    w.EndObject();
  }
  // The members of `x` as Write writes them, into an object the caller has opened, so that the
  // caller can add members after them. `write(key, w)` may write a member's value in place of
  // the codec (returning true) or leave it to the codec (returning false); `leave_out(key)`
  // leaves a member out altogether.
  template <class F, class L>
  static void WriteMembers(const R& x, Writer& w, F&& write, L&& leave_out) {
    for (const auto& field : R::JsonTable().fields()) {
      if (field.omit_empty() && field.ops().Empty(x)) continue;
      if (leave_out(field.key())) continue;
      w.Key(field.key());
      if (!write(field.key(), w)) field.ops().Write(x, w);
    }
  }
  template <class F>
  static void WriteMembers(const R& x, Writer& w, F&& write) {
    WriteMembers(x, w, std::forward<F>(write), [](std::string_view) { return false; });
  }
  static void WriteMembers(const R& x, Writer& w) {
    WriteMembers(x, w, [](std::string_view, Writer&) { return false; });
  }
};

// ---- Entry points ----

struct BindOptions {
  // The text the value was read from, after a byte-order mark, for line and column in errors.
  std::string_view source;
  bool disallow_unknown = false;
};

// Fills `dest` from a value tree. A null document leaves `dest` untouched. On failure `dest`
// may be partly filled and must be discarded.
template <class T>
Status Bind(const Value& v, T& dest, const BindOptions& options = {}) {
  if (v.is_null()) return Ok();
  BindState st(options.source, options.disallow_unknown);
  return Codec<T>::Read(v, dest, st);
}

// The strict decoder: size cap `max` (bytes, a byte-order mark included), members per object or
// array at most `collectionLimit`, the other limits of ParseStrict, and unknown keys refused
// when `disallowUnknown`. `dest` is left untouched by every failure.
template <class T>
Status strictDecode(std::string_view data, T& dest, size_t max, size_t collectionLimit,
                    bool disallowUnknown, bool checking = false) {
  if (data.size() > max) return Fail("JSON exceeds size limit");
  // One pass from the text into a copy of `dest`: the limits are enforced as the records fill,
  // and a fault of a value is reported only when the whole text passed them, as a check of the
  // whole text before binding would.
  const std::string_view text = SkipBOM(data);
  Decoder d(text, Decoder::StrictLimits(collectionLimit));
  BindState st(text, disallowUnknown);
  st.set_checking(checking);
  if (!d.Start() || !d.Peek()) return Fail(d.error());
  if (d.kind() == Kind::kNull) {  // a null document leaves `dest` as it is
    if (!d.ReadNull() || !d.Finish()) return Fail(d.error());
    return Ok();
  }
  T result = dest;
  if (!DecodeValue(d, result, st) || !d.Finish()) return Fail(d.error());
  if (d.rejected()) return Fail(d.TakeRejection());
  dest = std::move(result);
  return Ok();
}

// Pipe payloads, state and cache files: 4096 members per collection, unknown keys refused.
template <class T>
Status Strict(std::string_view data, T& dest, size_t max) {
  return strictDecode(data, dest, max, kCollectionLimit, true);
}

// Documents that newer peers may extend: 4096 members per collection, unknown keys allowed.
template <class T>
Status StrictKeys(std::string_view data, T& dest, size_t max) {
  return strictDecode(data, dest, max, kCollectionLimit, false);
}

// The service's own large state documents: 50,000 members per collection, unknown keys refused.
template <class T>
Status StrictPersistentState(std::string_view data, T& dest, size_t max) {
  return strictDecode(data, dest, max, kPersistentCollectionLimit, true);
}

// Whether StrictPersistentState reads `data` into a T, keeping nothing.
template <class T>
Status CheckStrictPersistentState(std::string_view data, size_t max) {
  T scratch{};
  return strictDecode(data, scratch, max, kPersistentCollectionLimit, true, true);
}

// Ordinary JSON rules for answers of the platform: unknown members ignored, keys matched without
// regard to case, no limits beyond those of Parse. The caller caps the size of `data`.
template <class T>
Status DecodeLenient(std::string_view data, T& dest) {
  Result<Value> v = Parse(data);
  if (!v) return Fail(std::move(v.error()));
  return Bind(*v, dest, {.source = data, .disallow_unknown = false});
}

// Writes `x` into an open writer (as a whole value, or after a Key()).
template <class T>
void Encode(const T& x, Writer& w) {
  Codec<T>::Write(x, w);
}

// The value as a tree (numbers and member order as they would be written), built directly from
// what the codec writes, so any depth converts.
template <class T>
Value ToValue(const T& x) {
  Writer w = Writer::Tree();
  Codec<T>::Write(x, w);
  return w.TakeValue();
}

// `x` as text. With sort_keys every object's members are sorted by name, free values included.
template <class T>
std::string Marshal(const T& x, WriteOptions options = {}) {
  if (options.sort_keys) return Write(ToValue(x), options);
  Writer w(options);
  Codec<T>::Write(x, w);
  return w.Take();
}

// Two spaces per level, in table order.
template <class T>
std::string MarshalIndent(const T& x) {
  return Marshal(x, {.indent = true});
}

// Canonical JSON: compact, every object's members sorted by name.
template <class T>
std::string MarshalCanonical(const T& x) {
  return Marshal(x, {.sort_keys = true});
}

}  // namespace corvane::base::json
