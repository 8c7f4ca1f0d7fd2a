// The cuts that platform requests and refusals apply to free text before it travels: by
// characters (code points) or by bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace corvane::cloud {

// The first `n` characters of `s`; each byte of an invalid sequence counts as one character.
using base::FirstCharacters;

// `s` without every byte that is not part of a well-formed UTF-8 sequence.
std::string DropInvalidUTF8(std::string_view s);

}  // namespace corvane::cloud
