// A stand-in for Windows PowerShell that tests place in a system directory of their own. It
// records what it was started with and what it read, then does what the lines of
// "<its path>.behaviour" say, in order:
//   out TEXT        writes TEXT and a line feed to standard output
//   err TEXT        the same to standard error
//   fill N          writes N bytes ('a' to 'z' repeating) to standard output
//   hang PIDFILE    starts a copy of itself in its own process group that sleeps, writes the
//                   copy's process id to PIDFILE, and then never ends
//   exit CODE       exits with CODE
// Records, beside itself: "<path>.argv" (its working directory, then each argument, one per
// line), "<path>.script" and "<path>.params" (the two lines of its standard input, base64
// decoded). A line that is not base64 ends it with exit code 90 before any behaviour.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "platform/test_support.h"

namespace {

bool Decode(const std::string& line, const std::string& path) {
  auto bytes = corvane::base::DecodeBase64(line, corvane::base::Base64Alphabet::kStandard,
                                           corvane::base::Base64Padding::kPadded);
  if (!bytes) return false;
  std::ofstream(path, std::ios::binary) << bytes->view();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  const std::string self = argv[0];
  {
    std::ofstream record(self + ".argv");
    record << std::filesystem::current_path().string() << "\n";
    for (int i = 1; i < argc; ++i) record << argv[i] << "\n";
  }
  std::string script, params;
  std::getline(std::cin, script);
  std::getline(std::cin, params);
  if (!Decode(script, self + ".script") || !Decode(params, self + ".params")) return 90;

  std::ifstream behaviour(self + ".behaviour");
  for (std::string line; std::getline(behaviour, line);) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "out") {
      std::cout << arg << "\n" << std::flush;
    } else if (verb == "err") {
      std::cerr << arg << "\n" << std::flush;
    } else if (verb == "fill") {
      std::string chunk;
      for (long i = 0; i < std::stol(arg); ++i) chunk.push_back(static_cast<char>('a' + i % 26));
      std::cout << chunk << std::flush;
    } else if (verb == "hang") {
      auto child = corvane::platform::testing::StartInCallerGroup(self, {"--sleep"});
      if (!child) return 91;
      std::ofstream(arg) << *child << "\n";
      while (true) std::this_thread::sleep_for(std::chrono::minutes(1));
    } else if (verb == "exit") {
      return std::stoi(arg);
    }
  }
  return 0;
}
