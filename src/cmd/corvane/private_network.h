// Journeys that need a network of their own. The service checks DNS-01 values against the name
// servers its resolvers find, and its resolvers come from the host's resolver configuration; a
// fake DNS server must then answer on port 53. So such a test runs itself again in a private
// network and mount namespace (unshare), where loopback is the only network and is up before the
// test's fixture is built (its servers may listen as members), and where the test binds its own
// files over the host's (resolver configuration, CA bundle, machine key folder) without anything
// outside seeing them.
//
// Typical use:
//   void SetUp() override {
//     if (!PrivateNetworkAvailable()) GTEST_SKIP() << ...;
//     if (!InsidePrivateNetwork()) return;  // the test body starts the second run
//     ... servers, CoverInside(...)
//   }
//   TEST_F(Journey, Name) {
//     if (!InsidePrivateNetwork()) return RunInPrivateNetwork();
//     ...
//   }
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cmd/corvane/agent_peer.h"
#include "platform/process.h"
#include "platform/process_query.h"
#include "platform/process_token.h"

namespace corvane::cli {

struct ProgramRun {
  int code = -1;
  std::string out;
};

// `program` with `args` to its end (at most `limit`), both output streams together.
inline ProgramRun RunTool(std::string program, std::vector<std::string> args,
                          std::string_view input = "", std::vector<std::string> env = {},
                          base::Duration limit = std::chrono::minutes(2)) {
  platform::CappedSink out(1 << 20, platform::CappedSink::Keep::kTail);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto ran = platform::RunProgram(
      ctx, {.program = std::move(program),
            .args = std::move(args),
            .env = std::move(env),
            .input = std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
            .stdout_sink = &out,
            .stderr_sink = &out});
  cancel();
  if (!ran) return {-1, ran.error().message()};
  if (!ran->status.exited) return {-1, out.data()};
  return {ran->status.code, out.data()};
}

// Set in the test's second run, inside the private namespaces.
inline constexpr const char* kInsidePrivateNetworkVariable = "CORVANE_JOURNEY_PRIVATE_NETWORK";

// Whether the test may run in a private network: elevated, with unshare and ip.
inline bool PrivateNetworkAvailable() {
  return platform::Elevated() && std::filesystem::exists("/usr/bin/unshare") &&
         std::filesystem::exists("/usr/sbin/ip");
}

// Whether this is the run inside the private namespaces.
inline bool InsidePrivateNetwork() {
  const char* value = std::getenv(kInsidePrivateNetworkVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// Runs the current test again inside a private network and mount namespace, loopback up; its
// outcome is this one's (a skip inside skips it here).
inline void RunInPrivateNetwork() {
  auto self = platform::OwnExecutablePath();
  ASSERT_TRUE(self.has_value()) << self.error().message();
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const ProgramRun inner = RunTool(
      "/usr/bin/unshare",
      {"--net", "--mount", "--", "/bin/sh", "-c", "/usr/sbin/ip link set lo up && exec \"$@\"",
       "sh", *self, fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())},
      "",
      {fmt::format("{}=1", kInsidePrivateNetworkVariable), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
      std::chrono::minutes(12));
  if (inner.code == 0 && inner.out.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << inner.out;
  }
  ASSERT_EQ(inner.code, 0) << inner.out;
  EXPECT_THAT(inner.out, ::testing::HasSubstr("[  PASSED  ] 1 test."));
}

// Puts each cover's source in place of its target in this run's mount namespace (inside only); a
// target the host lacks is made in an overlay of its parent (CoverCommand), upper layer on a
// tmpfs in `scratch`.
inline void CoverInside(std::string_view scratch, const std::vector<Cover>& covers) {
  ASSERT_TRUE(InsidePrivateNetwork()) << "covering host files outside the private namespace";
  const std::vector<std::string> cover = CoverCommand(scratch, covers, {});
  const ProgramRun covered = RunTool(cover.front(), {cover.begin() + 1, cover.end()});
  ASSERT_EQ(covered.code, 0) << covered.out;
}

}  // namespace corvane::cli
