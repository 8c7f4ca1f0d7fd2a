// Folders whose place the host decides. Stateless; safe to call from any thread.
#pragma once

#include <string>

namespace corvane::platform {

// The folder that holds the profiles (home directories) of the host's interactive users, cleaned
// lexically: the Windows user-profiles folder, on Linux "/home". Everything below it belongs to
// ordinary users.
std::string UserProfilesRoot();

}  // namespace corvane::platform
