// The diagnostics of a run's first failed step, kept in memory with the run's result for the
// service's failure report and never serialised. Built once by stepFailure (diagnostics.h) and
// not changed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::workflow {

struct StepFailure {
  std::string step_id{};
  std::string action{};
  std::optional<int64_t> exit_code{};
  std::string stdout_tail{};  // with every known secret replaced
  std::string stderr_tail{};
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool redacted = false;  // the producer redacted, a prefix was dropped or a secret replaced
  // Bytes at the ends of the tails that stepFailure's redaction replaced unchecked, having reached
  // its bound on work (redact/occurrences.h).
  size_t withheld = 0;

  friend bool operator==(const StepFailure&, const StepFailure&) = default;
};

}  // namespace corvane::workflow
