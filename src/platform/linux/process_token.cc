/*
 * Takes the process as elevated exactly when its effective uid is 0.
 */
#include "platform/process_token.h"

#include <unistd.h>

namespace corvane::platform {

bool Elevated() { return ::geteuid() == 0; }

}  // namespace corvane::platform
