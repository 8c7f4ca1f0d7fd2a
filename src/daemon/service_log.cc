#include "daemon/service_log.h"

#include <cstdio>

#include "logging/json_handler.h"
#include "redact/handler.h"

namespace corvane::daemon {

base::Status WriteStandardOutput(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return base::Fail("write standard output failed");
  }
  return base::Ok();
}

base::log::Logger StartupLogger(base::Clock& clock) {
  return base::log::Logger(
      redact::New(base::log::NewJSONHandler(WriteStandardOutput, base::log::Level::kInfo)), &clock);
}

base::log::Logger ServiceLogger(safeio::Journal& journal, eventWriter* events, base::log::Sink out,
                                base::Clock& clock) {
  std::vector<std::shared_ptr<base::log::Handler>> sinks;
  sinks.push_back(base::log::NewJSONHandler(
      [&journal](std::string_view line) -> base::Status {
        if (auto written = journal.Write(line); !written) return base::Fail(written.error());
        return base::Ok();
      },
      base::log::Level::kDebug));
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
