/*
 * Carries out the lock, unlock and status commands on the lock file in the data directory.
 * runConfigLock sorts the words into an action, checks elevation and only then builds the path and
 * acts, so a malformed command gets the usage line whoever runs it. Locking, unlocking and the
 * elevation check go through the record from lockTools, while status calls configlock::Read
 * directly, so replacing the record does not replace reading.
 */
#include "cmd/corvane/config_lock.h"

#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/render.h"
#include "configlock/writer.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kUsageLine =
    "usage: corvane lock [--reason TEXT] | corvane lock status | corvane unlock";
constexpr std::string_view kStatusNotElevated =
    "the configuration lock file is readable only by administrators and root; run corvane lock "
    "status elevated (Run as administrator) or with sudo, or read config_lock in corvane status";

}  // namespace

// The record is built on the first call, and every call returns the same object. A function
// assigned through the reference therefore stays in use until it is assigned again.
LockTools& lockTools() {
  static LockTools tools{
      .elevated = [] { return configlock::writer::Elevated(); },
      .lock = [](std::string_view path, std::string_view reason,
                 base::Time now) { return configlock::writer::Lock(path, reason, now); },
      .unlock = [](std::string_view path) { return configlock::writer::Unlock(path); },
  };
  return tools;
}

// Each part is added only when its field is set: a locked state with just the reason "audit" gives
// "Configuration lock: on (audit)".
std::string describeLock(const configlock::State& state) {
  if (!state.locked) return "Configuration lock: off";
  // Reading the file refuses control characters in its texts; Visible also shows the
  // noncharacters and invalid bytes that check lets through.
  std::string text = "Configuration lock: on";
  if (!state.since.IsZero()) text += " since " + state.since.FormatSeconds();
  if (!state.by.empty()) text += " by " + base::Visible(state.by);
  if (!state.reason.empty()) text += " (" + base::Visible(state.reason) + ")";
  if (!state.error.empty()) text += "; " + base::Visible(state.error);
  return text;
}

int runConfigLock(std::string_view word, const std::vector<std::string>& args,
                  std::string_view data_dir, bool json, const Streams& io) {
  std::vector<std::string> rest;
  std::optional<std::string> reason;
  // --reason takes the next word whatever it is, so `lock --reason status` locks with the reason
  // "status" instead of showing the state. When the option is repeated, the last value wins.
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] != "--reason") {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) {
      io.err << "--reason requires a value\n";
      return kExitUsage;
    }
    reason = args[++i];
  }
  enum class Action { kStatus, kLock, kUnlock, kNone } action = Action::kNone;
  // Only locking accepts a reason; `lock status --reason x` matches no branch and ends at the
  // usage line. The test is on presence, so an empty reason counts as given here.
  if (word == "lock" && rest.size() == 1 && rest[0] == "status" && !reason) {
    action = Action::kStatus;
  } else if (word == "unlock" && rest.empty() && !reason) {
    action = Action::kUnlock;
  } else if (word == "lock" && rest.empty()) {
    action = Action::kLock;
  }
  if (action == Action::kNone) {
    io.err << kUsageLine << '\n';
    return kExitUsage;
  }
  const LockTools& tools = lockTools();
  if (!tools.elevated()) {
    io.err << (action == Action::kStatus ? kStatusNotElevated
                                         : configlock::writer::ErrNotElevated.message())
           << '\n';
    return kExitUsage;
  }
  const std::string path = configlock::Path(data_dir);

  if (action == Action::kStatus) {
    const configlock::State state = configlock::Read(path);
    if (json) {
      io.out << marshalPrinted(state) << '\n';
    } else {
      io.out << describeLock(state) << '\n';
    }
    return kExitOK;
  }
  if (action == Action::kUnlock) {
    // The result has two levels: an error means the removal failed, while false means there was no
    // lock to remove. The second still exits with kExitOK, so unlocking twice is not a failure.
    base::Result<bool> removed = tools.unlock(path);
    if (!removed) {
      io.err << base::Visible(removed.error().message()) << '\n';
      return kExitFailed;
    }
    if (json) {
      io.out << (*removed ? R"({"removed":true})" : R"({"removed":false})") << '\n';
    } else if (*removed) {
      io.out << "Configuration lock is off. Dashboard-assigned workflows can be approved again; "
                "the service applies the change within a minute.\n";
    } else {
      io.out << "Configuration lock was not on.\n";
    }
    return kExitOK;
  }
  // From here a missing reason and an empty one are the same text. The check comes before the lock
  // call, so a refused reason changes nothing.
  const std::string text = reason.value_or("");
  if (!configlock::ValidReason(text)) {
    io.err << "the configuration lock reason must be one line of at most "
           << configlock::kMaxReasonChars << " characters\n";
    return kExitUsage;
  }
  base::Result<configlock::File> written = tools.lock(path, text, base::SystemClock().Now());
  if (!written) {
    io.err << base::Visible(written.error().message()) << '\n';
    return kExitFailed;
  }
  if (json) {
    io.out << marshalPrinted(*written) << '\n';
  } else {
    io.out << "Configuration lock is on. The agent refuses configuration changes proposed by the "
              "Corvane platform (dashboard-assigned workflows) until an administrator runs "
              "corvane unlock; renewals, deployments and local edits continue. The service "
              "applies the change within a minute.\n";
  }
  return kExitOK;
}

}  // namespace corvane::cli
