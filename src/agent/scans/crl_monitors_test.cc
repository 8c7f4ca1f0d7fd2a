/*
 * Runs the CRL pass of a real agent against a fake platform and a loopback server that hands out
 * generated CRLs. A test sets up the platform's list with Assign and the agent's own monitors with
 * Local, scripts the answers, calls Pass and then checks four things: the returned rows, the
 * requests each server saw, the log lines and the reports caught by QueueRecorder in place of the
 * outbox. RevokedUploadTest builds on the same fixture with a CRL too large to travel inline,
 * which brings in the chunked upload.
 */
#include "agent/scans/crl_monitors.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/agent_test_access.h"
#include "agent/scans/managed_test_util.h"
#include "base/json/reader.h"
#include "crl/errors.h"
#include "crl/reader.h"
#include "platform/test_support.h"
#include "testing/http_server.h"
#include "testing/pki.h"

namespace corvane::agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
namespace pki = corvane::testing;

constexpr char kMonitorsPath[] = "/api/v1/crl-monitors/agent/all";
constexpr char kReportPath[] = "/api/v1/crl-monitors/report";
constexpr char kRevokedPath[] = "/api/v1/crl-monitors/report/revoked";
// Does not ask for revoked entries, so a test with this answer sees no uploads.
constexpr char kAccepted[] =
    R"({"id":"r","status":"ok","origin":"cloud","crl_changed":true,"revoked_wanted":false})";
// Differs from kAccepted only in asking for the revoked entries.
constexpr char kWanted[] =
    R"({"id":"r","status":"ok","origin":"cloud","crl_changed":true,"revoked_wanted":true})";

// Makes a CRL whose size grows steadily with `entries`, because the serials have equal length and
// differ only in their number. With 4 serial bytes, entry 1 becomes "00000001" and, with the
// leading 7, "700000001". Longer serials and a reason make each entry bigger.
std::string CRLBytes(int entries, int serial_bytes = 4, std::optional<int> reason = {}) {
  pki::CRLOptions options;
  options.next_update = base::Time::Date(2026, 4, 1);
  for (int n = 1; n <= entries; ++n) {
    options.entries.push_back(
        {.serial_hex = fmt::format("{:0{}x}", n, serial_bytes * 2).insert(0, "7"),
         .reason = reason});
  }
  std::vector<uint8_t> der = pki::MakeCRL(options);
  return std::string(der.begin(), der.end());
}

// A body that is not JSON fails the test and shows its first 200 bytes.
base::json::Value Body(const corvane::testing::FakeRequest& request) {
  auto value = base::json::Parse(request.body);
  EXPECT_TRUE(value) << request.body.substr(0, 200);
  return value ? *value : base::json::Value();
}

// Records the reports handed to the outbox.
class QueueRecorder final : public testing::ReportingStub {
 public:
  struct Queued {
    std::string route;
    std::string payload;
    std::optional<ChainEvidence> evidence;
  };
  // Returns a copy taken under the mutex, so a test can inspect it while the recorder stays
  // usable.
  std::vector<Queued> Reports() {
    std::lock_guard lock(mu_);
    return queued_;
  }
  // The overrides from here to flush do nothing or give a fixed answer; a test observes only what
  // is queued.
  void configLockState(Agent&, base::Duration) override {}
  void maybeBranding(Agent&, const base::Context&) override {}
  void maybeHeartbeat(Agent&, const base::Context&) override {}
  base::Status loadIgnoredPolicy(Agent&) override { return base::Ok(); }
  void noteCredentialUnreadable(Agent&, std::string_view) override {}
  bool revalidateCredential(Agent&, const base::Context&, const config::Config&) override {
    return false;
  }
  void refreshIgnoredPolicy(Agent&, const base::Context&, const config::Config&) override {}
  void flush(Agent&, const base::Context&, const config::Config&) override {}
  base::Status queueReportWithEvidence(Agent&, std::string_view route, std::string_view payload,
                                       const std::optional<ChainEvidence>& evidence) override {
    std::lock_guard lock(mu_);
    // The route and payload arrive as views, so they are copied into strings that outlive the
    // call.
    queued_.push_back({std::string(route), std::string(payload), evidence});
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::vector<Queued> queued_;
};

// Gives each test an agent whose reporting neighbour is the recorder, a platform that accepts
// reports, and helpers to describe monitors and count fetches.
class CrlPassTest : public testing::PlatformAgentFixture {
 protected:
  OpenOptions PlatformOptions() override {
    OpenOptions options = Options();
    auto recorder = std::make_unique<QueueRecorder>();
    // The raw pointer is taken before ownership moves into the options. It can be used as long as
    // the agent lives, which is until TearDown.
    queue_ = recorder.get();
    options.neighbours.reporting = std::move(recorder);
    return options;
  }
  void SetUp() override {
    PlatformAgentFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before agent_ is used.
    if (HasFatalFailure()) return;
    // The test server listens on loopback, which is otherwise refused for sources the platform
    // assigns.
    agent_->CRL->allow_local_targets = true;
    platform_.Answer("POST", kReportPath, {.body = kAccepted});
  }
  // The agent's pooled connections go first, so the test server need not wait for them.
  void TearDown() override { agent_.reset(); }

  // The platform's list: each monitor as a JSON object's members.
  void Assign(std::vector<std::string> monitors) {
    std::vector<std::string> objects;
    for (const std::string& m : monitors) objects.push_back("{" + m + "}");
    platform_.Answer("GET", kMonitorsPath,
                     {.body = "[" + fmt::format("{}", fmt::join(objects, ",")) + "]"});
  }
  // Returns the members without the outer braces, which Assign adds. The defaults describe an
  // active URL monitor from the platform that names no computer.
  static std::string Monitor(std::string_view id, std::string_view source,
                             std::string_view kind = "url", std::string_view origin = "cloud",
                             std::string_view computer = "", bool paused = false) {
    return fmt::format(R"("id":"{}","source":"{}","source_kind":"{}","label":"label {}",)"
                       R"("agent_computer_name":"{}","origin":"{}","is_paused":{})",
                       id, source, kind, id, computer, origin, paused);
  }
  void Local(std::string id, std::string source) {
    config_.crl_monitors.push_back(
        {.id = std::move(id), .source = std::move(source), .notes = "local", .enabled = true});
  }
  std::string File(std::string_view name, std::string_view bytes) {
    const std::string path = tmp_.Join(name);
    EXPECT_TRUE(platform::testing::WriteFile(path, bytes));
    return path;
  }
  // Scans as computer "host-a", the name that a monitor's agent_computer_name is compared with.
  ScanRows Pass(const base::Context& ctx = base::Context::Background()) {
    return Advancing([&] { return agent_->scanCrlMonitors(ctx, "host-a", config_); });
  }
  // Points into `scanned`, so the result must be kept in a variable while the row is used. Null
  // means that the monitor produced no row.
  const Observation* Row(const ScanRows& scanned, std::string_view id) {
    for (const Observation& row : scanned.rows) {
      if (row.monitor_id == id) return &row;
    }
    return nullptr;
  }
  // Counts requests to the CRL server only; reports and lists go to platform_.
  size_t Fetches(std::string_view path) {
    size_t n = 0;
    for (const auto& seen : http_.Requests()) n += seen.path == path ? 1 : 0;
    return n;
  }

  // Owned by the agent through its options, not by the fixture.
  QueueRecorder* queue_ = nullptr;
  corvane::testing::LoopbackHttpServer http_;
};

TEST_F(CrlPassTest, NothingToDoWithoutMonitorsOrPlatform) {
  config_.api_base.clear();
  ScanRows scanned = agent_->scanCrlMonitors(base::Context::Background(), "host-a", config_);
  // `error` is a status that converts to true on success, so this expects a pass without an error.
  EXPECT_TRUE(scanned.error);
  EXPECT_THAT(scanned.rows, IsEmpty());
  EXPECT_THAT(platform_.Requests(), IsEmpty());
}

// One fetch serves both monitors, yet each gets its own row with its own source, platform and
// notes, and each sends its own report.
TEST_F(CrlPassTest, SourceAssignedAndLocalIsFetchedOnce) {
  http_.Answer("/a.crl", {.body = CRLBytes(3)});
  const std::string url = http_.URL("/a.crl");
  Assign({Monitor("p1", url)});
  Local("l1", url);

  ScanRows scanned = Pass();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  EXPECT_EQ(Fetches("/a.crl"), 1u);
  ASSERT_THAT(scanned.rows, SizeIs(2));
  const Observation* platform = Row(scanned, "p1");
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->source, "platform");
  EXPECT_EQ(platform->monitor_kind, "crl");
  EXPECT_EQ(platform->platform, config_.api_base);
  EXPECT_EQ(platform->location, url);
  EXPECT_EQ(platform->notes, "label p1");
  ASSERT_TRUE(platform->crl);
  EXPECT_EQ(platform->crl->revoked_count, 3);
  const Observation* local = Row(scanned, "l1");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->source, "crl");
  EXPECT_EQ(local->platform, "");
  EXPECT_EQ(local->notes, "local");
  ASSERT_TRUE(local->crl);
  // Equal hashes show that both rows describe the same CRL.
  EXPECT_EQ(local->crl->sha256, platform->crl->sha256);

  auto reports = platform_.Requests("POST", kReportPath);
  ASSERT_THAT(reports, SizeIs(2));
  // Platform monitors are handled before local ones, so the first report is p1's.
  base::json::Value body = Body(reports[0]);
  EXPECT_EQ(body.Find("status")->text(), "success");
  EXPECT_EQ(body.Find("computer_name")->text(), "host-a");
  EXPECT_NE(body.Find("crl_b64"), nullptr) << "a small CRL travels inline";
}

// Fills the cache exactly and then goes one CRL over. If the CRL had 500,000 bytes, 16 MiB would
// hold 33, so 34 sources are assigned: c0 to c32 keep their bytes and c33 does not. The two local
// monitors then read the first and the last source again from the cache.
TEST_F(CrlPassTest, ReadCacheKeepsABoundedAmountOfInlineCRLs) {
  const std::string crl = CRLBytes(19'000);
  // A CRL above the inline limit would not have its bytes cached, and the test would not reach the
  // budget.
  ASSERT_LE(crl.size(), crl::kMaxInlineCRLBytes);
  const size_t kept = kMaxCachedCrlBytes / crl.size();
  std::vector<std::string> assigned;
  for (size_t n = 0; n <= kept; ++n) {
    const std::string path = fmt::format("/c{}.crl", n);
    http_.Answer(path, {.body = crl});
    assigned.push_back(Monitor(fmt::format("p{}", n), http_.URL(path)));
  }
  Assign(assigned);
  Local("first", http_.URL("/c0.crl"));
  Local("last", http_.URL(fmt::format("/c{}.crl", kept)));

  ScanRows scanned = Pass();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  EXPECT_EQ(Fetches("/c0.crl"), 1u);
  // The cache entry of the last source lost its bytes but not its facts, so it is still not
  // fetched twice.
  EXPECT_EQ(Fetches(fmt::format("/c{}.crl", kept)), 1u);
  // One row for each of the kept + 1 assigned sources, plus the two local monitors.
  ASSERT_THAT(scanned.rows, SizeIs(kept + 3));
  auto reports = platform_.Requests("POST", kReportPath);
  ASSERT_THAT(reports, SizeIs(kept + 3));
  // Includes the source that did not fit: the budget limits the cached copy, not the result of the
  // read itself.
  for (size_t n = 0; n <= kept; ++n) {
    EXPECT_NE(Body(reports[n]).Find("crl_b64"), nullptr) << "the first report of source " << n;
  }
  // Within the cache's budget the CRL is reported whole again; past it, by its facts.
  EXPECT_NE(Body(reports[kept + 1]).Find("crl_b64"), nullptr);
  base::json::Value last = Body(reports[kept + 2]);
  EXPECT_EQ(last.Find("crl_b64"), nullptr);
  ASSERT_NE(last.Find("facts"), nullptr);
  EXPECT_EQ(last.Find("status")->text(), "success");
  ASSERT_TRUE(Row(scanned, "last")->crl);
  EXPECT_EQ(Row(scanned, "last")->crl->revoked_count, 19'000);
}

// The local monitor reuses the failure cached for the platform's one, but the choice of text is
// made per monitor. The platform row gets the fixed text and the local row the message with the
// status 500.
TEST_F(CrlPassTest, FailedSharedFetchShowsFullTextLocallyAndFixedTextForThePlatform) {
  http_.Answer("/gone.crl", {.status = 500});
  const std::string url = http_.URL("/gone.crl");
  Assign({Monitor("p1", url)});
  Local("l1", url);

  ScanRows scanned = Pass();

  EXPECT_EQ(Fetches("/gone.crl"), 1u);
  const Observation* platform = Row(scanned, "p1");
  const Observation* local = Row(scanned, "l1");
  ASSERT_TRUE(platform != nullptr && local != nullptr);
  EXPECT_EQ(platform->error, crl::FixedMessage(crl::errFetchStatus));
  EXPECT_NE(local->error, platform->error);
  EXPECT_THAT(local->error, HasSubstr("500"));
  auto reports = platform_.Requests("POST", kReportPath);
  ASSERT_THAT(reports, SizeIs(2));
  // The reports follow the same split as the rows.
  EXPECT_EQ(Body(reports[0]).Find("error")->text(), crl::FixedMessage(crl::errFetchStatus));
  EXPECT_THAT(Body(reports[1]).Find("error")->text(), HasSubstr("500"));
}

// A refusal under the platform's source rules is the one cached result that a local monitor must
// not inherit. The local read therefore makes its own request, the only one the server sees.
TEST_F(CrlPassTest, RefusedPlatformReadDoesNotStandInForTheLocalOne) {
  agent_->CRL->allow_local_targets = false;  // loopback is refused for platform sources
  http_.Answer("/a.crl", {.body = CRLBytes(1)});
  const std::string url = http_.URL("/a.crl");
  Assign({Monitor("p1", url)});
  Local("l1", url);

  ScanRows scanned = Pass();

  EXPECT_EQ(Fetches("/a.crl"), 1u) << "only the local monitor reached the server";
  ASSERT_NE(Row(scanned, "p1"), nullptr);
  EXPECT_EQ(Row(scanned, "p1")->error, crl::ErrSourceRefused.message());
  ASSERT_NE(Row(scanned, "l1"), nullptr);
  EXPECT_EQ(Row(scanned, "l1")->error, "");
  EXPECT_TRUE(Row(scanned, "l1")->crl);
}

// Goes through the reasons to leave a monitor unread: configured on an agent, paused, meant for
// another computer, or a file that is absent. The two entries for the same missing file differ
// only in naming a computer.
TEST_F(CrlPassTest, MonitorsThatAreNotReadHere) {
  http_.Answer("/paused.crl", {.body = CRLBytes(1)});
  http_.Answer("/other.crl", {.body = CRLBytes(1)});
  http_.Answer("/agent.crl", {.body = CRLBytes(1)});
  const std::string paused = http_.URL("/paused.crl");
  // Only the path is made; the file is never written.
  const std::string missing = tmp_.Join("missing.crl");
  Assign({
      Monitor("agent", http_.URL("/agent.crl"), "url", "agent"),
      Monitor("paused", paused, "url", "cloud", "", true),
      Monitor("other", http_.URL("/other.crl"), "url", "cloud", "host-b"),
      Monitor("missing-anywhere", missing, "file"),
      Monitor("missing-here", missing, "file", "cloud", " HOST-A "),
  });
  // The local monitor repeats the paused URL in capitals with spaces around it, so the pause
  // applies only if both spellings lead to the same source key.
  std::string upper = paused;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Local("local-paused", "  " + upper + " ");

  ScanRows scanned = Pass();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  EXPECT_TRUE(http_.Requests().empty());
  EXPECT_EQ(Row(scanned, "agent"), nullptr);
  EXPECT_EQ(Row(scanned, "paused"), nullptr);
  EXPECT_EQ(Row(scanned, "other"), nullptr);
  EXPECT_EQ(Row(scanned, "missing-anywhere"), nullptr);
  // " HOST-A " matches host-a, so here the missing file is a failure with a row and a report.
  ASSERT_NE(Row(scanned, "missing-here"), nullptr);
  EXPECT_EQ(Row(scanned, "missing-here")->error, crl::errFileMissing.message());
  ASSERT_NE(Row(scanned, "local-paused"), nullptr);
  EXPECT_TRUE(Row(scanned, "local-paused")->paused);
  EXPECT_FALSE(Row(scanned, "local-paused")->crl);
  EXPECT_THAT(platform_.Requests("POST", kReportPath), SizeIs(1)) << "only the failed file";
  // Only the entry without a computer name is skipped this way.
  EXPECT_THAT(log_->With("CRL distribution point skipped: the file is not present on this machine"),
              SizeIs(1));
}

TEST_F(CrlPassTest, DeclaredKindMismatchFailsAndIsNotCached) {
  http_.Answer("/a.crl", {.body = CRLBytes(1)});
  const std::string url = http_.URL("/a.crl");
  // The wrong kind comes first on purpose: if its refusal were cached, the second monitor would
  // receive it instead of the CRL.
  Assign({Monitor("wrong-kind", url, "file"), Monitor("right-kind", url, "url")});

  ScanRows scanned = Pass();

  ASSERT_NE(Row(scanned, "wrong-kind"), nullptr);
  EXPECT_EQ(Row(scanned, "wrong-kind")->error, crl::ErrSourceRefused.message());
  ASSERT_NE(Row(scanned, "right-kind"), nullptr);
  EXPECT_EQ(Row(scanned, "right-kind")->error, "");
  EXPECT_EQ(Fetches("/a.crl"), 1u);
}

// Two monitors give two rows but one report attempt, because the 404 stops the rest of the pass.
// The flag belongs to the run, so the second pass tries once more and the total becomes two.
TEST_F(CrlPassTest, UnsupportedReportsStopForThisPassOnly) {
  Local("l1", File("one.crl", CRLBytes(1)));
  Local("l2", File("two.crl", CRLBytes(2)));
  // An empty list still makes the pass use the platform, which the reports of local monitors need.
  Assign({});
  platform_.Answer("POST", kReportPath, {.status = 404});

  ScanRows first = Pass();
  EXPECT_THAT(first.rows, SizeIs(2));
  EXPECT_THAT(platform_.Requests("POST", kReportPath), SizeIs(1));
  EXPECT_THAT(queue_->Reports(), IsEmpty());

  Pass();
  EXPECT_THAT(platform_.Requests("POST", kReportPath), SizeIs(2));
}

// The report first carries the CRL inline, and the 503 makes the agent queue it with the facts in
// its place.
TEST_F(CrlPassTest, TemporaryFailureQueuesTheFactsWithoutTheCRL) {
  const std::string bytes = CRLBytes(2500, 12, 1);  // about 100 KiB
  ASSERT_GT(bytes.size(), 90'000u);
  // The CRL has to fit inline, otherwise there would be no crl_b64 to remove before queueing.
  ASSERT_LE(bytes.size(), crl::kMaxInlineCRLBytes);
  Local("l1", File("big.crl", bytes));
  Assign({});
  platform_.Answer("POST", kReportPath, {.status = 503});

  Pass();

  auto queued = queue_->Reports();
  ASSERT_THAT(queued, SizeIs(1));
  EXPECT_EQ(queued[0].route, "crl-monitors/report");
  // A CRL report describes no certificate chain.
  EXPECT_FALSE(queued[0].evidence);
  auto payload = base::json::Parse(queued[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Find("crl_b64"), nullptr);
  ASSERT_NE(payload->Find("facts"), nullptr);
  EXPECT_EQ(payload->Find("facts")->Find("revoked_count")->text(), "2500");
  EXPECT_THAT(log_->With("CRL distribution point report queued for retry"), SizeIs(1));
}

// 422 is a lasting refusal, so another attempt would not help: one request, one error line and an
// empty queue.
TEST_F(CrlPassTest, RejectedReportIsNeitherRetriedNorQueued) {
  Local("l1", File("one.crl", CRLBytes(1)));
  Assign({});
  platform_.Answer("POST", kReportPath, {.status = 422});
  Pass();
  EXPECT_THAT(platform_.Requests("POST", kReportPath), SizeIs(1));
  EXPECT_THAT(queue_->Reports(), IsEmpty());
  EXPECT_THAT(log_->With("CRL distribution point report rejected"), SizeIs(1));
}

// The failed list is returned as the pass's error, while the local monitor is read and reported.
// The credential was obtained before the list was requested, so reports can still be sent.
TEST_F(CrlPassTest, MonitorListFailureLeavesLocalMonitorsWorking) {
  Local("l1", File("one.crl", CRLBytes(1)));
  platform_.Answer("GET", kMonitorsPath, {.status = 400});
  ScanRows scanned = Pass();
  EXPECT_FALSE(scanned.error);
  ASSERT_THAT(scanned.rows, SizeIs(1));
  EXPECT_TRUE(scanned.rows[0].crl);
  EXPECT_THAT(platform_.Requests("POST", kReportPath), SizeIs(1)) << "still reported";
}

TEST_F(CrlPassTest, SuspendedCredentialSkipsThePlatform) {
  Local("l1", File("one.crl", CRLBytes(1)));
  {
    // The block releases the mutex before Pass, because the scan takes it itself when it checks
    // the credential.
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).credential_rejected =
        CredentialRejection{.at = clock_.Now(), .status = 401, .route = "heartbeat"};
  }
  ScanRows scanned = Pass();
  EXPECT_TRUE(scanned.error);
  EXPECT_THAT(scanned.rows, SizeIs(1));
  // Neither the list nor a report is requested, although an api_base is configured.
  EXPECT_THAT(platform_.Requests(), IsEmpty());
}

// Assigns one large CRL and also configures it locally, with a platform that asks for revoked
// entries on each report. The second report of the source is what shows whether the entries travel
// once or twice.
class RevokedUploadTest : public CrlPassTest {
 protected:
  static const std::string& Large() {
    // Built once and shared by the tests, since it holds 40,000 entries.
    static const std::string bytes = CRLBytes(40'000, 19, 1);  // about 2 MiB
    return bytes;
  }
  void SetUp() override {
    CrlPassTest::SetUp();
    if (HasFatalFailure()) return;
    // Checks that the generated CRL is as large as the tests need, so that it is reported by its
    // facts and not inline.
    ASSERT_GT(Large().size(), size_t{1900} * 1024);
    platform_.Answer("POST", kReportPath, {.body = kWanted});
    platform_.Answer("POST", kRevokedPath,
                     {.body = R"({"status":"ok","accepted":5000,"synced":true})"});
    http_.Answer("/large.crl", {.body = Large()});
    Assign({Monitor("p1", http_.URL("/large.crl"))});
    Local("l1", http_.URL("/large.crl"));
  }
};

// Follows a complete upload: one fetch, two reports by facts and a single series of chunks.
TEST_F(RevokedUploadTest, UploadsInChunksOncePerSource) {
  ScanRows scanned = Pass();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  EXPECT_EQ(Fetches("/large.crl"), 1u);
  auto reports = platform_.Requests("POST", kReportPath);
  ASSERT_THAT(reports, SizeIs(2));
  EXPECT_EQ(Body(reports[0]).Find("crl_b64"), nullptr);
  EXPECT_NE(Body(reports[0]).Find("facts"), nullptr);

  auto uploads = platform_.Requests("POST", kRevokedPath);
  // 40,000 entries at no more than 5000 each need at least 8 uploads; the byte limit may make it
  // more.
  ASSERT_GE(uploads.size(), 8u);
  size_t entries = 0;
  for (size_t i = 0; i < uploads.size(); ++i) {
    base::json::Value body = Body(uploads[i]);
    EXPECT_EQ(body.Find("total")->text(), "40000");
    EXPECT_EQ(body.Find("source")->text(), http_.URL("/large.crl"));
    // Only the last chunk is final: with 8 uploads, that is index 7.
    EXPECT_EQ(body.Find("final")->bool_value(), i + 1 == uploads.size());
    EXPECT_LE(body.Find("entries")->items().size(), kCrlChunkEntries);
    // The byte limit of a chunk is an estimate of its entries' JSON, so the whole request is
    // checked against 1 MiB here.
    EXPECT_LE(uploads[i].body.size(), size_t{1} << 20);
    entries += body.Find("entries")->items().size();
  }
  // The chunks together hold as many entries as the CRL, so none is left out at a boundary.
  EXPECT_EQ(entries, 40'000u);
  // Logged for the local monitor, whose report is also answered with a request for the entries.
  EXPECT_THAT(
      log_->With("CRL revoked entries requested but already handled for this source this scan"),
      SizeIs(1));
  auto done = log_->With("CRL revoked entries uploaded");
  ASSERT_THAT(done, SizeIs(1));
}

// The first chunk is accepted and the second meets 409. The count stays at two because the local
// monitor's report finds no entries left in the cache and cannot start the upload again.
TEST_F(RevokedUploadTest, ConflictStopsTheUpload) {
  platform_.Script(
      "POST", kRevokedPath,
      {{.body = R"({"status":"ok","accepted":5000,"synced":false})"}, {.status = 409}});
  Pass();
  EXPECT_THAT(platform_.Requests("POST", kRevokedPath), SizeIs(2));
  EXPECT_THAT(
      log_->With("CRL revoked entries upload stopped: Corvane has a newer CRL for this source"),
      SizeIs(1));
  EXPECT_THAT(log_->With("CRL revoked entries uploaded"), IsEmpty());
}

TEST_F(RevokedUploadTest, UnsupportedUploadsStopForThePass) {
  // A second large source: no upload is tried for it once the first met 404.
  File("second.crl", Large());
  // A file with a source key of its own, so the cache cannot be what prevents its upload; only the
  // flag set by the 404 can.
  Local("l2", tmp_.Join("second.crl"));
  platform_.Answer("POST", kRevokedPath, {.status = 404});
  Pass();
  EXPECT_THAT(platform_.Requests("POST", kRevokedPath), SizeIs(1));
  EXPECT_THAT(
      log_->With(
          "Corvane does not accept CRL revoked entries yet; only the revoked count is reported"),
      SizeIs(1));
}

// The platform cancels the pass while it answers the first chunk. Whether the client sees that
// answer or a cancellation error, the upload ends quietly, without the line about a failed upload.
TEST_F(RevokedUploadTest, CancellationEndsTheUploadBetweenChunks) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform_.Handle("POST", kRevokedPath, [&](const corvane::testing::FakeRequest&) {
    cancel();
    return corvane::testing::FakeAnswer{.body = R"({"status":"ok","accepted":1,"synced":false})"};
  });
  ScanRows scanned = Pass(ctx);
  EXPECT_THAT(platform_.Requests("POST", kRevokedPath), SizeIs(1));
  EXPECT_THAT(log_->With("CRL revoked entries upload failed; it is retried on the next scan"),
              IsEmpty());
  EXPECT_FALSE(scanned.error) << "the pass ends before the next monitor";
  // The platform monitor's row was complete before the check that stops the local one.
  EXPECT_THAT(scanned.rows, SizeIs(1));
}

// The first CRL's handler cancels the pass. That monitor still gets its row, whatever its read
// returned, and the check before the second one ends the pass before its server path is requested.
TEST_F(CrlPassTest, CancellationEndsThePassBetweenMonitors) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  http_.Handle("/first.crl", [&](const corvane::testing::HttpSeen&) {
    cancel();
    return corvane::testing::HttpAnswer{.body = CRLBytes(1)};
  });
  http_.Answer("/second.crl", {.body = CRLBytes(1)});
  // Leaves the platform out, so that only the two local monitors take part.
  config_.api_base.clear();
  Local("l1", http_.URL("/first.crl"));
  Local("l2", http_.URL("/second.crl"));

  ScanRows scanned = Pass(ctx);

  ASSERT_FALSE(scanned.error);
  EXPECT_TRUE(scanned.error.error().Is(base::kErrCanceled));
  EXPECT_THAT(scanned.rows, SizeIs(1));
  EXPECT_EQ(Fetches("/second.crl"), 0u);
}

}  // namespace
}  // namespace corvane::agent
