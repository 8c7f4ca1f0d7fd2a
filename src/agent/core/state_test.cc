#include "agent/core/state.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/core/state_test_util.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace corvane::agent {
namespace {

using testing::FullState;

TEST(StateDocumentTest, EveryRecordRoundTrips) {
  const State full = FullState();
  const std::string doc = MarshalJSON(full);
  base::Result<State> back = DecodeState(doc);
  ASSERT_TRUE(back) << back.error().message();
  // Whatever a record failed to read back would be missing from its encoding.
  EXPECT_EQ(MarshalJSON(*back), doc);
  EXPECT_NE(doc.find("\"signature_algorithm\":\"sha256WithRSAEncryption\""), std::string::npos);
  EXPECT_NE(doc.find("\"approval_pending_since\""), std::string::npos);
}

TEST(StateDocumentTest, AnEmptyStateWritesItsAlwaysKeys) {
  EXPECT_EQ(MarshalJSON(State{}),
            R"({"deliveries":{},"events":[],"jobs":[],"inventory":[],"outbox":[],)"
            R"("ignored_policy":{"refreshed_at":"0001-01-01T00:00:00Z",)"
            R"("next_attempt":"0001-01-01T00:00:00Z"},)"
            R"("next_scan":"0001-01-01T00:00:00Z","last_scan":"0001-01-01T00:00:00Z",)"
            R"("next_managed_scan":"0001-01-01T00:00:00Z",)"
            R"("last_managed_scan":"0001-01-01T00:00:00Z",)"
            R"("next_renewal_check":"0001-01-01T00:00:00Z",)"
            R"("last_renewal_check":"0001-01-01T00:00:00Z",)"
            R"("next_store_purge":"0001-01-01T00:00:00Z",)"
            R"("last_store_purge":"0001-01-01T00:00:00Z",)"
            R"("last_checkin":"0001-01-01T00:00:00Z",)"
            R"("update":{"current_version":"","update_available":false,)"
            R"("last_checked":"0001-01-01T00:00:00Z","next_check":"0001-01-01T00:00:00Z",)"
            R"("checking":false,"install_started":"0001-01-01T00:00:00Z"}})");
}

TEST(StateDocumentTest, TheChainOfAnObservationIsNeverWritten) {
  State s;
  Observation row;
  row.chain_der = {{'D', 'E', 'R'}};
  s.inventory.push_back(row);
  EXPECT_EQ(MarshalJSON(s).find("DER"), std::string::npos);
}

TEST(StateDocumentTest, UndeclaredKeysAreRefusedAtEveryDepth) {
  const char* docs[] = {
      R"({"unknown": 1})",
      R"({"deliveries": {"web": {"generation": "g", "extra": 1}}})",
      R"({"deliveries": {"web": {"pending_report": {"route": "r", "extra": 1}}}})",
      R"({"jobs": [{"discoveries": [{"certificate": {"subject": "s", "extra": 1}}]}]})",
      R"({"jobs": [{"discovery_groups": [{"key": "k", "extra": 1}]}]})",
      R"({"inventory": [{"crl": {"issuer_dn": "x", "extra": 1}}]})",
      R"({"inventory": [{"certificate": {"subject": "x", "extra": 1}}]})",
      R"({"inventory": [{"chain_der": []}]})",
      R"({"outbox": [{"chain_evidence": {"captured": 1, "extra": 1}}]})",
      R"({"ignored_policy": {"extra": 1}})",
      R"({"store_predecessors": [{"extra": 1}]})",
      R"({"managed_endpoints": {"id": {"extra": 1}}})",
      R"({"update": {"extra": 1}})",
      R"({"workflow_runs": {"r": {"steps": [{"id": "s", "failure": {}}]}}})",
      R"({"workflow_runs": {"r": {"failure": {}}}})",
      R"({"renewal_checks": {"web": {"extra": 1}}})",
      R"({"reporting_runs": {"web": {"extra": 1}}})",
      R"({"pending_enrollment": {"extra": 1}})",
      R"({"pending_credential_removal": {"extra": 1}})",
      R"({"credential_rejected": {"extra": 1}})",
  };
  for (const char* doc : docs) {
    base::Result<State> s = DecodeState(doc);
    ASSERT_FALSE(s) << doc;
    EXPECT_NE(s.error().message().find("unknown field"), std::string::npos)
        << doc << ": " << s.error().message();
    EXPECT_FALSE(CheckState(doc)) << doc;
  }
}

// A report's payload is kept as the text it was read from or encoded to, and written as it
// stands; whether it reads back strictly is known from the moment it is made.
TEST(StateDocumentTest, ReportPayloadsAreKeptAsTheirText) {
  const ReportPayload encoded(*base::json::Parse(R"( {"b": [1.10, "\u00e9"], "a": null} )"));
  EXPECT_EQ(encoded.text(), "{\"b\":[1.10,\"\u00e9\"],\"a\":null}");
  EXPECT_TRUE(encoded.readable());
  EXPECT_TRUE(encoded.is_object());
  EXPECT_EQ(encoded.value(), *base::json::Parse(encoded.text()));
  const ReportPayload copy = encoded;
  EXPECT_EQ(&copy.text(), &encoded.text()) << "copies share the text";
  EXPECT_EQ(ReportPayload().text(), "null");
  EXPECT_EQ(ReportPayload(base::json::Value()), ReportPayload());

  // A value no strict reader takes: a number whose text is not JSON, and a repeated key.
  base::json::Value number = base::json::Value::Int(1);
  number.mutable_text() = "01";
  base::json::Object twice;
  twice.Append("k", base::json::Value::Int(1));
  twice.Append("K", base::json::Value::Int(2));
  for (const base::json::Value& bad : {number, base::json::Value::MakeObject(twice)}) {
    EXPECT_FALSE(ReportPayload(bad).readable()) << base::json::Write(bad);
  }

  // Read from a document: the payload's text as it stands there, written back unchanged.
  const std::string doc =
      R"({"outbox":[{"route":"checkins","payload": { "n" : [1, 2] } ,"attempts":0,)"
      R"("next_attempt":"0001-01-01T00:00:00Z"}]})";
  ASSERT_TRUE(CheckState(doc));
  base::Result<State> read = DecodeState(doc);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->outbox.size(), 1u);
  EXPECT_EQ(read->outbox[0].payload.text(), R"({ "n" : [1, 2] })");
  EXPECT_TRUE(read->outbox[0].payload.readable());
  EXPECT_NE(MarshalJSON(*read).find(R"("payload":{ "n" : [1, 2] },)"), std::string::npos);

  // A payload the strict reader refuses refuses the document, checked or read.
  for (std::string_view payload : {R"({"k":1,"K":2})", R"("\u0000\x01")", "01"}) {
    std::string bad = doc;
    bad.replace(bad.find(R"({ "n")"), std::string_view(R"({ "n" : [1, 2] })").size(), payload);
    EXPECT_FALSE(CheckState(bad)) << bad;
    EXPECT_FALSE(DecodeState(bad)) << bad;
  }
}

// Long payloads are written from where the reports keep them, and the document is checked with
// stand-ins in their place: that check decides as the check of the whole document, for payloads
// nested as deep as their place allows and deeper, in the outbox and in a delivery's pending
// report, and for a payload that does not read strictly (written and checked in full).
TEST(StateDocumentTest, SplicedPayloadsAreCheckedAsTheWholeDocument) {
  // A payload of more than 300 bytes whose deepest value lies `nesting` levels below it.
  const auto deep = [](size_t nesting) {
    std::string text = R"({"log":")" + std::string(300, 'x') + R"("})";
    for (size_t i = 1; i < nesting; i++) text = R"({"a":)" + text + "}";
    return ReportPayload(*base::json::Parse(text));
  };
  const auto report = [](std::string route, ReportPayload payload) {
    Report r;
    r.route = std::move(route);
    r.payload = std::move(payload);
    return r;
  };
  const auto check = [](const State& s) {
    const std::string whole = MarshalJSON(s);
    const base::json::SplicedText doc = MarshalSpliced(s, std::string());
    EXPECT_EQ(doc.Joined(), whole);
    EXPECT_EQ(doc.size(), whole.size());
    const bool passed = CheckState(doc).has_value();
    EXPECT_EQ(passed, CheckState(whole).has_value());
    return passed;
  };
  // A payload sits three levels down in the outbox, four in a pending report.
  for (size_t nesting = 19; nesting <= 25; nesting++) {
    SCOPED_TRACE(::testing::Message() << "nesting " << nesting);
    const ReportPayload payload = deep(nesting);
    EXPECT_EQ(payload.readable(), nesting <= base::json::kMaxDepth);
    State outbox;
    outbox.outbox.push_back(report("checkins", payload));
    outbox.outbox.push_back(report("checkins", deep(1)));
    EXPECT_EQ(check(outbox), nesting + 3 <= base::json::kMaxDepth);
    EXPECT_GT(MarshalSpliced(outbox, std::string()).Pieces().size(), 1u);

    State delivery;
    delivery.deliveries["web"].pending_report = report("renewals", payload);
    EXPECT_EQ(check(delivery), nesting + 4 <= base::json::kMaxDepth);

    // A payload read from a state document keeps its nesting: moved to a deeper place, it is
    // checked there as the one made from a value.
    if (nesting + 3 > base::json::kMaxDepth) continue;
    base::Result<State> read = DecodeState(MarshalJSON(outbox));
    ASSERT_TRUE(read) << read.error().message();
    State moved;
    moved.deliveries["web"].pending_report = read->outbox[0];
    EXPECT_EQ(check(moved), nesting + 4 <= base::json::kMaxDepth);
  }

  // Repeated keys: the payload does not read strictly, so it is copied and the check sees it.
  base::json::Object twice;
  twice.Append("log", base::json::Value::String(std::string(300, 'x')));
  twice.Append("LOG", base::json::Value::Int(2));
  State bad;
  bad.outbox.push_back(report("checkins", base::json::Value::MakeObject(twice)));
  EXPECT_FALSE(check(bad));
  EXPECT_EQ(MarshalSpliced(bad, std::string()).Pieces().size(), 1u);
}

}  // namespace
}  // namespace corvane::agent
