// The built-in kind that runs one local program: an absolute executable started directly (no
// command shell, no search path) with a list of arguments, extra environment entries and
// accepted exit codes, keeping the tail of each output stream. Stateless; one kind serves every
// run at once.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "workflow/action.h"

namespace corvane::workflow {

// The most bytes of each output stream a run keeps (the last ones).
inline constexpr size_t kProcessTailLimit = 16384;

// Its dry run starts nothing and refuses, in the run's words, every input the run would refuse
// before it starts the program: a program or a working directory another account could replace
// or lead elsewhere, arguments, environment entries or accepted exit codes it cannot pass on. A
// working directory missing at the dry run is no refusal: an earlier step may make it.
std::shared_ptr<const Action> processAction();

// Starts the program the inputs describe, waits for it and answers {exitCode, stdout, stderr}.
// When the context ends first only the program is killed, never what it started. A failure to
// start, a kill and an exit code not accepted fail with an OutputError carrying the output tails.
base::Result<Map> runProcess(const base::Context& ctx, const ActionContext& actx,
                             const Map& inputs);

}  // namespace corvane::workflow
