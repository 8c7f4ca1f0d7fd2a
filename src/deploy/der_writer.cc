/*
 * Builds DER values from the inside out as byte vectors: contents are made first, Header then
 * supplies the tag and length in front of them, and a finished element can serve as contents of an
 * outer one.
 */
#include "deploy/der_writer.h"

#include <charconv>

namespace corvane::deploy::der {

std::vector<uint8_t> Header(uint8_t tag, size_t length) {
  std::vector<uint8_t> out{tag};
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return out;
  }
  // Long form: the length bytes are gathered lowest first and written highest first, after a byte
  // holding their count. A length of 300 is 0x012C and gives 82 01 2C after the tag.
  uint8_t bytes[sizeof(size_t)];
  int n = 0;
  for (size_t v = length; v != 0; v >>= 8) bytes[n++] = static_cast<uint8_t>(v & 0xff);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
  return out;
}

std::vector<uint8_t> Element(uint8_t tag, std::span<const uint8_t> content) {
  std::vector<uint8_t> out = Header(tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> Element(uint8_t tag, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t size = 0;
  for (const auto& p : parts) size += p.size();
  std::vector<uint8_t> out = Header(tag, size);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Integer(uint64_t value) {
  std::vector<uint8_t> content;
  // Runs at least once, so zero still gets one content byte.
  do {
    content.insert(content.begin(), static_cast<uint8_t>(value & 0xff));
    value >>= 8;
  } while (value != 0);
  // A set top bit would read as negative, so 128 becomes 02 02 00 80.
  if (content.front() & 0x80) content.insert(content.begin(), 0);
  return Element(kInteger, content);
}

std::vector<uint8_t> OID(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view part = dotted.substr(0, dot);
    uint64_t v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    arcs.push_back(v);
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  std::vector<uint8_t> content;
  auto base128 = [&content](uint64_t v) {
    // Ten groups of seven bits hold any 64-bit value.
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v != 0);
    while (n > 0) {
      --n;
      content.push_back(static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
    }
  };
  // The first two arcs share one number: 1.2 gives 1 * 40 + 2 = 42. A later arc of 840 is 6 * 128
  // + 72 and becomes 86 48, the top bit marking that more bytes follow.
  if (arcs.size() >= 2) base128(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return Element(kOID, content);
}

}  // namespace corvane::deploy::der
