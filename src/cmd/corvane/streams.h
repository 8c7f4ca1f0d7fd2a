// The standard streams of one run of the command-line client.
#pragma once

#include <ostream>

#include "platform/console.h"

namespace corvane::cli {

struct Streams {
  // Standard input: the secret of --stdin, and the console of the hidden prompt.
  platform::StandardInput& in;
  // Results.
  std::ostream& out;
  // Errors, refusals and prompts, one line each.
  std::ostream& err;
};

}  // namespace corvane::cli
