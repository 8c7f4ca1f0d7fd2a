#include "cmd/corvane/visible_output.h"

#include <string_view>
#include <utility>

#include "base/format.h"

namespace corvane::cli {
namespace {

constexpr base::VisibleOptions kLines{.line_breaks = true};

// The number of bytes at the end of `s` that begin a UTF-8 character whose remaining bytes are
// still to come; 0 when `s` ends with a whole character or with bytes no character can grow from
// (those are escaped at once, as they would be whatever followed).
size_t IncompleteTail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(s[n - back]);
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: look for its lead
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
      if (lead == 0xED) high = 0x9F;  // above are the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return 0;
    }
    if (back >= length) return 0;
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(s[n - back + 1]);
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}

// Whether every byte of `s` is printable ASCII, a line feed or a tab: text that passes unchanged.
bool PlainASCII(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c >= 0x7F) && c != '\n' && c != '\t') return false;
  }
  return true;
}

}  // namespace

VisibleOutput::VisibleOutput(std::ostream& sink) : sink_(sink) {}

VisibleOutput::~VisibleOutput() {
  if (held_.empty()) return;
  escaped_.clear();
  base::AppendVisible(escaped_, held_, kLines);
  sink_.write(escaped_.data(), static_cast<std::streamsize>(escaped_.size()));
}

bool VisibleOutput::Forward(std::string_view text) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::exchange(held_, std::string());
    joined.append(text);
    text = joined;
  }
  const size_t tail = IncompleteTail(text);
  held_.assign(text.substr(text.size() - tail));
  text.remove_suffix(tail);
  if (text.empty()) return sink_.good();
  if (PlainASCII(text)) {
    sink_.write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    escaped_.clear();
    base::AppendVisible(escaped_, text, kLines);
    sink_.write(escaped_.data(), static_cast<std::streamsize>(escaped_.size()));
  }
  return sink_.good();
}

VisibleOutput::int_type VisibleOutput::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return Forward(std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize VisibleOutput::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  return Forward(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

int VisibleOutput::sync() {
  sink_.flush();
  return sink_.good() ? 0 : -1;
}

}  // namespace corvane::cli
