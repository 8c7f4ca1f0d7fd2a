// A small program that tests start in place of outside programs (installation programs, web
// servers, keytool, the deployment worker). It does what its arguments script, in order:
//   --record FILE   appends its working directory, then each argument, one per line, to FILE
//   --stdin FILE    copies its standard input to FILE
//   --out N         writes N bytes ('a' to 'z' repeating) to standard output
//   --err N         the same to standard error
//   --hex HEX       writes the bytes given in hexadecimal to standard output
//   --sleep SECONDS waits (to be killed at a time limit)
//   --env NAME      writes NAME=<its value> and a line end to standard output ("NAME unset" when
//                   it has none)
//   --helper FILE   starts a copy of itself that keeps this program's standard output open and
//                   lives while FILE exists (at most a minute), writes the copy's process id to
//                   FILE, and goes on without waiting for it
//   --while FILE    waits while FILE exists (at most a minute)
//   --exit CODE     exits with CODE (default 0)
//   --abort         ends at once by the abort signal
// Any other argument is ignored, so that it can stand behind any command line. Started as the
// deployment worker (first argument "--deployment-worker"), it reads its request first and takes
// its script from the lines of "<its path>.<action>.script", where action is the request's
// "action", or of "<its path>.script" when there is no such file; --stdin then writes the request.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_query.h"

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
  std::optional<std::string> request;
  if (!args.empty() && args[0] == "--deployment-worker") {
    args.clear();
    request.emplace(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::string script_path = std::string(argv[0]) + ".script";
    constexpr std::string_view kAction = "\"action\":\"";
    if (size_t at = request->find(kAction); at != std::string::npos) {
      const size_t start = at + kAction.size();
      const std::string action = request->substr(start, request->find('"', start) - start);
      const std::string own = std::string(argv[0]) + "." + action + ".script";
      if (std::filesystem::exists(own)) script_path = own;
    }
    std::ifstream script{script_path};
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
      if (request) {
        f << *request;
      } else {
        f << std::cin.rdbuf();
      }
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
    } else if (a == "--env" && has_value) {
      const std::string& name = args[++i];
      const char* value = std::getenv(name.c_str());
      std::cout << (value != nullptr ? name + "=" + value : name + " unset") << "\n";
      std::cout.flush();
    } else if (a == "--helper" && has_value) {
      const std::string& file = args[++i];
      std::ofstream(file.c_str()) << "";
      auto self = corvane::platform::OwnExecutablePath();
      if (!self) return 120;
      auto helper = corvane::platform::Process::Start(
          {.program = *self, .args = {"--while", file}, .stdout_path = "/dev/stdout"});
      if (!helper) return 121;
      std::ofstream(file.c_str()) << helper->Detach() << "\n";
    } else if (a == "--while" && has_value) {
      const std::string& file = args[++i];
      for (int n = 0; n < 1200 && std::filesystem::exists(file); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else if (a == "--abort") {
      std::abort();
    } else if (a == "--exit" && has_value) {
      code = std::atoi(args[++i].c_str());
    }
  }
  return code;
}
