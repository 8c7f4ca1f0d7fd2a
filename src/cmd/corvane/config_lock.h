// `corvane lock [--reason TEXT]`, `corvane lock status` and `corvane unlock`: an elevated
// administrator turns the configuration lock on and off and reads it, directly on config.lock in
// the data directory, without the service (which reads the file on its own passes).
//
// lockTools is the one replaceable record of the writer's operations; tests swap it before a run
// and put it back. Runs on the client's one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/corvane/streams.h"
#include "configlock/configlock.h"

namespace corvane::cli {

struct LockTools {
  std::function<bool()> elevated;
  std::function<base::Result<configlock::File>(std::string_view path, std::string_view reason,
                                               base::Time now)>
      lock;
  std::function<base::Result<bool>(std::string_view path)> unlock;
};
// The configuration-lock writer's operations: elevation, Lock and Unlock.
LockTools& lockTools();

// The one-line text of a lock state: "Configuration lock: off", or "Configuration lock: on" with
// " since <UTC second>", " by <account>", " (<reason>)" and "; <error>" as far as they are known.
std::string describeLock(const configlock::State& state);

// `lock` or `unlock` (`word`) with the words after it, on the data directory.
int runConfigLock(std::string_view word, const std::vector<std::string>& args,
                  std::string_view data_dir, bool json, const Streams& io);

}  // namespace corvane::cli
