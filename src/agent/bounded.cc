/*
 * Cuts texts and event lists down to fixed byte bounds. boundedEvents sends each event through
 * boundedEvent, which cuts its four texts with boundedDiscoveryText, and charges the encoded size
 * of the cut event to the list's budget.
 */
#include "agent/bounded.h"

#include <algorithm>

#include "base/json/bind.h"
#include "base/utf8.h"

namespace corvane::agent {

std::string boundedDiscoveryText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  while (!text.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text, size);
    // A replacement rune of one byte is an invalid sequence; a real U+FFFD takes three.
    const bool valid = !(r == base::kReplacementRune && size == 1);
    if (valid) {
      // Removed invalid bytes do not count. The first character that would cross the limit ends
      // the text: with limit 4, "abc" followed by a two-byte character gives "abc".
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

std::vector<Event> boundedEvents(const std::vector<Event>& events) {
  const size_t first = events.size() > kMaxEvents ? events.size() - kMaxEvents : 0;
  std::vector<Event> kept;
  size_t size = 2;  // the list's brackets
  // The newest events stand last, so walking backwards makes the budget drop the oldest.
  for (size_t i = events.size(); i > first; --i) {
    const Event& e = events[i - 1];
    Event bounded = boundedEvent(e.at, e.type, e.resource, e.job_id, e.message);
    const size_t encoded = base::json::Marshal(bounded).size();
    // Every event after the first adds a comma: two of 100 bytes give 102, then 203.
    const size_t next = size + encoded + (kept.empty() ? 0 : 1);
    if (next > kMaxEventsBytes) break;
    size = next;
    kept.push_back(std::move(bounded));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace corvane::agent
