/*
 * Builds the loggers and the sinks their encoded lines end in. A sink is just a function from one
 * line to a status, which lets one sink wrap another and lets a caller supply its own. Levels are
 * chosen per JSON handler, so the sinks behind them pass on whatever they get.
 */
#include "daemon/service_log.h"

#include <cstdio>
#include <string>
#include <utility>

#include "logging/json_handler.h"
#include "platform/standard_streams.h"
#include "redact/handler.h"

namespace corvane::daemon {

// The flush is tried only after a complete write; a short write or a failed flush is reported as
// an error.
base::Status WriteStandardOutput(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return base::Fail("write standard output failed");
  }
  return base::Ok();
}

base::log::Sink withSyslogPriority(base::log::Sink out) {
  return [out = std::move(out)](std::string_view line) -> base::Status {
    // An encoded record begins with its time, whose text holds no quote, and then its level
    // (json_handler.h), so the first level key is the record's own.
    constexpr std::string_view kLevelKey = R"(,"level":")";
    // Each name includes its closing quote, so only a whole level matches. A record with
    // ,"level":"WARN" is passed on with "<4>" in front, even if an attribute further on reads
    // "level":"ERROR".
    constexpr std::pair<std::string_view, std::string_view> kPriorities[] = {
        {R"(DEBUG")", "<7>"}, {R"(INFO")", "<6>"}, {R"(WARN")", "<4>"}, {R"(ERROR")", "<3>"}};
    const size_t key = line.find(kLevelKey);
    if (key != std::string_view::npos) {
      const std::string_view level = line.substr(key + kLevelKey.size());
      for (const auto& [name, priority] : kPriorities) {
        if (level.starts_with(name)) return out(std::string(priority) + std::string(line));
      }
    }
    // Reached by lines without a level key or with an unlisted level; they go out unchanged.
    return out(line);
  };
}

base::log::Sink StandardOutputSink() {
  if (platform::StandardOutputIsJournal()) return withSyslogPriority(WriteStandardOutput);
  return WriteStandardOutput;
}

base::log::Logger StartupLogger(base::Clock& clock) {
  return base::log::Logger(
      redact::New(base::log::NewJSONHandler(StandardOutputSink(), base::log::Level::kInfo)),
      &clock);
}

base::log::Logger ServiceLogger(safeio::Journal& journal, eventWriter* events, base::log::Sink out,
                                base::Clock& clock) {
  std::vector<std::shared_ptr<base::log::Handler>> sinks;
  sinks.push_back(base::log::NewJSONHandler(
      [&journal](std::string_view line) -> base::Status {
        // The journal reports through its own result type, of which only the error matters to a
        // sink.
        if (auto written = journal.Write(line); !written) return base::Fail(written.error());
        return base::Ok();
      },
      base::log::Level::kDebug));
  // With no writer the sink is left out altogether, so the lambda below never holds a null
  // pointer.
  if (events != nullptr) {
    sinks.push_back(base::log::NewJSONHandler(
        [events](std::string_view line) -> base::Status {
          if (auto written = events->Write(line); !written) return base::Fail(written.error());
          return base::Ok();
        },
        base::log::Level::kError));
  }
  sinks.push_back(base::log::NewJSONHandler(std::move(out), base::log::Level::kDebug));
  return base::log::Logger(redact::New(base::log::FanOut(std::move(sinks))), &clock);
}

}  // namespace corvane::daemon
