#include "release/document.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json/decoder.h"
#include "base/format.h"

namespace corvane::release {
namespace {

using base::json::Decoder;
using base::json::Kind;
using base::json::Object;
using base::json::Value;

// Tears a tree down from the leaves through an explicit list, so that destroying a deep document
// costs no stack.
void Dismantle(Object& object) {
  std::vector<Value> pending;
  for (auto& m : object.members()) pending.push_back(std::move(m.value));
  object.members().clear();
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    for (auto& item : v.items()) pending.push_back(std::move(item));
    v.items().clear();
    for (auto& m : v.object().members()) pending.push_back(std::move(m.value));
    v.object().members().clear();
  }
}

// One open container while a document is read.
struct OpenContainer {
  Value value{};
  std::string key{};                     // of the member being read, in an object
  std::unordered_set<std::string> keys{};  // seen in this object, byte for byte
};

base::Error InvalidJSON() { return base::Error("release manifest is invalid JSON"); }

}  // namespace

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    Dismantle(object_);
    object_ = std::move(other.object_);
  }
  return *this;
}

Document::~Document() { Dismantle(object_); }

base::Result<Document> Decode(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxDocumentBytes) {
    return base::Fail("release manifest size is invalid");
  }
  Decoder::Limits limits = Decoder::LenientLimits();
  // The nesting is bounded by the input size alone; the walk below keeps its own stack.
  limits.max_depth = kMaxDocumentBytes + 1;
  Decoder d(raw, limits);
  if (!d.Start()) return base::Fail(InvalidJSON());

  std::vector<OpenContainer> open;
  Value root;
  bool done = false;
  // Places a complete value into the innermost open container, or makes it the document.
  auto attach = [&](Value v) {
    if (open.empty()) {
      root = std::move(v);
      done = true;
      return;
    }
    OpenContainer& top = open.back();
    if (top.value.is_array()) {
      top.value.items().push_back(std::move(v));
    } else {
      top.value.object().Append(std::move(top.key), std::move(v));
    }
  };
  bool need_value = true;
  while (!done) {
    if (need_value) {
      need_value = false;
      if (!d.Peek()) return base::Fail(InvalidJSON());
      switch (d.kind()) {
        case Kind::kNull:
          if (!d.ReadNull()) return base::Fail(InvalidJSON());
          attach(Value::Null());
          break;
        case Kind::kBool: {
          bool b = false;
          if (!d.ReadBool(b)) return base::Fail(InvalidJSON());
          attach(Value::Bool(b));
          break;
        }
        case Kind::kNumber: {
          std::string_view text;
          if (!d.ReadNumber(text)) return base::Fail(InvalidJSON());
          auto number = Value::Number(text);
          if (!number) return base::Fail(InvalidJSON());
          attach(std::move(*number));
          break;
        }
        case Kind::kString: {
          std::string_view text;
          if (!d.ReadString(text)) return base::Fail(InvalidJSON());
          attach(Value::String(std::string(text)));
          break;
        }
        case Kind::kObject:
          if (!d.BeginObject()) return base::Fail(InvalidJSON());
          open.push_back(OpenContainer{.value = Value::MakeObject()});
          break;
        case Kind::kArray:
          if (!d.BeginArray()) return base::Fail(InvalidJSON());
          open.push_back(OpenContainer{.value = Value::Array()});
          break;
      }
      if (done) break;
    }
    // The next entry of the innermost container, or its end.
    OpenContainer& top = open.back();
    bool more = false;
    if (top.value.is_object()) {
      std::string_view key;
      if (!d.NextMember(key, more)) return base::Fail(InvalidJSON());
      if (more) {
        if (!top.keys.emplace(key).second) {
          return base::Fail(base::Errorf("release manifest contains duplicate field {}",
                                         base::Quote(key)));
        }
        top.key.assign(key);
        need_value = true;
        continue;
      }
    } else {
      if (!d.NextItem(more)) return base::Fail(InvalidJSON());
      if (more) {
        need_value = true;
        continue;
      }
    }
    Value finished = std::move(top.value);
    open.pop_back();
    attach(std::move(finished));
  }
  Document document(root.is_object() ? std::move(root.object()) : Object());
  if (!d.Finish()) return base::Fail("release manifest has trailing data");
  if (!root.is_object() || document.object().empty()) {
    // `root` may still hold a deep array; tear it down without recursion.
    Object holder;
    holder.Append("", std::move(root));
    Dismantle(holder);
    return base::Fail("release manifest must be a JSON object");
  }
  return document;
}

namespace {

// Writes `s` as the canonical form's string: quote and backslash escaped, \b \f \n \r \t for
// those controls, \u00xx for the other characters below 0x20, everything else as itself.
void AppendCanonicalString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One step of the canonical writer: a value to write, a member key (with its colon) or a
// single punctuation character.
struct Step {
  const Value* value = nullptr;
  const std::string* key = nullptr;
  char text = 0;
};

// Pushes the steps that write an object's members (sorted by key) and its closing brace, in
// reverse, onto `stack`; the opening brace is written by the caller.
void PushMembers(std::vector<Step>& stack, std::vector<const base::json::Member*> members) {
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key < b->key; });
  stack.push_back(Step{.text = '}'});
  for (size_t i = members.size(); i-- > 0;) {
    stack.push_back(Step{.value = &members[i]->value});
    stack.push_back(Step{.key = &members[i]->key});
    if (i > 0) stack.push_back(Step{.text = ','});
  }
}

}  // namespace

base::Result<std::string> CanonicalUnsigned(const Document& document) {
  std::vector<const base::json::Member*> top;
  for (const auto& m : document.object().members()) {
    if (m.key != "signature") top.push_back(&m);
  }
  std::string out;
  out.push_back('{');
  std::vector<Step> stack;
  PushMembers(stack, std::move(top));
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.text != 0) {
      out.push_back(step.text);
      continue;
    }
    if (step.key != nullptr) {
      if (!IsASCII(*step.key)) return base::Fail("release manifest keys must be ASCII");
      AppendCanonicalString(out, *step.key);
      out.push_back(':');
      continue;
    }
    const Value& v = *step.value;
    switch (v.kind()) {
      case Kind::kNull: out += "null"; break;
      case Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
      case Kind::kNumber:
        if (!v.AsInt64()) return base::Fail("signed release numbers must be integers");
        out += v.text();
        break;
      case Kind::kString:
        if (!IsASCII(v.text())) return base::Fail("signed release strings must be ASCII");
        AppendCanonicalString(out, v.text());
        break;
      case Kind::kArray:
        out.push_back('[');
        stack.push_back(Step{.text = ']'});
        for (size_t i = v.items().size(); i-- > 0;) {
          stack.push_back(Step{.value = &v.items()[i]});
          if (i > 0) stack.push_back(Step{.text = ','});
        }
        break;
      case Kind::kObject: {
        out.push_back('{');
        std::vector<const base::json::Member*> members;
        members.reserve(v.object().size());
        for (const auto& m : v.object().members()) members.push_back(&m);
        PushMembers(stack, std::move(members));
        break;
      }
    }
  }
  return out;
}

}  // namespace corvane::release
