// The corvane-fake-platform program run as a peer process, for tests that fork the agent into a
// child: the fake platform in this process would run server threads, and a process with threads
// cannot fork safely. Starting the program only forks and executes it, so the test process stays
// single-threaded. The test names the program's path (testing/built_program.h).
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/test_support.h"

namespace corvane::testing {

class FakePlatformProgram {
 public:
  // Starts `program` serving `api_key` with its files in `dir`, and `more_args` (such as
  // "--dns-port 53"), and waits (in real time, at most 30 s, for a loaded machine) for its "ready"
  // line. Throws when it cannot start or ends early.
  FakePlatformProgram(const std::string& program, const platform::testing::TempDir& dir,
                      std::string_view api_key, std::vector<std::string> more_args = {})
      : dir_(dir.path()) {
    if (!platform::testing::WriteFile(Path("key"), std::string(api_key) + "\n")) {
      throw std::runtime_error("cannot write the fake platform's key file");
    }
    std::vector<std::string> args = {"--api-key-file", Path("key"), "--ca-file", Path("ca.pem")};
    args.insert(args.end(), more_args.begin(), more_args.end());
    auto started = platform::Process::Start(
        {.program = program,
         .args = std::move(args),
         .stdout_path = Path("platform-stdout"),
         .stderr_path = Path("platform-stderr")});
    if (!started) throw std::runtime_error(started.error().message());
    process_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Lines("ready").empty()) {
      auto ended = process_->TryWait();
      if (!ended || ended->has_value()) {
        throw std::runtime_error("the fake platform ended early: " + Read("platform-stderr"));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the fake platform printed no \"ready\" line");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& line : Lines("listening api=")) origin_ = line.substr(14);
    root_pem_ = Read("ca.pem");
  }
  FakePlatformProgram(const FakePlatformProgram&) = delete;
  FakePlatformProgram& operator=(const FakePlatformProgram&) = delete;
  // Asks it to stop and reaps it (the process handle kills it if it still runs then).
  ~FakePlatformProgram() {
    if (process_ && process_->running()) {
      (void)process_->Terminate();
      (void)process_->Wait();
    }
  }

  // "https://127.0.0.1:PORT".
  const std::string& Origin() const { return origin_; }
  // The test CA of its TLS certificate.
  const std::string& RootPEM() const { return root_pem_; }
  // Every line it has printed so far that starts with `prefix`.
  std::vector<std::string> Lines(std::string_view prefix) const {
    std::vector<std::string> out;
    std::istringstream lines(Read("platform-stdout"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

 private:
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::string origin_;
  std::string root_pem_;
  std::optional<platform::Process> process_;
};

}  // namespace corvane::testing
