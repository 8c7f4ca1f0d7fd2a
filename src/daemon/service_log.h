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

// `out` with each encoded record led by the syslog priority of its level, as the service
// manager's journal reads it at the start of a line: "<7>" debug, "<6>" info, "<4>" warning,
// "<3>" error. The journal files the line without the prefix.
base::log::Sink withSyslogPriority(base::log::Sink out);

// Where the service's standard output records go: WriteStandardOutput, through
// withSyslogPriority when standard output is the journal's stream (platform::
// StandardOutputIsJournal, asked once here), so that the journal keeps each record at its level.
base::log::Sink StandardOutputSink();

// The start-up logger: redaction around JSON records on standard output at info level.
base::log::Logger StartupLogger(base::Clock& clock = base::SystemClock());

// The service logger. `journal` and `events` (null: no Event Log sink) must outlive it; `out`
// receives the standard output records (tests give their own).
base::log::Logger ServiceLogger(safeio::Journal& journal, eventWriter* events,
                                base::log::Sink out = StandardOutputSink(),
                                base::Clock& clock = base::SystemClock());

}  // namespace corvane::daemon
