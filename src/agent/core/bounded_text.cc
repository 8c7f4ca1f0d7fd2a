/*
 * Assembles an event whose texts are each cut separately to their own byte limit, so one long
 * field never shortens another; the time passes through.
 */
#include "agent/core/bounded_text.h"

namespace corvane::agent {

Event boundedEvent(base::Time at, std::string_view type, std::string_view resource,
                   std::string_view job_id, std::string_view message) {
  return Event{
      .at = at,
      .type = base::BoundedUTF8(type, kEventTypeBytes),
      .resource = base::BoundedUTF8(resource, kEventResourceBytes),
      .job_id = base::BoundedUTF8(job_id, kEventJobIDBytes),
      .message = base::BoundedUTF8(message, kEventMessageBytes),
  };
}

}  // namespace corvane::agent
