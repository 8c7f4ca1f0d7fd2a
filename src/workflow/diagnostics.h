// Captured program output and the diagnostics of a run's first failed step: a bounded tail of
// each output stream, the error a program-running kind answers with its tails, and the failure
// record the service reads from a run's result, with every known secret removed from the tails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "workflow/step_failure.h"
#include "workflow/value.h"

namespace corvane::workflow {

class Registry;

// Keeps the last `limit` bytes written to it and whether anything was dropped. Written by the
// task that drains one output stream while the step's thread may read it: every method holds the
// buffer's lock for its whole body.
class tailBuffer {
 public:
  static constexpr size_t kDefaultLimit = 16384;
  explicit tailBuffer(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Always takes everything, so the writer never sees a short write.
  size_t Write(std::string_view bytes);
  // The kept bytes, each run of bytes that is not valid UTF-8 shown as one U+FFFD.
  std::string String() const;
  // True once any byte has been dropped.
  bool Truncated() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::string data_;      // guarded by mu_
  bool dropped_ = false;  // guarded by mu_
};

// The failure of a program-running kind, carried as the payload of its base::Error (whose text is
// `message`); found along the wrapped chain with As<OutputError>().
struct OutputError {
  std::string message{};
  std::optional<int64_t> exit_code{};
  std::string stdout_tail{};
  std::string stderr_tail{};
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool redacted = false;  // the producer already replaced secret text in the tails
  // The outputs the failed attempt still answers (a program's exit code and output texts).
  std::optional<Map> outputs{};
};

// An error carrying `output` as its payload.
base::Error MakeOutputError(OutputError output);

// The failure record of `step` from its error and outputs (may be null), with every form of every
// secret text removed from the tails (and, from a truncated tail, the bytes that may hold the end
// of a secret whose start was cut off).
StepFailure stepFailure(const base::Error& err, const Map* outputs,
                        std::span<const std::string_view> secrets,
                        const config::WorkflowStep& step);

// The texts of the workflow's sensitive inputs (declared sensitive by the kind, or with a
// sensitive name): from the resolved inputs of each step where the run recorded them, else the
// stored inputs; texts of at least 4 bytes (trimmed) that hold no reference. `registry` may be
// null.
std::vector<std::string> sensitiveInputValues(const Registry* registry,
                                              const std::map<std::string, Map>& resolved,
                                              const config::Workflow& workflow);

// Visits every text in `value` (nested ones included); a point in time is visited as its text
// form.
void walkStrings(const Value& value, const std::function<void(std::string_view)>& visit);

}  // namespace corvane::workflow
