#include "base/json/reader.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::base::json {

namespace {

struct Options {
  size_t max_depth = kLenientMaxDepth;
  bool depth_is_limit = false;  // a strict limit (no position) rather than a syntax error
  size_t collection_limit = 0;  // 0: none
  size_t max_key_bytes = 0;     // 0: none
  size_t max_string_bytes = 0;  // 0: none
  bool unique_keys = false;     // keys unique regardless of case, per object
};

struct Failure {
  enum Type { kLimit, kSyntax, kEnd, kEmpty };
  Type type = kSyntax;
  size_t offset = 0;
  std::string text;
};

// A byte as the messages show it: in single quotes, escaped like a Go string of that one
// character (bytes above 0x7F shown as the Latin-1 character they would be).
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string out = "'";
  AppendRune(out, c);
  out += "'";
  return out;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  Parser(std::string_view text, const Options& options) : s_(text), o_(options) {}

  // Reads one document: its value and the white space after it. Nothing may follow.
  bool Document(Value* out) {
    SkipSpace();
    if (pos_ == s_.size()) return Fail(Failure::kEmpty, pos_, "");
    if (!ParseValue(0, out)) return false;
    SkipSpace();
    if (pos_ < s_.size()) {
      return Fail(Failure::kSyntax, pos_, "trailing JSON after the document");
    }
    return true;
  }

  const Failure& failure() const { return failure_; }

 private:
  bool Fail(Failure::Type type, size_t offset, std::string text) {
    failure_ = Failure{type, offset, std::move(text)};
    return false;
  }
  bool End() { return Fail(Failure::kEnd, s_.size(), "unexpected end of JSON input"); }
  bool Limit(std::string_view message) { return Fail(Failure::kLimit, pos_, std::string(message)); }
  bool Syntax(std::string_view context) {
    return Fail(Failure::kSyntax, pos_,
                fmt::format("invalid character {} {}", QuoteChar(Byte()), context));
  }

  unsigned char Byte() const { return static_cast<unsigned char>(s_[pos_]); }
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(Byte())) ++pos_;
  }

  bool ParseValue(size_t depth, Value* out) {
    if (depth > o_.max_depth) {
      if (o_.depth_is_limit) return Limit("JSON nesting limit");
      return Fail(Failure::kSyntax, pos_, "exceeded max depth");
    }
    SkipSpace();
    if (AtEnd()) return End();
    size_t start = pos_;
    unsigned char c = Byte();
    bool ok;
    switch (c) {
      case '{':
        ok = ParseObject(depth, out);
        break;
      case '[':
        ok = ParseArray(depth, out);
        break;
      case '"': {
        ok = ParseString(&scratch_);
        if (ok && o_.max_string_bytes != 0 && scratch_.size() > o_.max_string_bytes) {
          return Limit("JSON string limit");
        }
        if (ok && out != nullptr) *out = Value::String(scratch_);
        break;
      }
      case 't':
        ok = ParseLiteral("true");
        if (ok && out != nullptr) *out = Value::Bool(true);
        break;
      case 'f':
        ok = ParseLiteral("false");
        if (ok && out != nullptr) *out = Value::Bool(false);
        break;
      case 'n':
        ok = ParseLiteral("null");
        if (ok && out != nullptr) *out = Value();
        break;
      default:
        if (c == '-' || IsDigit(c)) {
          ok = ParseNumber();
          if (ok && out != nullptr) {
            *out = Value::Int(0);
            out->mutable_text().assign(s_.substr(start, pos_ - start));
          }
        } else {
          return Syntax("looking for beginning of value");
        }
    }
    if (ok && out != nullptr) out->set_offset(start);
    return ok;
  }

  bool ParseArray(size_t depth, Value* out) {
    ++pos_;  // '['
    std::vector<Value> items;
    SkipSpace();
    if (AtEnd()) return End();
    if (Byte() != ']') {
      size_t count = 0;
      while (true) {
        if (++count > o_.collection_limit && o_.collection_limit != 0) {
          return Limit("JSON collection limit");
        }
        Value item;
        if (!ParseValue(depth + 1, out != nullptr ? &item : nullptr)) return false;
        if (out != nullptr) items.push_back(std::move(item));
        SkipSpace();
        if (AtEnd()) return End();
        if (Byte() == ']') break;
        if (Byte() != ',') {
          // The member count is checked before the separator, as a token-wise walk would.
          if (Byte() != '}' && o_.collection_limit != 0 && count + 1 > o_.collection_limit) {
            return Limit("JSON collection limit");
          }
          return Syntax("after array element");
        }
        ++pos_;
      }
    }
    ++pos_;  // ']'
    if (out != nullptr) *out = Value::Array(std::move(items));
    return true;
  }

  bool ParseObject(size_t depth, Value* out) {
    ++pos_;  // '{'
    Object object;
    std::unordered_set<std::string> keys;
    SkipSpace();
    if (AtEnd()) return End();
    if (Byte() != '}') {
      size_t count = 0;
      std::string key;
      while (true) {
        if (++count > o_.collection_limit && o_.collection_limit != 0) {
          return Limit("JSON collection limit");
        }
        SkipSpace();
        if (AtEnd()) return End();
        if (Byte() != '"') return Syntax("looking for beginning of object key string");
        size_t key_offset = pos_;
        if (!ParseString(&key)) return false;
        if (o_.max_key_bytes != 0 && key.size() > o_.max_key_bytes) {
          return Limit("duplicate or invalid JSON key");
        }
        if (o_.unique_keys && !keys.insert(FoldKey(key)).second) {
          return Limit("duplicate or invalid JSON key");
        }
        SkipSpace();
        if (AtEnd()) return End();
        if (Byte() != ':') return Syntax("after object key");
        ++pos_;
        Value value;
        if (!ParseValue(depth + 1, out != nullptr ? &value : nullptr)) return false;
        if (out != nullptr) object.members().push_back(Member{key, std::move(value), key_offset});
        SkipSpace();
        if (AtEnd()) return End();
        if (Byte() == '}') break;
        if (Byte() != ',') {
          if (Byte() != ']' && o_.collection_limit != 0 && count + 1 > o_.collection_limit) {
            return Limit("JSON collection limit");
          }
          return Syntax("after object key:value pair");
        }
        ++pos_;
      }
    }
    ++pos_;  // '}'
    if (out != nullptr) *out = Value::MakeObject(std::move(object));
    return true;
  }

  // At the opening quote; decodes into *out (cleared first).
  bool ParseString(std::string* out) {
    out->clear();
    ++pos_;
    while (true) {
      // Copy a run of plain ASCII in one step.
      size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (AtEnd()) return End();
      unsigned char c = Byte();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Syntax("in string literal");
      if (c >= 0x80) {
        size_t size = 0;
        char32_t r = DecodeRune(s_.substr(pos_), size);
        AppendRune(*out, r);
        pos_ += size;
        continue;
      }
      // Escape.
      ++pos_;
      if (AtEnd()) return End();
      c = Byte();
      switch (c) {
        case '"':
        case '\\':
        case '/':
          out->push_back(static_cast<char>(c));
          ++pos_;
          break;
        case 'b':
          out->push_back('\b');
          ++pos_;
          break;
        case 'f':
          out->push_back('\f');
          ++pos_;
          break;
        case 'n':
          out->push_back('\n');
          ++pos_;
          break;
        case 'r':
          out->push_back('\r');
          ++pos_;
          break;
        case 't':
          out->push_back('\t');
          ++pos_;
          break;
        case 'u': {
          ++pos_;
          char32_t r = 0;
          if (!Hex4(&r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate joins a following low-surrogate escape; alone it is U+FFFD.
            char32_t low = 0;
            if (PeekLowSurrogate(&low)) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              r = kReplacementRune;
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            r = kReplacementRune;
          }
          AppendRune(*out, r);
          break;
        }
        default:
          return Syntax("in string escape code");
      }
    }
  }

  bool Hex4(char32_t* r) {
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return End();
      int d = HexValue(Byte());
      if (d < 0) return Syntax("in \\u hexadecimal character escape");
      *r = (*r << 4) | static_cast<char32_t>(d);
      ++pos_;
    }
    return true;
  }

  bool PeekLowSurrogate(char32_t* low) const {
    if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    char32_t r = 0;
    for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      int d = HexValue(s_[i]);
      if (d < 0) return false;
      r = (r << 4) | static_cast<char32_t>(d);
    }
    if (r < 0xDC00 || r > 0xDFFF) return false;
    *low = r;
    return true;
  }

  bool ParseNumber() {
    if (Byte() == '-') {
      ++pos_;
      if (AtEnd()) return End();
      if (!IsDigit(Byte())) return Syntax("in numeric literal");
    }
    if (Byte() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Byte())) ++pos_;
    }
    if (!AtEnd() && Byte() == '.') {
      ++pos_;
      if (AtEnd()) return End();
      if (!IsDigit(Byte())) return Syntax("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Byte())) ++pos_;
    }
    if (!AtEnd() && (Byte() == 'e' || Byte() == 'E')) {
      ++pos_;
      if (AtEnd()) return End();
      if (Byte() == '+' || Byte() == '-') {
        ++pos_;
        if (AtEnd()) return End();
      }
      if (!IsDigit(Byte())) return Syntax("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Byte())) ++pos_;
    }
    return true;
  }

  bool ParseLiteral(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (AtEnd()) return End();
      if (static_cast<char>(Byte()) != word[i]) {
        return Syntax(fmt::format("in literal {} (expecting {})", word,
                                  QuoteChar(static_cast<unsigned char>(word[i]))));
      }
      ++pos_;
    }
    return true;
  }

  std::string_view s_;
  Options o_;
  size_t pos_ = 0;
  std::string scratch_;
  Failure failure_;
};

Error ToError(std::string_view text, const Failure& f) {
  switch (f.type) {
    case Failure::kLimit:
      return Error::WithPayload(f.text, strictError{f.text});
    case Failure::kEmpty:
      return Error("malformed JSON: the input is empty");
    case Failure::kEnd:
    case Failure::kSyntax: {
      TextPosition p = Position(text, f.offset);
      return Errorf("malformed JSON at line {}, column {}: {}", p.line, p.column, f.text);
    }
  }
  return Error("malformed JSON: " + f.text);
}

Options StrictOptions(size_t collection_limit) {
  Options o;
  o.max_depth = kMaxDepth;
  o.depth_is_limit = true;
  o.collection_limit = collection_limit;
  o.max_key_bytes = kMaxKeyBytes;
  o.max_string_bytes = kMaxStringBytes;
  o.unique_keys = true;
  return o;
}

}  // namespace

std::string_view SkipBOM(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  return data;
}

TextPosition Position(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition p;
  size_t last_lf = std::string_view::npos;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      last_lf = i;
    }
  }
  p.column = last_lf == std::string_view::npos ? offset + 1 : offset - last_lf;
  return p;
}

Status CheckStrict(std::string_view data, size_t max_bytes, size_t collection_limit) {
  if (data.size() > max_bytes) return Fail("JSON exceeds size limit");
  std::string_view text = SkipBOM(data);
  Parser walk(text, StrictOptions(collection_limit));
  if (!walk.Document(nullptr)) return Fail(ToError(text, walk.failure()));
  return Ok();
}

Result<Value> ParseStrict(std::string_view data, size_t max_bytes, size_t collection_limit) {
  if (auto checked = CheckStrict(data, max_bytes, collection_limit); !checked) {
    return Fail(checked.error());
  }
  // The limits held, so the second pass cannot fail on them; it only builds.
  std::string_view text = SkipBOM(data);
  Options build;
  build.max_depth = kMaxDepth;
  Parser parser(text, build);
  Value v;
  if (!parser.Document(&v)) return Fail(ToError(text, parser.failure()));
  return v;
}

Result<Value> Parse(std::string_view text) {
  Parser parser(text, Options{});
  Value v;
  if (!parser.Document(&v)) return Fail(ToError(text, parser.failure()));
  return v;
}

}  // namespace corvane::base::json
