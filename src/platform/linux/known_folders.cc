#include "platform/known_folders.h"

namespace corvane::platform {

// Debian's useradd places every home directory of an ordinary account under /home; root's home
// (/root) and service accounts' homes are not user profiles.
std::string UserProfilesRoot() { return "/home"; }

// The file system hierarchy's place for state that programs keep across restarts.
std::string ProgramDataRoot() { return "/var/lib"; }

}  // namespace corvane::platform
