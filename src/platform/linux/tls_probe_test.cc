// The probe's name look-up: bounded by the limit and the context, never used for addresses. The
// handshakes themselves are tested against real servers with the discovery probes.
#include "platform/tls_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using Addresses = base::Result<std::vector<std::string>>;
using namespace std::string_literals;

// A look-up that answers only once its context ends. The future is ready once it has returned.
std::pair<ResolveFunc, std::future<void>> HangingLookup(std::function<void()> first = nullptr) {
  // Shared with the look-up's thread, which finishes setting it after the test has seen it set.
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  ResolveFunc lookup = [returned, first](const base::Context& ctx, std::string_view) -> Addresses {
    if (first) first();
    ctx.Wait();
    returned->set_value();
    return std::vector<std::string>{"127.0.0.1"};
  };
  return {std::move(lookup), std::move(done)};
}

TEST(TlsPeerChainLookupTest, NameThatNeverResolvesIsCutAtTheLimit) {
  auto [lookup, returned] = HangingLookup();
  auto chain = TlsPeerChain(base::Context::Background(), "hangs.example", 443,
                            base::kMillisecond * 50, lookup);
  ASSERT_FALSE(chain.has_value());
  EXPECT_NE(chain.error().message().find("time limit"), std::string::npos)
      << chain.error().message();
  // The abandoned look-up was told to stop.
  returned.wait();
}

TEST(TlsPeerChainLookupTest, NameLookupEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The caller gives up while the look-up runs.
  auto [lookup, returned] = HangingLookup(cancel);
  auto chain = TlsPeerChain(ctx, "hangs.example", 443, base::kSecond * 600, lookup);
  ASSERT_FALSE(chain.has_value());
  EXPECT_TRUE(chain.error().Is(base::kErrCanceled)) << chain.error().message();
  returned.wait();
}

TEST(TlsPeerChainLookupTest, NamesAreLookedUpAndAddressesAreNot) {
  auto port = testing::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  const auto closed = static_cast<uint16_t>(port->port());
  std::mutex mu;
  std::vector<std::string> asked;
  const auto answering = [&](Addresses answer) -> ResolveFunc {
    return [&, answer](const base::Context&, std::string_view host) -> Addresses {
      std::lock_guard lock(mu);
      asked.emplace_back(host);
      return answer;
    };
  };
  const base::Context ctx = base::Context::Background();
  const base::Duration limit = base::kSecond * 10;

  // The name's address is the one dialled: nothing listens there.
  auto refused =
      TlsPeerChain(ctx, "closed.example", closed, limit, answering(std::vector{"127.0.0.1"s}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("connect"), std::string::npos)
      << refused.error().message();

  for (const char* literal : {"127.0.0.1", "::1"}) {
    EXPECT_FALSE(TlsPeerChain(ctx, literal, closed, limit, answering(std::vector{"192.0.2.1"s})));
  }

  // A failed look-up, an answer that is no address, and no answer at all fail the probe.
  EXPECT_FALSE(TlsPeerChain(ctx, "unknown.example", closed, limit,
                            answering(base::Fail("lookup: no such host"))));
  EXPECT_FALSE(TlsPeerChain(ctx, "garbled.example", closed, limit,
                            answering(std::vector{"not an address"s})));
  EXPECT_FALSE(
      TlsPeerChain(ctx, "empty.example", closed, limit, answering(std::vector<std::string>{})));
  EXPECT_FALSE(TlsPeerChain(ctx, "", closed, limit, answering(std::vector{"127.0.0.1"s})));

  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"closed.example", "unknown.example", "garbled.example",
                                             "empty.example"}));
}

TEST(TlsPeerChainLookupTest, HungLookupsAreBounded) {
  // Look-ups that ignore their context and hang until the test lets them go.
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  const ResolveFunc stuck = [&](const base::Context&, std::string_view) -> Addresses {
    std::unique_lock lock(mu);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --running;
    changed.notify_all();
    return base::Fail("gave up");
  };
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < kMaxNameLookups; ++i) {
    auto chain = TlsPeerChain(ctx, "stuck.example", 443, base::kMillisecond, stuck);
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().message().find("too many"), std::string::npos);
  }
  auto refused = TlsPeerChain(ctx, "stuck.example", 443, base::kSecond * 600, stuck);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("too many name look-ups"), std::string::npos)
      << refused.error().message();

  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return running == kMaxNameLookups; });
  released = true;
  changed.notify_all();
  changed.wait(lock, [&] { return running == 0; });
}

}  // namespace
}  // namespace corvane::platform
