// The client's edge towards the terminal: every byte it writes to standard output or standard
// error passes through a VisibleOutput, so a control sequence that reached a message from however
// deep (a service refusal, a platform error, a file name) is shown as an escape instead of being
// obeyed by the terminal. Line feeds and tabs stay: the lines and columns are the client's own.
//
// One VisibleOutput belongs to one run of the client and is used on that run's thread only. It
// keeps nothing back but the start of a UTF-8 character whose remaining bytes have not been
// written yet, so the order of what reaches standard output and standard error is unchanged.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace corvane::cli {

class VisibleOutput final : public std::streambuf {
 public:
  // Forwards to `sink`, which must outlive this object.
  explicit VisibleOutput(std::ostream& sink);
  // Writes what is still held back (an incomplete character) as escaped bytes.
  ~VisibleOutput() override;

  VisibleOutput(const VisibleOutput&) = delete;
  VisibleOutput& operator=(const VisibleOutput&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // A flush of the stream flushes the sink; a held incomplete character stays held.
  int sync() override;

 private:
  // Writes `text` (with the held bytes before it) to the sink; false when the sink failed.
  bool Forward(std::string_view text);

  std::ostream& sink_;
  std::string held_;     // the valid start of a UTF-8 character, at most three bytes
  std::string escaped_;  // reused for each write's escaped form
};

}  // namespace corvane::cli
