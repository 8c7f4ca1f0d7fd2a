// The launching app's verification: the broker serves only the installed desktop app beside its
// own executable, run by the same account in the same logon and desktop session, and it holds
// that process open until it ends, so that a reused process ID never passes for it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/process_handle.h"

namespace corvane::broker {

// The desktop app's executable, by its Windows name, beside the broker's own.
inline constexpr std::string_view kAppImageName = "Corvane.Agent.Ui.exe";

// The verified launching app.
struct Parent {
  uint32_t pid = 0;
  platform::ProcessHandle handle;
  std::string userSID;
  uint64_t logon = 0;
};

// Checks, in this order, that process `pid` is there, runs the app beside the broker's own
// executable (path compared ignoring letter case), acts for the broker's own account, and belongs
// to the interactive logon the broker's elevation is linked to and to the same desktop session.
// The first failing check decides the message. `table` is where processes are read (tests).
base::Result<Parent> verifyParent(uint32_t pid,
                                  const platform::ProcessTable& table = platform::ProcessTable::Host());

// The full path of the process's executable.
base::Result<std::string> processImagePath(const platform::ProcessHandle& process);

}  // namespace corvane::broker
