// The Windows-only kind "windows_service.bind": binds the certificate the run issued, already in
// LocalMachine\My, to one Microsoft service by running that service's fixed binding script
// through a winsvc::Runner, and on rollback binds the previous certificate again. The kind holds
// its runner and nothing else; one kind serves every run at once.
#pragma once

#include <memory>

#include "base/error.h"
#include "winsvc/runner.h"
#include "workflow/action.h"

namespace corvane::workflow {

// The kind, calling `runner` for its runs and rollback runs (the registry passes PowerShell).
std::shared_ptr<const Action> windowsServiceAction(std::shared_ptr<const winsvc::Runner> runner);

// A binding failure (winsvc::Failure, however wrapped) as a captured-output error with its tails
// and, when not 0, its exit code; any other error unchanged.
base::Error windowsServiceError(const base::Error& err);

}  // namespace corvane::workflow
