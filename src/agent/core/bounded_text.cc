#include "agent/core/bounded_text.h"

#include <algorithm>

#include "base/utf8.h"

namespace corvane::agent {

std::string boundedDiscoveryText(std::string_view text, size_t limit) {
  // Most texts are valid already: cut them at a character start without decoding.
  if (base::ValidUTF8(text)) {
    if (text.size() <= limit) return std::string(text);
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
  }
  std::string out;
  out.reserve(std::min(text.size(), limit));
  while (!text.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text, size);
    // A replacement rune of one byte is an invalid sequence; a real U+FFFD takes three.
    if (r != base::kReplacementRune || size != 1) {
      if (out.size() + size > limit) break;
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  return out;
}

Event boundedEvent(base::Time at, std::string_view type, std::string_view resource,
                   std::string_view job_id, std::string_view message) {
  return Event{
      .at = at,
      .type = boundedDiscoveryText(type, kEventTypeBytes),
      .resource = boundedDiscoveryText(resource, kEventResourceBytes),
      .job_id = boundedDiscoveryText(job_id, kEventJobIDBytes),
      .message = boundedDiscoveryText(message, kEventMessageBytes),
  };
}

}  // namespace corvane::agent
