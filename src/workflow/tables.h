// The workflow package's fixed tables, built once on first use and never changed afterwards;
// safe to read from any thread.
#pragma once

#include <set>
#include <string>

namespace re2 {
class RE2;
}

namespace corvane::workflow {

// A reference: "${", a name of letters, digits, "_", "." and "-", and "}". Group 1 is the name.
const re2::RE2& referencePattern();

// Variables whose value only a run supplies, so saving never puts a stored value in their place.
const std::set<std::string, std::less<>>& runtimeVariables();

// Runs of characters that a suggested file name may not hold.
const re2::RE2& disallowedNameRunes();

// Linux services whose starter hooks have been verified.
const std::set<std::string, std::less<>>& linuxServiceVerified();

}  // namespace corvane::workflow
