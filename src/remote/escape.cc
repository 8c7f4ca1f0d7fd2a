/*
 * Escapes bytes for URLs and form bodies from one shared set of unreserved characters; the path
 * and query forms differ in the extra characters they keep and in how they write a space.
 */
#include "remote/escape.h"

#include <algorithm>

namespace corvane::remote {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendPercent(std::string& out, char c) {
  // Where char is signed, a byte such as 0xC3 is negative and would index before kHex; unsigned,
  // it gives "%C3".
  const auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c) || std::string_view("!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> form) {
  // Stable, so pairs with equal keys keep the order the caller gave them.
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace corvane::remote
