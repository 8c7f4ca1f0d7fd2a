// Folders whose place the host decides. Stateless; safe to call from any thread.
#pragma once

#include <string>

namespace corvane::platform {

// The folder that holds the profiles (home directories) of the host's interactive users, cleaned
// lexically: the Windows user-profiles folder, on Linux "/home". Everything below it belongs to
// ordinary users.
std::string UserProfilesRoot();

// The folder of machine-wide application data, where services keep their data directories: the
// Windows ProgramData folder, on Linux "/var/lib".
std::string ProgramDataRoot();

}  // namespace corvane::platform
