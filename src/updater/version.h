// Release versions as the self-update compares them: strict "major.minor.patch" texts. Pure
// functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::updater {

// Whether `candidate` is strictly newer than `current`, compared as (major, minor, patch). Both
// must be strict versions: three decimal numbers without leading zeros (except "0") and without
// prefix or suffix, each at most 65,535. Errors: "release version is not strict semantic
// versioning" for the candidate, "running version is not strict semantic versioning" for the
// current version.
base::Result<bool> IsNewer(std::string_view candidate, std::string_view current);

// Whether `text` is a version the platform may ask the agent to install: a strict version as
// IsNewer takes it, so neither pre-release nor build suffix.
bool validSemver(std::string_view text);

}  // namespace corvane::updater
