// The Windows system directory's stand-in: the one folder in which the system's own programs
// (Windows PowerShell, msiexec) are looked up. The default comes from the build settings; tests
// point it at a folder of fake programs.
//
// Safe from any thread; the override is meant to be set before the programs are run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

// The system directory's path; an error when it cannot be determined.
base::Result<std::string> SystemDirectory();

// Replaces the system directory for this process; an empty path restores the default.
void SetSystemDirectoryForTesting(std::string_view path);

// The Windows PowerShell program of the system directory ("WindowsPowerShell/v1.0/powershell"
// below it, the host's file name for "powershell.exe").
base::Result<std::string> WindowsPowerShellPath();

}  // namespace corvane::platform
