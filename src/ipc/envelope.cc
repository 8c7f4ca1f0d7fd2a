/*
 * Turns request and response envelopes into JSON text and back. A request is parsed strictly into
 * a tree, from which the version and command are read, while the payload is cut out of the
 * original text by its offset so that its spelling survives. Responses go through one field table
 * in both directions, and data already held as JSON text is spliced in after the rest is written.
 */
#include "ipc/envelope.h"

#include <cstring>
#include <utility>

#include "base/json/bind.h"

namespace corvane::ipc {
namespace json = base::json;
namespace {

// The end of the value that begins at `at` in `text`, which the strict reader has accepted.
size_t ValueEnd(std::string_view text, size_t at) {
  auto string_end = [&](size_t i) {  // text[i] is the opening quote
    for (i++; i < text.size(); i++) {
      if (text[i] == '\\') {
        i++;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  };
  const char first = text[at];
  if (first == '"') return string_end(at);
  if (first == '{' || first == '[') {
    // One counter serves braces and brackets because the strict reader has already paired them. In
    // {"a":["}"]} the depth goes 1, 2, 1, 0: the brace inside the string is jumped over.
    size_t depth = 0;
    for (size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(i);
        continue;
      }
      if (c == '{' || c == '[') {
        depth++;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      i++;
    }
    return text.size();
  }
  size_t i = at;
  while (i < text.size() && std::strchr(" \t\r\n,]}", text[i]) == nullptr) i++;
  return i;
}

// The decoded strings of a request tree may be parts of a secret payload.
void Wipe(json::Value& v) {
  base::CleanseString(v.mutable_text());
  for (json::Value& item : v.items()) Wipe(item);
  for (json::Member& m : v.object().members()) Wipe(m.value);
}

// Declare it after the tree it refers to: locals are destroyed in reverse order, so the wipe runs
// while the tree still exists, whichever return is taken.
struct WipeOnExit {
  json::Value& tree;
  ~WipeOnExit() { Wipe(tree); }
};

}  // namespace

const json::Table<Response>& Response::JsonTable() {
  static const json::Table<Response> table{
      json::Field("ok", &Response::ok),
      json::Optional("code", &Response::code),
      json::Optional("message", &Response::message),
      json::Optional("data", &Response::data),
  };
  return table;
}

base::Result<Request> DecodeRequest(std::string_view body) {
  auto tree = json::ParseStrict(body, MaxMessage);
  if (!tree) return base::Fail(std::move(tree.error()));
  WipeOnExit wipe{*tree};
  const std::string_view text = json::SkipBOM(body);
  json::BindState state(text, /*disallow_unknown=*/true);
  if (!tree->is_object()) return base::Fail(state.TypeError(*tree));

  Request request;
  for (const json::Member& m : tree->object().members()) {
    // The strict reader has refused keys that differ only in letter case.
    const std::string key = json::FoldKey(m.key);
    if (key != "version" && key != "command" && key != "payload") {
      return base::Fail(state.UnknownField(m.key));
    }
    if (m.value.is_null()) {
      // Null reads as a missing key, except that a payload keeps its text.
      if (key == "payload") request.payload = base::SecretBuffer(std::string_view("null"));
      continue;
    }
    state.Push(key);
    base::Status read = base::Ok();
    if (key == "version") {
      read = json::Codec<int64_t>::Read(m.value, request.version, state);
    } else if (key == "command") {
      read = json::Codec<std::string>::Read(m.value, request.command, state);
    } else {
      // The offset counts from after any byte order mark, hence text and not body. Slicing keeps a
      // number such as 1.50 as it was sent.
      const size_t at = m.value.offset();
      request.payload = base::SecretBuffer(text.substr(at, ValueEnd(text, at) - at));
    }
    state.Pop();
    if (!read) return base::Fail(std::move(read.error()));
  }
  return request;
}

base::Result<base::SecretBuffer> EncodeRequest(std::string_view command,
                                               const base::SecretBuffer& payload) {
  std::string head = R"({"version":1,"command":)";
  json::AppendQuoted(head, command);
  head += R"(,"payload":)";
  const std::string_view value = payload.empty() ? std::string_view("null") : payload.view();
  // The 1 is the closing brace. Command "status" with an empty payload gives 42 + 4 + 1 = 47
  // bytes.
  const size_t size = head.size() + value.size() + 1;
  if (size > MaxMessage) return base::Fail(base::Error("request too large"));
  base::SecretBuffer out;
  out.Reserve(size);
  out.Append(head);
  out.Append(value);
  out.Append("}");
  return out;
}

std::string EncodeResponse(const Response& response) {
  std::string out = json::Marshal(response);
  if (response.data_text.empty()) return out;
  // "data" is the last key: the text goes in before the closing brace.
  constexpr std::string_view kKey = R"(,"data":)";
  out.reserve(out.size() + kKey.size() + response.data_text.size());
  // The brace is put back below. The comma in kKey always has a member before it, since "ok" is
  // written even when false. Leave data unset when data_text is used, or the key would appear
  // twice.
  out.pop_back();
  out += kKey;
  out += response.data_text;
  out += '}';
  return out;
}

base::Result<Response> DecodeResponse(std::string_view body) {
  Response response;
  if (auto ok = json::DecodeLenient(body, response); !ok) return base::Fail(std::move(ok.error()));
  return response;
}

}  // namespace corvane::ipc
