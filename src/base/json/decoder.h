// The one JSON tokenizer behind every reader: it walks the text once, value by value, enforcing
// the reader's limits as it goes, and either hands the values to a caller that binds them
// straight into records (bind.h) or builds a value tree (reader.h).
//
// A caller reads each value by calling Peek, which checks the nesting limit, skips white space
// and names the kind of the value ahead, and then exactly one of the Read, Skip, Build or Begin
// calls for that kind. A call returns false when the text fails (syntax, cut input or a limit);
// the failure is final, every later Start, Finish, Peek or Next returns false too, and error()
// describes it with the messages of reader.h.
//
// Faults of the values themselves (a wrong kind for a field, an unknown key) are not failures of
// the text: the binder records the first one with Reject and the walk goes on, so that a later
// syntax or limit failure still wins, as it does when a whole tree is read before binding.
//
// String views handed out point into the text or into the decoder's scratch buffers; they stay
// valid until the next call. Not thread-safe; one decoder reads one document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/value.h"

namespace corvane::base::json {

class Decoder {
 public:
  struct Limits {
    size_t max_depth = kLenientMaxDepth;
    bool depth_is_limit = false;  // a strict limit (no position) rather than a syntax error
    size_t collection_limit = 0;  // 0: none
    size_t max_key_bytes = 0;     // 0: none
    size_t max_string_bytes = 0;  // 0: none
    bool unique_keys = false;     // keys unique regardless of case, per object
  };
  static Limits StrictLimits(size_t collection_limit);
  static Limits LenientLimits() { return Limits{}; }

  // `text` has no byte-order mark; offsets count from its first byte.
  Decoder(std::string_view text, const Limits& limits);
  // Wipes the scratch buffers: a decoded string with escapes may have been a secret.
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The document's frame: Start refuses an input of white space alone, Finish anything but
  // white space after the value.
  bool Start();
  bool Finish();
  // Start, the value (built into *out, or only checked when out is null), Finish.
  bool Document(Value* out);

  // Moves to the next value and names its kind.
  bool Peek();
  Kind kind() const { return kind_; }
  // The offset of the first byte of the value Peek found.
  size_t value_offset() const { return value_offset_; }

  bool ReadNull();
  bool ReadBool(bool& out);
  // The number's exact text.
  bool ReadNumber(std::string_view& out);
  // The decoded string.
  bool ReadString(std::string_view& out);
  // Reads the value, building nothing.
  bool Skip();
  // The same, giving the value's text as it stands in the input (checked by every rule a Build
  // would apply; white space around it left out) and, when asked, how many levels below the
  // value its deepest value lies (0 for a scalar or an empty container; 2 for [[0]]).
  bool SkipText(std::string_view& text, size_t* nesting = nullptr);
  // Reads the value into a tree.
  bool Build(Value& out);

  // Containers: Begin, then Next until it reports no more; each member or item is a value to
  // Peek and read. NextMember gives the member's decoded name, and key_offset() its opening
  // quote.
  bool BeginObject();
  bool NextMember(std::string_view& key, bool& more);
  size_t key_offset() const { return key_offset_; }
  bool BeginArray();
  bool NextItem(bool& more);

  // The level of the deepest value read so far: 0 when only the top-level value was.
  size_t deepest() const { return deepest_; }

  // The failure of the text, after a call returned false.
  Error error() const;

  // The first fault a binder found in the values; later ones are dropped.
  void Reject(Error e) {
    if (!rejected_) rejected_.emplace(std::move(e));
  }
  bool rejected() const { return rejected_.has_value(); }
  Error TakeRejection() { return std::move(*rejected_); }

 private:
  struct Failure {
    enum Type { kLimit, kSyntax, kEnd, kEmpty };
    Type type = kSyntax;
    size_t offset = 0;
    std::string text;
  };
  struct Frame {
    size_t count = 0;  // members or items begun
  };
  // The names of one object's members, folded, for the uniqueness rule. Kept per depth and
  // reused, so a decode allocates for them only while its objects grow.
  class KeySet {
   public:
    void Clear();
    // False when a name equal without regard to case is present.
    bool Insert(std::string_view key);

   private:
    struct Entry {
      uint64_t head;  // the first eight bytes, zero-padded: most names differ there
      uint64_t hash;  // set once the names are in the table
      uint32_t offset;
      uint32_t size;
    };
    static uint64_t Head(std::string_view folded);
    static uint64_t Hash(std::string_view folded);
    void Rehash(size_t slots);
    bool Same(const Entry& e, uint64_t head, std::string_view folded) const;

    std::string bytes_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;  // entry index + 1; 0 is free. Used past a few names.
  };

  // Steps to the next entry of the innermost collection: past `close` (then `more` is false) or
  // past the separator, counting the entry against the collection limit. `other_close` is the
  // bracket of the other kind, which is a syntax error rather than a count past the limit;
  // `after` names the place in a syntax error.
  bool NextEntry(char close, char other_close, std::string_view after, bool& more);

  bool Fail(Failure::Type type, size_t offset, std::string text);
  bool End();
  bool Limit(std::string_view message);
  bool Syntax(std::string_view context);

  unsigned char Byte() const { return static_cast<unsigned char>(s_[pos_]); }
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace();

  bool ParseValue(Value* out);
  bool ParseString(std::string_view& out, std::string& scratch);
  bool ParseEscape(std::string& out);
  bool Hex4(char32_t* r);
  bool PeekLowSurrogate(char32_t* low) const;
  bool ParseNumber();
  bool ParseLiteral(std::string_view word);

  std::string_view s_;
  Limits limits_;
  size_t pos_ = 0;
  Kind kind_ = Kind::kNull;
  size_t value_offset_ = 0;
  size_t key_offset_ = 0;
  // The most frames that were open where a value was found.
  size_t deepest_ = 0;
  std::vector<Frame> frames_;
  std::vector<KeySet> key_sets_;                     // per object depth
  std::vector<std::vector<Member>> member_scratch_;  // per depth, while a tree is built
  std::vector<std::vector<Value>> item_scratch_;     // the same for array items
  std::string scratch_;                              // strings with escapes or bad UTF-8
  std::string key_scratch_;                          // the same for member names
  std::optional<Failure> failure_;
  std::optional<Error> rejected_;
};

}  // namespace corvane::base::json
