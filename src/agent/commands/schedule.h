// The periodic task schedule as seen from outside the work pass: the schedule block of the status
// document, the moves of due times after an accepted configuration change, and `schedule.run`
// (scheduleStatusLocked, rescheduleLocked and runScheduledTask of Agent, schedule.cc).
#pragma once

#include <string_view>

namespace corvane::agent {

// The tasks `schedule.run` makes due at once.
inline constexpr std::string_view kTaskScan = "scan";
inline constexpr std::string_view kTaskManaged = "managed";
inline constexpr std::string_view kTaskRenewal = "renewal";
inline constexpr std::string_view kTaskPurge = "purge";

// Refusals of `schedule.run` (besides enqueue's and the readiness check's own texts).
inline constexpr std::string_view kPurgeDisabledText =
    "enable the scheduled removal of superseded Windows store certificates first";
inline constexpr std::string_view kManagedDisabledText =
    "enable checks for internal endpoints assigned by Corvane first";
inline constexpr std::string_view kUnknownTaskText =
    "unknown scheduled task; use scan, managed, renewal or purge";

// Logged when the times rescheduleLocked moved could not be written.
inline constexpr std::string_view kRescheduleNotSavedText =
    "schedule change persistence failed; the new interval applies after the current wait";

}  // namespace corvane::agent
