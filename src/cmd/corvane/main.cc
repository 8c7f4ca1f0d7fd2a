// The process entry: the arguments after the program name and the standard streams to the run,
// whose result is the exit code.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/corvane/entry.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  const std::unique_ptr<corvane::platform::StandardInput> in =
      corvane::platform::ProcessStandardInput();
  const corvane::cli::Streams io{*in, std::cout, std::cerr};
  const int code = corvane::cli::run(std::vector<std::string>(argv + 1, argv + argc), io);
  std::cout.flush();
  return code;
}
