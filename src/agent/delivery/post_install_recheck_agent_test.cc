// The check right after an installation against real `openssl s_server` endpoints serving the
// generations the agent issued through its private CA: one serves the new leaf, one the previous
// one, one port is closed; the setting, disabled and uncovered monitors, a limit already spent or
// reached at a stalling peer, the inventory rows replaced by key and a failed state write.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/inventory_test_util.h"
#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/post_install_recheck.h"
#include "agent/delivery/post_install_recheck_test_util.h"
#include "agent/jobs/texts.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

// Puts a monitor builder, a shorthand for the recheck and readers of its results on top of
// RecheckFixture. Each test drives the same agent, certificate and state, so what an earlier
// recheck in a test recorded is still there for the next one.
class PostInstallRecheckTest : public testing::RecheckFixture {
 protected:
  static constexpr Generation kNew = Generation::kNew;
  static constexpr Generation kPrevious = Generation::kPrevious;

  static config::Monitor Monitor(std::string id, std::string host, int port, bool enabled = true) {
    return {.id = std::move(id),
            .host = std::move(host),
            .port = port,
            .notes = "",
            .enabled = enabled};
  }

  // Without `settle`, each endpoint is looked at once.
  void Recheck(const config::Config& c, base::Duration limit = kPostInstallRecheckLimit,
               base::Duration settle = base::Duration(0)) {
    // The background context never ends, so `limit` alone can cut a recheck short.
    postInstallRecheck(*agent_, base::Context::Background(), c, certificate_, state_, limit,
                       settle);
  }
  std::vector<std::string> Events() { return testing::EventsOf(*agent_, "web"); }
  // Returns a copy made under the mutex, so a test can look through the rows without holding it.
  std::vector<Observation> Inventory() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().inventory;
  }
  Observation Row(std::string source, std::string monitor, std::string error) {
    Observation row;
    row.source = std::move(source);
    row.monitor_id = std::move(monitor);
    // The location is the same for each row, so tests tell these rows apart by source, monitor and
    // error.
    row.location = "localhost:1";
    row.error = std::move(error);
    row.observed_at = clock_.Now();
    return row;
  }
  // Goes through the agent's ordinary state change, which must succeed, so call it before
  // fail_writes_ is set.
  void SetInventory(std::vector<Observation> rows) {
    ASSERT_TRUE(agent_->changeState<&State::inventory>(
        [&](State& live) { live.inventory = std::move(rows); }));
  }
};

TEST_F(PostInstallRecheckTest, NewOldAndClosedEndpoints) {
  const int closed = ClosedPort();
  const int fresh = Serve(kNew);
  const int stale = Serve(kPrevious);
  config::Config c;
  // The upper-case host shows that matching ignores case while the location keeps the configured
  // spelling. The disabled monitor and the uncovered one point at a working port, so only their
  // settings can keep them out of the result.
  c.monitors = {Monitor("m-new", "LOCALHOST", fresh), Monitor("m-old", "localhost", stale),
                Monitor("m-closed", "localhost", closed),
                Monitor("m-off", "localhost", fresh, false),
                Monitor("m-other", "other.example.test", fresh)};
  Recheck(c);

  const std::vector<Observation> rows = Inventory();
  ASSERT_EQ(rows.size(), 3u);
  // The wording of a refused connection depends on the platform, so it is taken from the stored
  // row and reused in the expected event.
  std::string closed_error;
  for (const Observation& row : rows) {
    EXPECT_EQ(row.source, "tls");
    if (row.monitor_id == "m-closed") closed_error = row.error;
  }
  ASSERT_FALSE(closed_error.empty());
  // The texts stand in the order of the configured monitors. Comparing the whole list also proves
  // that the recheck recorded a single event for its three endpoints.
  const std::vector<std::string> expected = {
      "post-install-recheck: Re-checked 3 monitored TLS endpoint(s) after installation: " +
      std::string("LOCALHOST:") + std::to_string(fresh) + ": serving the new certificate; " +
      "localhost:" + std::to_string(stale) +
      ": still serving a different certificate (thumbprint " +
      displayThumbprint(Thumbprint(kPrevious)) + "); localhost:" + std::to_string(closed) + ": " +
      closed_error};
  EXPECT_EQ(Events(), expected);
}

TEST_F(PostInstallRecheckTest, AnEndpointIsObservedAgainUntilItHandsOverOrTheSettleTimeEnds) {
  // The first look meets the previous certificate, as right after a reload whose server has not
  // handed over yet.
  struct Case {
    std::string name;
    bool hands_over;  // the new certificate is served once the endpoint was first looked at
    // One minute leaves ample time for the handover, so the new certificate ends the waiting, not
    // the clock. The 300 ms of the other case outlast one pause of 250 ms, so there is room for
    // another look before the time ends.
    base::Duration settle;
    std::string detail;  // after "localhost:<port>: "
  } cases[] = {
      {"hands over", true, std::chrono::minutes(1), "serving the new certificate"},
      {"never within the time", false, std::chrono::milliseconds(300),
       "still serving a different certificate (thumbprint " +
           displayThumbprint(Thumbprint(kPrevious)) + ")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The log keeps the entries of earlier cases. Expecting exactly one more shows that the
    // message comes once per endpoint, however many looks follow.
    const size_t before = log_->With(kRecheckAgainMessage).size();
    const int port = ServeInPlace(kPrevious);
    ASSERT_NE(port, 0);
    config::Config c;
    c.monitors = {Monitor("m", "localhost", port)};
    // Runs on a second thread because the recheck blocks until the endpoint hands over or the
    // settle time ends. Should an assertion below return early, the future's destructor still
    // waits for the thread, so the captured locals stay valid.
    auto recheck =
        std::async(std::launch::async, [&] { Recheck(c, kPostInstallRecheckLimit, k.settle); });
    // The message is written only after the first look has met the previous certificate. Handing
    // over before it appears could let that first look succeed, and nothing would be observed
    // again.
    ASSERT_TRUE(log_->WaitFor(kRecheckAgainMessage, std::chrono::seconds(10)));
    if (k.hands_over) HandOver(kNew);
    // Waits for the recheck to finish, so the event is recorded before it is read.
    recheck.get();
    EXPECT_EQ(log_->With(kRecheckAgainMessage).size(), before + 1);
    ASSERT_FALSE(Events().empty());
    // The last event is taken because the one from the earlier case is still in the list.
    EXPECT_EQ(Events().back(),
              "post-install-recheck: Re-checked 1 monitored TLS endpoint(s) after installation: "
              "localhost:" +
                  std::to_string(port) + ": " + k.detail);
  }
}

TEST_F(PostInstallRecheckTest, NothingHappens) {
  const int port = Serve(kNew);
  // The cases differ in where the recheck stops. A setting of false, missing facts and a spent
  // limit return silently, while a disabled or uncovered monitor lets it run to the end and log
  // that no endpoint covers the certificate. info_log tells the two groups apart.
  struct Case {
    std::string name;
    // Left empty, the setting counts as on, so the cases that use nullopt stop for another reason.
    std::optional<bool> setting;
    std::vector<config::Monitor> monitors;
    bool facts;
    base::Duration limit;
    bool info_log;
  } cases[] = {
      {"switched off",
       false,
       {Monitor("m", "localhost", port)},
       true,
       kPostInstallRecheckLimit,
       false},
      {"no facts",
       std::nullopt,
       {Monitor("m", "localhost", port)},
       false,
       kPostInstallRecheckLimit,
       false},
      {"limit spent",
       std::nullopt,
       {Monitor("m", "localhost", port)},
       true,
       base::Duration(0),
       false},
      {"disabled only",
       std::nullopt,
       {Monitor("m", "localhost", port, false)},
       true,
       kPostInstallRecheckLimit,
       true},
      {"not covered",
       std::nullopt,
       {Monitor("m", "a.localhost", port)},
       true,
       kPostInstallRecheckLimit,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config c;
    c.post_install_recheck = k.setting;
    c.monitors = k.monitors;
    // The state is shared by the cases, so the facts are put aside and restored after the call;
    // otherwise every later case would stop for lack of facts.
    const auto facts = state_.Facts;
    if (!k.facts) state_.Facts.reset();
    // Counted beforehand because the log carries over from case to case; the difference below is
    // this case's share.
    const size_t logged =
        log_->With(
                "No monitored TLS endpoints cover the installed certificate; no post-install "
                "re-check")
            .size();
    Recheck(c, k.limit);
    state_.Facts = facts;
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(Inventory().empty());
    EXPECT_EQ(log_->With("No monitored TLS endpoints cover the installed certificate; no "
                         "post-install re-check")
                      .size() -
                  logged,
              k.info_log ? 1u : 0u);
  }
}

TEST_F(PostInstallRecheckTest, AbsentSettingMeansOn) {
  config::Config c;
  c.monitors = {Monitor("m", "localhost", Serve(kNew))};
  // Makes sure the first call really runs with the setting absent, so that a changed default would
  // not go unnoticed.
  ASSERT_FALSE(c.post_install_recheck.has_value());
  Recheck(c);
  EXPECT_EQ(Events().size(), 1u);
  c.post_install_recheck = true;
  Recheck(c);
  // The count is cumulative: one event from the absent setting and one from the explicit true.
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(PostInstallRecheckTest, StallingPeerEndsTheRecheckWithoutAnEvent) {
  auto silent = platform::testing::SilentTCPListener::Start();
  ASSERT_TRUE(silent) << silent.error().message();
  config::Config c;
  // The stalling endpoint comes first so that it uses up the 300 ms. The limit is checked before
  // each covering monitor, so the second one is needed for the recheck to notice and stop.
  c.monitors = {Monitor("stall", "localhost", (*silent)->port()),
                Monitor("m", "localhost", Serve(kNew))};
  Recheck(c, std::chrono::milliseconds(300));
  // The stalled endpoint had already produced a row, and that is dropped as well: neither an event
  // nor an inventory row remains.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Inventory().empty());
}

TEST_F(PostInstallRecheckTest, FreshRowsReplaceRowsOfTheSameMonitor) {
  // Rows are matched by source and monitor id together, so the platform row of monitor "m" must
  // survive although the id is the same.
  SetInventory(
      {Row("tls", "m", "old scan"), Row("platform", "m", "kept"), Row("tls", "n", "kept")});
  ASSERT_TRUE(persistRecheckResults(*agent_, {Row("tls", "m", "new")}));
  std::vector<std::string> rows;
  for (const Observation& row : Inventory()) rows.push_back(row.source + " " + row.error);
  // The fresh row comes first and the kept ones follow in their stored order.
  EXPECT_EQ(rows, (std::vector<std::string>{"tls new", "platform kept", "tls kept"}));
}

TEST_F(PostInstallRecheckTest, FailedInventoryWriteKeepsThePreviousInventory) {
  SetInventory({Row("tls", "m", "old scan")});
  config::Config c;
  c.monitors = {Monitor("m", "localhost", Serve(kNew))};
  // Switched on only now, because storing the starting inventory above has to succeed.
  fail_writes_ = true;
  Recheck(c);
  fail_writes_ = false;
  ASSERT_EQ(Inventory().size(), 1u);
  // The stored row shows its old error, so the change in memory was taken back along with the
  // failed write.
  EXPECT_EQ(Inventory()[0].error, "old scan");
  EXPECT_EQ(log_->With("Post-install re-check inventory update failed").size(), 1u);
  // The event's own write fails the same way; its log mirror shows it was recorded.
  EXPECT_EQ(log_->With("Re-checked 1 monitored TLS endpoint(s) after installation: localhost:" +
                       std::to_string(c.monitors[0].port) + ": serving the new certificate")
                .size(),
            1u);
}

// The recheck's rows join the stored inventory first: what the bounds then leave out is announced
// with its count once the write succeeded. The row of the same monitor that the fresh one
// replaces is not counted.
TEST_F(PostInstallRecheckTest, RowsTheStoredInventoryCannotHoldAreAnnounced) {
  config::Config c;
  c.monitors = {Monitor("m", "localhost", ClosedPort())};
  // These 260 rows fill the byte bound, so one more row pushes one out: 260 of 261 are kept
  // although the row limit of 3000 is far away.
  const std::vector<Observation> at_the_bound =
      testing::RowsOfStoredSize("file", 260, kMaxInventoryBytes);
  // The last of the 3000 rows is turned into the row of monitor "m". The fresh row replaces it, so
  // the total stays at 3000 and there is nothing to announce.
  std::vector<Observation> with_monitor = testing::SmallRows("file", 3000);
  with_monitor.back().source = "tls";
  with_monitor.back().monitor_id = "m";
  struct Case {
    const char* name;
    std::vector<Observation> stored;
    size_t kept;
    std::vector<std::string> messages;
  };
  // kept is the inventory's size after the recheck adds its one row: 10 stored rows give 11, and a
  // full inventory stays at its bound.
  const Case cases[] = {
      {"Fits", testing::SmallRows("file", 10), 11, {}},
      {"Bytes",
       at_the_bound,
       260,
       {"Local inventory kept 260 of 261 observations; 1 did not fit the stored inventory's 512 "
        "KiB"}},
      {"Rows",
       testing::SmallRows("file", 3000),
       3000,
       {"Local inventory kept 3000 of 3001 observations; 1 did not fit the stored inventory's "
        "3000 observations"}},
      {"TheMonitorsRowReplaced", with_monitor, 3000, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetInventory(k.stored);
    {
      std::lock_guard lock(agent_->mu);
      // Clears the previous case's events so that the checks below see only this case's; the state
      // may be touched only with the mutex held.
      AgentTestAccess::state(*agent_).events.clear();
    }
    Recheck(c);
    EXPECT_EQ(testing::InventoryCutMessages(*agent_), k.messages);
    const std::vector<Observation> inventory = Inventory();
    ASSERT_EQ(inventory.size(), k.kept);
    // The fresh row leads and the first stored row comes right after it, so the bounds take their
    // toll further back in the list.
    EXPECT_EQ(inventory[0].monitor_id, "m");
    EXPECT_EQ(inventory[1].location, k.stored[0].location);
    // The recheck's own event is recorded whether or not rows were left out.
    ASSERT_EQ(Events().size(), 1u);
  }

  // A failed write keeps the inventory and announces nothing, not even in the log.
  SetInventory(at_the_bound);
  // The same message was already logged by the "Bytes" case, so the count is compared with its
  // value just before the failing write instead of with zero.
  const size_t logged = log_->With(cases[1].messages[0]).size();
  fail_writes_ = true;
  Recheck(c);
  fail_writes_ = false;
  EXPECT_EQ(Inventory().size(), 260u);
  EXPECT_EQ(log_->With(cases[1].messages[0]).size(), logged);
}

}  // namespace
}  // namespace corvane::agent
