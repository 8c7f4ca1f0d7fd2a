// A small program that tests start in place of outside programs (installation programs, web
// servers, keytool, the deployment worker). It does what its arguments script, in order:
//   --record FILE   appends its working directory, then each argument, one per line, to FILE
//   --stdin FILE    copies its standard input to FILE
//   --out N         writes N bytes ('a' to 'z' repeating) to standard output
//   --err N         the same to standard error
//   --hex HEX       writes the bytes given in hexadecimal to standard output
//   --sleep SECONDS waits (to be killed at a time limit)
//   --detach SECONDS  leaves a descendant, outside its own process group, that holds its standard
//                   output open for SECONDS and then ends by itself
//   --exit CODE     exits with CODE (default 0)
// Any other argument is ignored, so that it can stand behind any command line. Started as the
// deployment worker (first argument "--deployment-worker"), it takes its script from the lines of
// "<its path>.script" instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_query.h"
#include "platform/standard_streams.h"

namespace {

void Fill(std::ostream& out, long n) {
  std::string chunk;
  for (long i = 0; i < n; ++i) chunk.push_back(static_cast<char>('a' + i % 26));
  out << chunk;
  out.flush();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--deployment-worker") {
    args.clear();
    std::ifstream script{std::string(argv[0]) + ".script"};
    for (std::string line; std::getline(script, line);) args.push_back(line);
  }
  int code = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--record" && has_value) {
      std::ofstream f(args[++i].c_str(), std::ios::app);
      f << std::filesystem::current_path().string() << "\n";
      for (int j = 1; j < argc; ++j) f << argv[j] << "\n";
      f << "--\n";
    } else if (a == "--stdin" && has_value) {
      std::ofstream f(args[++i].c_str(), std::ios::binary);
      f << std::cin.rdbuf();
    } else if (a == "--out" && has_value) {
      Fill(std::cout, std::atol(args[++i].c_str()));
    } else if (a == "--err" && has_value) {
      Fill(std::cerr, std::atol(args[++i].c_str()));
    } else if (a == "--hex" && has_value) {
      const std::string hex = args[++i];
      for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        std::cout.put(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
      }
      std::cout.flush();
    } else if (a == "--sleep" && has_value) {
      std::this_thread::sleep_for(std::chrono::seconds(std::atol(args[++i].c_str())));
    } else if (a == "--detach" && has_value) {
      auto self = corvane::platform::OwnExecutablePath();
      if (!self) return 99;
      auto child = corvane::platform::Process::Start(
          {.program = *self,
           .args = {"--sleep", args[++i]},
           .stdout_path = corvane::platform::StandardOutputPath()});
      if (!child) return 99;
      child->Detach();
    } else if (a == "--exit" && has_value) {
      code = std::atoi(args[++i].c_str());
    }
  }
  return code;
}
