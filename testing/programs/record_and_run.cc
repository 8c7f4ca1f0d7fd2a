// A wrapper that tests put in front of a real program to see how it is called. Installed as a copy
// named like the program it stands for, it appends its arguments (one per line, then "--") to
// "<its path>.log" and then runs the program named on the first line of "<its path>.target" with
// the same arguments, environment and standard streams, ending with its exit code. A target of
// "sleep" waits instead, to be killed.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  const std::string self = argv[0];
  {
    std::ofstream log(self + ".log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << argv[i] << "\n";
    log << "--\n";
  }
  std::string target;
  std::getline(std::ifstream(self + ".target"), target);
  if (target == "sleep") {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
  }
  // Standard input is read whole and handed on; standard output is passed back once the program
  // has ended.
  std::string input;
  uint8_t buffer[64 * 1024];
  while (true) {
    auto n = corvane::platform::ReadStandardInput(buffer);
    if (!n || *n == 0) break;
    input.append(reinterpret_cast<const char*>(buffer), *n);
  }
  corvane::platform::CappedSink out(1 << 20);
  corvane::platform::CappedSink err(1 << 20);
  auto run = corvane::platform::RunProgram(
      corvane::base::Context::Background(),
      {.program = target,
       .args = std::vector<std::string>(argv + 1, argv + argc),
       .env = corvane::platform::OwnEnvironment(),
       .input = {reinterpret_cast<const uint8_t*>(input.data()), input.size()},
       .stdout_sink = &out,
       .stderr_sink = &err});
  if (!run || !run->status.exited) return 125;
  const std::string_view written = out.data();
  (void)corvane::platform::WriteStandardOutput(
      {reinterpret_cast<const uint8_t*>(written.data()), written.size()});
  return run->status.code;
}
