// Standard input of a command-line client: its bytes, whether it is an interactive console, and
// one line typed there with echo switched off (for a secret). On Linux a console is a terminal
// whose settings can be read (isatty and tcgetattr); echo is switched off through termios.
//
// One object per input; its calls must not overlap. ReadHiddenLine may be woken from another
// thread by cancelling the context it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"

namespace corvane::platform {

class StandardInput {
 public:
  virtual ~StandardInput() = default;

  // Reads what is available, at most buffer.size() bytes; 0 at the end of the input. Nothing is
  // buffered here, so no copy of what was read stays behind in this object.
  virtual base::Result<size_t> Read(std::span<uint8_t> buffer) = 0;

  // True when the input is an interactive console whose mode can be read; false for a pipe, a
  // file or the null device.
  virtual bool IsConsole() const = 0;

  // Reads one line from the console with echo switched off, without its line end, into `line`
  // (replacing what it held). At most `limit` + 1 bytes are kept, so that a caller with a limit
  // of `limit` can tell a longer line; the rest of a longer line is read and dropped. The
  // console's previous mode is restored on every way out, also when `ctx` ends while the read
  // waits (its error is returned then). The end of the input before a line end ends the line.
  virtual base::Status ReadHiddenLine(const base::Context& ctx, size_t limit,
                                      base::SecretBuffer& line) = 0;
};

// This process's standard input.
std::unique_ptr<StandardInput> ProcessStandardInput();

}  // namespace corvane::platform
