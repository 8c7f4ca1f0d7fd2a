/*
 * Checks the size bounds, merges, grouping and history trimming of discovery results on values
 * built in memory, without an Agent. Row and ScanJob build minimal inputs, and rows of a chosen
 * number or stored size come from the shared test helpers. Many cases give all rows the same time,
 * so their expected order also depends on the sort being stable. Several inputs are sized to pass
 * one bound while staying within the other, so changing a bound means working out the expected
 * counts again.
 */
#include "agent/core/discovery_history.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/core/bounded_text.h"
#include "agent/core/inventory_test_util.h"
#include "base/json/bind.h"

namespace corvane::agent {
namespace {

// Leaves monitor id and kind empty, so grouping falls back to the source and the location unless a
// test sets them.
Observation Row(std::string source, std::string location, base::Time at) {
  Observation r;
  r.source = std::move(source);
  r.location = std::move(location);
  r.observed_at = at;
  return r;
}

const base::Time kT0 = base::Time::Date(2026, 5, 1);

TEST(DiscoveryHistoryTest, TextsAreCutAtACharacter) {
  std::string text(254, 'a');
  text += "\xe2\x82\xac";  // a 3-byte character at bytes 254 to 256
  text += std::string(43, 'b');
  ASSERT_EQ(text.size(), 300u);
  // A plain cut at 256 would keep two of the character's three bytes, so the whole character goes
  // and 254 bytes remain.
  EXPECT_EQ(base::BoundedUTF8(text, 256), std::string(254, 'a'));
  // Neither 0xff nor a lead byte without its continuation is valid UTF-8, and both are dropped
  // well below the limit. The literal is split because a hex escape would otherwise take the
  // following "b" as another digit.
  EXPECT_EQ(base::BoundedUTF8("a\xff"
                              "b\xc3",
                              10),
            "ab");
}

TEST(DiscoveryHistoryTest, PersistentRowsDropChainsAndBoundSANs) {
  Observation row = Row("tls", "h:443", kT0);
  certificates::Facts f;
  // Exceeds both limits at once: more than 256 names, each longer than 256 bytes.
  for (int i = 0; i < 300; ++i) f.SANs.push_back(std::string(300, 'a' + i % 26));
  f.CertificateB64 = "AAAA";
  f.Extensions = {{.OID = "1.2", .Critical = false, .ValueB64 = "AA=="}};
  row.certificate = f;
  row.chain_der = {{1, 2, 3}};
  const Observation p = persistentObservation(row);
  ASSERT_EQ(p.certificate->SANs.size(), 256u);
  for (const std::string& san : p.certificate->SANs) EXPECT_EQ(san.size(), 256u);
  EXPECT_TRUE(p.certificate->CertificateB64.empty());
  EXPECT_TRUE(p.certificate->Extensions.empty());
  EXPECT_TRUE(p.chain_der.empty());
}

TEST(DiscoveryHistoryTest, InventoryStopsAtTheFirstRowOverTheBytes) {
  std::vector<Observation> rows;
  // Each row carries 4000 bytes of location and notes, which is under the limits for those texts,
  // so nothing is shortened and the byte bound alone decides how many stay.
  for (int i = 0; i < 400; ++i) {
    Observation r = Row("file", std::string(2000, 'x'), kT0);
    r.notes = std::string(2000, 'n');
    rows.push_back(r);
  }
  rows.push_back(Row("file", "small", kT0));
  const std::vector<Observation> kept = boundedInventory(rows);
  ASSERT_LT(kept.size(), 400u);
  size_t size = 2;
  // Adds a comma for every row, one more than a JSON array has, which is why the checks below use
  // size - 1.
  for (const Observation& r : kept) size += base::json::Marshal(r).size() + 1;
  EXPECT_LE(size - 1, kMaxInventoryBytes);
  // The first row left out would have passed the bound, so the cut did not come too early.
  EXPECT_GT(size - 1 + base::json::Marshal(rows[kept.size()]).size() + 1, kMaxInventoryBytes);
  EXPECT_NE(kept.back().location, "small");  // a later small row is dropped too
}

TEST(DiscoveryHistoryTest, FullScanKeepsTheNewest) {
  std::vector<Observation> fresh;
  // The rows are a second apart with the newest last, so the merge has to reverse them. Keeping
  // 3000 of 3500 leaves offsets 3499 down to 500.
  for (int i = 0; i < 3500; ++i) fresh.push_back(Row("file", "f", kT0.Add(base::kSecond * i)));
  const std::vector<Observation> merged = mergeInventory({Row("x", "old", kT0)}, fresh, "");
  ASSERT_EQ(merged.size(), 3000u);
  EXPECT_EQ(merged.front().observed_at, kT0.Add(base::kSecond * 3499));
  EXPECT_EQ(merged.back().observed_at, kT0.Add(base::kSecond * 500));
}

TEST(DiscoveryHistoryTest, ManagedPassReplacesOnlyThisPlatformsEndpoints) {
  const std::string api = "https://platform.test/";
  auto platform_row = [&](std::string base, std::string kind, std::string location) {
    Observation r = Row("platform", std::move(location), kT0);
    r.platform = std::move(base);
    r.monitor_kind = std::move(kind);
    return r;
  };
  // All rows share one time, so the result lists the fresh row first and then the surviving
  // earlier rows in this order. The two endpoint rows of this platform and the row of the other
  // platform must go.
  const std::vector<Observation> previous = {
      Row("file", "file", kT0),
      Row("store", "store", kT0),
      Row("tls", "monitor", kT0),
      Row("crl", "crl", kT0),
      platform_row(api, "", "old-endpoint"),
      platform_row(api, "tls", "old-tls"),
      platform_row(api, "crl", "p-crl"),
      platform_row(api, "adcs-template", "p-adcs"),
      platform_row("https://other.test/", "crl", "other"),
  };
  const std::vector<Observation> merged =
      mergeManagedInventory(previous, {platform_row(api, "", "new-endpoint")}, api);
  std::vector<std::string> locations;
  for (const Observation& r : merged) locations.push_back(r.location);
  EXPECT_EQ(locations, (std::vector<std::string>{"new-endpoint", "file", "store", "monitor", "crl",
                                                 "p-crl", "p-adcs"}));
}

// What the bounds left out, counted: the rows offered (for a pass of the leased checks, its rows
// and the earlier rows that stay, not those it replaces), those within 3000 rows, those kept.
TEST(DiscoveryHistoryTest, MergesCountWhatTheirBoundsLeftOut) {
  const std::string api = "https://platform.test/";
  std::vector<Observation> endpoints = testing::SmallRows("platform", 10);
  // Without this address the earlier rows would be dropped as another platform's, and the case
  // would not test the replacement of the platform's own endpoints.
  for (Observation& r : endpoints) r.platform = api;
  using Merge = std::function<std::vector<Observation>(InventoryCut*)>;
  struct Case {
    const char* name;
    Merge merge;
    InventoryCut cut;
  };
  // The three numbers are the rows offered, those within the row bound and those kept. In
  // "ManagedWithLocalRows", 2995 local and 10 fresh rows make 3005 offered, and 3000 remain. In
  // "BoundedBytes", a single byte too many costs one whole row, 259 of 260.
  const Case cases[] = {
      {"FullScanFits",
       [](InventoryCut* cut) { return mergeInventory({}, testing::SmallRows("file", 5), "", cut); },
       {5, 5, 5}},
      {"FullScanRows",
       [](InventoryCut* cut) {
         return mergeInventory({}, testing::SmallRows("file", 3500), "", cut);
       },
       {3500, 3000, 3000}},
      {"FullScanBytes",
       [](InventoryCut* cut) {
         return mergeInventory({}, testing::RowsOfStoredSize("file", 800, 2 * kMaxInventoryBytes),
                               "", cut);
       },
       {800, 800, 399}},
      {"FullScanBoth",
       [](InventoryCut* cut) {
         return mergeInventory({}, testing::RowsOfStoredSize("file", 3001, 3001 * 400), "", cut);
       },
       {3001, 3000, 1310}},
      {"ManagedReplacedRowsUncounted",
       [&](InventoryCut* cut) { return mergeManagedInventory(endpoints, endpoints, api, cut); },
       {10, 10, 10}},
      {"ManagedWithLocalRows",
       [&](InventoryCut* cut) {
         return mergeManagedInventory(testing::SmallRows("file", 2995), endpoints, api, cut);
       },
       {3005, 3000, 3000}},
      {"BoundedBytes",
       [](InventoryCut* cut) {
         return boundedInventory(testing::RowsOfStoredSize("file", 260, kMaxInventoryBytes + 1),
                                 cut);
       },
       {260, 260, 259}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InventoryCut cut;
    const std::vector<Observation> kept = c.merge(&cut);
    EXPECT_EQ(cut.offered, c.cut.offered);
    EXPECT_EQ(cut.within_rows, c.cut.within_rows);
    EXPECT_EQ(cut.kept, c.cut.kept);
    EXPECT_EQ(kept.size(), c.cut.kept);
  }
}

TEST(DiscoveryHistoryTest, GroupsOfPatternsAndSilentMonitors) {
  config::Config cfg;
  cfg.file_monitors = {{.id = "pat",
                        .path = "/certs/*.pem",
                        .notes = "web",
                        .enabled = true,
                        .keytool = "",
                        .alias = ""}};
  // No row mentions this monitor, so its group can come only from the configuration.
  cfg.monitors = {{.id = "t1", .host = "::1", .port = 443, .notes = "", .enabled = true}};
  std::vector<Observation> rows;
  for (const char* path : {"/certs/a.pem", "/certs/b.pem", "/certs/c.pem"}) {
    Observation r = Row("file", path, kT0);
    r.monitor_id = "pat";
    r.monitor_kind = "file";
    // Empty facts are enough, as the group counts a certificate by its presence.
    r.certificate = certificates::Facts{};
    rows.push_back(r);
  }
  const std::vector<DiscoveryGroup> groups = discoveryGroups(discoveryRecords(rows), cfg);
  // The three files share the monitor id "pat" and so one key. The enabled file monitor finds that
  // group again instead of adding a third.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].certificates, 3);
  EXPECT_EQ(groups[0].target, "web \u00b7 /certs/*.pem");
  EXPECT_EQ(groups[1].monitor_id, "t1");
  EXPECT_EQ(groups[1].certificates, 0);
  EXPECT_EQ(groups[1].target, "::1:443");
  EXPECT_EQ(groups[1].key, std::string("tls\x1ftls\x1ft1"));
}

TEST(DiscoveryHistoryTest, DetailsAddOnlyTextsNotContained) {
  std::vector<Observation> rows;
  // The second text lies within the first and adds nothing. The third contains the first but is
  // not contained in the details, so it is appended whole. All three count as errors.
  for (const char* error : {"file not found extra", "not found", "file not found extra more"}) {
    Observation r = Row("file", "/x", kT0);
    r.error = error;
    rows.push_back(r);
  }
  const std::vector<DiscoveryGroup> groups = discoveryGroups(discoveryRecords(rows), {});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].errors, 3);
  EXPECT_EQ(groups[0].details, "file not found extra \u00b7 file not found extra more");
}

// The records are tiny, so the count is the bound that matters in the tests using them.
Job ScanJob(size_t records) {
  Job job;
  job.command = "scan";
  for (size_t i = 0; i < records; ++i) {
    DiscoveryRecord r;
    r.source = "file";
    r.location = "/l";
    job.discoveries.push_back(r);
  }
  return job;
}

TEST(DiscoveryHistoryTest, RecordCountBound) {
  // Four jobs of 1200: the newest two fit 3000 together, the older ones lose theirs.
  std::vector<Job> jobs = {ScanJob(1200), ScanJob(1200), ScanJob(1200), ScanJob(1200)};
  // Counting from the back gives 1200, then 2400; a third job would make 3600, so both older ones
  // are cleared.
  retainDiscoveryHistory(jobs);
  EXPECT_EQ(jobs[0].discoveries.size(), 0u);
  EXPECT_EQ(jobs[1].discoveries.size(), 0u);
  EXPECT_EQ(jobs[2].discoveries.size(), 1200u);
  EXPECT_EQ(jobs[3].discoveries.size(), 1200u);

  // The newest job keeps all of its own even beyond the count (small records fit the bytes); an
  // older one then has no room left in the count.
  std::vector<Job> big = {ScanJob(10), ScanJob(3100)};
  retainDiscoveryHistory(big);
  EXPECT_EQ(big[0].discoveries.size(), 0u);
  EXPECT_EQ(big[1].discoveries.size(), 3100u);
}

}  // namespace
}  // namespace corvane::agent
