// The host's system event log, where a service leaves the failures an administrator must see
// even when the service's own logs are out of reach. The Windows Event Log on Windows; on Linux
// the system logger's socket, one syslog datagram per event.
//
// Thread safety: an EventLog may be used from several threads; each event is one datagram.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

// The system logger's socket.
inline constexpr std::string_view kSystemLogSocket = "/dev/log";

// The line break between the lines of one event's text, a host rule: CR LF on Windows; a line
// feed on Linux, where the system journal keeps a record that holds a carriage return as binary
// data instead of text.
std::string_view EventLineBreak();

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Records `text` as one error event of the source; the caller bounds its length. On Linux the
  // text is written so that the system journal keeps it as text: each character the journal
  // would keep only as binary data (a control character other than line feed and tab, a
  // noncharacter, a byte that is no part of valid UTF-8) is written as its escape (`\r`, `\x1b`,
  // `\u0085`, `\ufffe`, `\xff`: those of base::Visible), so the event may take up to four times
  // the text's bytes. The rest is sent as given, backslashes included.
  virtual base::Status Report(std::string_view text) = 0;
};

// Opens the event source `source` (the service's name). On Linux: connects a datagram socket to
// `socket_path` (tests give their own); each event is "<27>" (facility daemon, severity error),
// the source, "[" the process ID "]: " and the text. An error, matching kErrNotExist when the
// socket does not exist, when the logger cannot be reached.
base::Result<std::unique_ptr<EventLog>> OpenEventLog(
    std::string_view source, std::string_view socket_path = kSystemLogSocket);

}  // namespace corvane::platform
