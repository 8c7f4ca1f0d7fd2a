// Checks of the file and keystore names that template fields receive when a workflow is made
// from a template. They answer the configuration's own refusals, so an operator reads the same
// words at creation as at validation, and add an acceptable example where one can be derived.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::workflow {

// None for a name config::ValidFileName accepts; else config::FileNameError (identity
// config::kErrFileName), followed by ". For example: <suggestion>" when one can be derived.
base::Status CheckFileName(std::string_view name);

// None for a name config::ValidJKSName accepts. A name ending in ".jks" (any letter case) after
// at least one character is refused with the name without the extension as the example; any
// other refusal is config::KeystoreNameError.
base::Status CheckKeystoreName(std::string_view name);

// An acceptable file name derived from `name`: trimmed, one output extension dropped, runs of
// disallowed characters replaced by "-", ends trimmed, at most 64 bytes, and "-cert" added to a
// device name. Empty when nothing acceptable can be derived.
std::string SuggestFileName(std::string_view name);

}  // namespace corvane::workflow
