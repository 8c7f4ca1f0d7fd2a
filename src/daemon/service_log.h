// The service logger: the redaction handler around a fan-out of JSON records to the activity
// journal (debug and above), the Event Log (error only, when its source opened) and standard
// output (debug and above), so that every record is scrubbed once before any sink sees it.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/event_writer.h"
#include "logging/json_handler.h"
#include "safeio/journal.h"

namespace corvane::daemon {

// Writes encoded records to standard output, each flushed at once so that a supervisor reading
// the output sees every record as it happens.
base::Status WriteStandardOutput(std::string_view line);

// The start-up logger: redaction around JSON records on standard output at info level.
base::log::Logger StartupLogger(base::Clock& clock = base::SystemClock());

// The service logger. `journal` and `events` (null: no Event Log sink) must outlive it; `out`
// receives the standard output records (tests give their own).
base::log::Logger ServiceLogger(safeio::Journal& journal, eventWriter* events,
                                base::log::Sink out = WriteStandardOutput,
                                base::Clock& clock = base::SystemClock());

}  // namespace corvane::daemon
