/*
 * Runs Manager::Check against a ReleaseWorld, which stands in for both release sources, the store
 * and the clock. A test signs a manifest, serves it to one or both sources, runs the check and
 * compares the result or the exact error text. The tables cover disagreeing and failing sources,
 * size limits, the accepted-version floor and the validity window. Errors found while fetching
 * carry the asset prefix when both sources serve the same document, because the asset result is
 * examined first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/json/writer.h"
#include "updater/manager.h"
#include "updater/updater_test_util.h"

namespace corvane::updater {
namespace {

using testing::ReleaseFields;
using testing::ReleaseSpec;
using testing::ReleaseWorld;

// Success becomes the empty string, so a table row can state "no error" as "".
std::string Message(const base::Result<Result>& r) { return r ? "" : r.error().message(); }

TEST(Check, BothSourcesAgree) {
  ReleaseWorld w;
  w.Serve(w.Sign(ReleaseFields({})));
  auto r = w.manager().Check(base::Context::Background());
  // Ends the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->current_version, "1.7.3");
  EXPECT_EQ(r->latest_version, "1.8.0");
  EXPECT_TRUE(r->update_available);
  EXPECT_EQ(r->released, base::Time::Date(2026, 2, 28));
  EXPECT_EQ(r->release.version, "1.8.0");
  // The written form has no `release` member, although the check above shows that it is filled in
  // the result.
  EXPECT_EQ(base::json::Write(base::json::ToValue(*r)),
            R"({"current_version":"1.7.3","latest_version":"1.8.0","update_available":true,)"
            R"("released":"2026-02-28T00:00:00Z"})");
  // The request carries Accept and no credentials.
  auto seen = w.asset().Requests();
  // One request to each source: the check neither retries nor asks one source twice.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].HeaderCount("Authorization"), 0u);
  EXPECT_EQ(w.record().Requests().size(), 1u);
}

// The release equals the running version 1.7.3. The floor is inclusive, so the manifest is
// accepted and the check succeeds, with no update to offer.
TEST(Check, SameOrOlderReleaseIsNoUpdate) {
  ReleaseWorld w;
  ReleaseSpec spec;
  spec.version = "1.7.3";
  w.Serve(w.Sign(ReleaseFields(spec)));
  auto r = w.manager().Check(base::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->update_available);
}

TEST(Check, Sources) {
  using corvane::testing::FakeAnswer;
  struct Case {
    const char* name;
    // Sets up what the two sources answer. `doc` is a valid signed manifest, so a row only has to
    // spoil the part it is about.
    std::function<void(ReleaseWorld&, const std::string& doc)> serve;
    std::string error;
  };
  const std::string unavailable = "independent release authorization is unavailable";
  const Case cases[] = {
      {"one byte differs in requires",
       [](ReleaseWorld& w, const std::string& doc) {
         // Both manifests are properly signed and differ only in the requires text, so each fetch
         // succeeds and only the comparison of the two can refuse them.
         ReleaseSpec other;
         other.requires_text = "Windows Server 2016 or latex";
         w.ServeAsset({.body = doc});
         w.ServeRecord({.body = w.Sign(ReleaseFields(other))});
       },
       "independent release sources disagree"},
      {"both fail: the asset error is shown",
       [](ReleaseWorld& w, const std::string&) {
         // The two statuses differ so that the expected message shows which source was reported.
         w.ServeAsset({.status = 503});
         w.ServeRecord({.status = 404});
       },
       "asset release manifest: release server returned HTTP 503"},
      {"only the record fails: its cause is hidden",
       [](ReleaseWorld& w, const std::string& doc) {
         w.ServeAsset({.body = doc});
         w.ServeRecord({.status = 500});
       },
       unavailable},
      {"asset redirects",
       [](ReleaseWorld& w, const std::string& doc) {
         // The redirect itself is refused, so nothing has to answer at the target address.
         w.ServeAsset({.status = 302, .location = "https://elsewhere.example/info.json"});
         w.ServeRecord({.body = doc});
       },
       "asset release manifest: release information is unavailable"},
      {"record redirects",
       [](ReleaseWorld& w, const std::string& doc) {
         w.ServeAsset({.body = doc});
         w.ServeRecord({.status = 301, .location = "https://elsewhere.example/latest.json"});
       },
       unavailable},
      {"asset declares 65,537 bytes",
       [](ReleaseWorld& w, const std::string& doc) {
         // Padding with spaces brings the body to one byte over the limit. The declared length
         // gives it away, so it is refused on its headers.
         w.ServeAsset({.body = doc + std::string(65'537 - doc.size(), ' ')});
         w.ServeRecord({.body = doc});
       },
       "asset release manifest: release information exceeds the size limit"},
      {"asset declares 1 MiB",
       [](ReleaseWorld& w, const std::string& doc) {
         w.ServeAsset({.body = doc + std::string((1 << 20) - doc.size(), ' ')});
         w.ServeRecord({.body = doc});
       },
       "asset release manifest: release information exceeds the size limit"},
      {"asset sends 65,537 bytes without a length",
       [](ReleaseWorld& w, const std::string& doc) {
         // The same size, but chunked, so there is no length to judge in the headers. The refusal
         // comes while the body is collected, hence the different message.
         w.ServeAsset({.body = doc + std::string(65'537 - doc.size(), ' '), .chunked = true});
         w.ServeRecord({.body = doc});
       },
       "asset release manifest: release information could not be read safely"},
      {"exactly 65,536 bytes",
       [](ReleaseWorld& w, const std::string& doc) {
         // The largest body allowed. It also shows that trailing spaces disturb neither the
         // verification nor the strict decoding.
         w.Serve(doc + std::string(65'536 - doc.size(), ' '));
       },
       ""},
      {"signed by an unknown key",
       [](ReleaseWorld& w, const std::string&) {
         // Signed with a different key but under the id testing::kKeyID, so the signature check
         // fails rather than the search for a key id.
         corvane::testing::ReleaseKey other;
         w.Serve(corvane::testing::SignRelease(other, testing::kKeyID, ReleaseFields({})));
       },
       "asset release manifest: release manifest signature verification failed"},
      {"keys differing only in case",
       [](ReleaseWorld& w, const std::string&) {
         // The extra member is added before signing, so the signature holds and it is the strict
         // decoding that refuses "Version" beside "version".
         auto fields = ReleaseFields({});
         fields.Append("Version", base::json::Value::String("1.8.0"));
         w.Serve(w.Sign(fields));
       },
       "asset release manifest: release information is invalid"},
      {"a member outside the 34",
       [](ReleaseWorld& w, const std::string&) {
         // Signed with the extra member included, so this too gets past verification and fails in
         // the decoder.
         auto fields = ReleaseFields({});
         fields.Append("extra", base::json::Value::String("x"));
         w.Serve(w.Sign(fields));
       },
       "asset release manifest: release information is invalid"},
  };
  // Each row gets a fresh world, so no answer or record carries over from the row before.
  for (const auto& c : cases) {
    ReleaseWorld w;
    const std::string doc = w.Sign(ReleaseFields({}));
    c.serve(w, doc);
    EXPECT_EQ(Message(w.manager().Check(base::Context::Background())), c.error) << c.name;
  }
}

// Build metadata, a pre-release tag, a missing third number and an empty string are each refused.
TEST(Check, RunningVersionMustBeStrict) {
  ReleaseWorld w;
  w.Serve(w.Sign(ReleaseFields({})));
  for (const char* running : {"1.7.3+build", "1.7.3-rc.1", "1.7", ""}) {
    w.manager().CurrentVersion = running;
    EXPECT_EQ(Message(w.manager().Check(base::Context::Background())),
              "running agent version is not eligible for automatic update")
        << running;
  }
  // The manifest on offer is valid, so an empty request log proves that the version is refused
  // before anything is fetched.
  EXPECT_TRUE(w.asset().Requests().empty());
}

// The running version is 1.7.3, so a release of 1.7.5 passes unless the record raises the floor
// above it. A record of 1.8.0 does so and refuses 1.7.5, while 1.8.0 itself still passes because
// the floor is inclusive.
TEST(Check, AcceptedVersionRecord) {
  struct Case {
    const char* name;
    std::string record;  // empty: no record
    const char* release;
    std::string error;
  };
  const std::string unavailable = "accepted update version state is unavailable";
  const Case cases[] = {
      {"no record", "", "1.7.5", ""},
      {"record 1.8.0 refuses 1.7.5",
       R"({"component":"agent","version":"1.8.0","key_id":"k","accepted_at":"2026-02-01T00:00:00Z"})",
       "1.7.5", "asset release manifest: release manifest would downgrade the accepted version"},
      {"record 1.8.0 accepts 1.8.0",
       R"({"component":"agent","version":"1.8.0","key_id":"k","accepted_at":"2026-02-01T00:00:00Z"})",
       "1.8.0", ""},
      {"record of another component is ignored",
       R"({"component":"broker","version":"9.0.0","key_id":"k","accepted_at":"2026-02-01T00:00:00Z"})",
       "1.7.5", ""},
      {"record older than running is ignored",
       R"({"component":"agent","version":"1.0.0","key_id":"k","accepted_at":"2026-02-01T00:00:00Z"})",
       "1.7.5", ""},
      // A damaged record must not switch the floor off: nothing is accepted until it is readable.
      {"record that does not decode", R"({"component":"agent","version":)", "1.7.5", unavailable},
      {"record with an unknown member",
       R"({"component":"agent","version":"1.8.0","extra":1})", "1.7.5", unavailable},
      {"record with a bad version", R"({"component":"agent","version":"x"})", "1.7.5", unavailable},
  };
  for (const auto& c : cases) {
    ReleaseWorld w;
    if (!c.record.empty()) {
      // Written under the default name, which Check reads as long as AcceptedVersionFile is empty.
      ASSERT_TRUE(w.store().Write(std::string(kAcceptedVersionFile), c.record));
    }
    ReleaseSpec spec;
    spec.version = c.release;
    w.Serve(w.Sign(ReleaseFields(spec)));
    EXPECT_EQ(Message(w.manager().Check(base::Context::Background())), c.error) << c.name;
  }
}

// The store's own refusal of the record file (a linked file here) fails the check too.
TEST(Check, UnreadableAcceptedRecordFailsTheCheck) {
  // 1.7.5 is newer than the running version. If the store's refusal were taken for a missing
  // record, the floor would be 1.7.3 and this release would pass.
  ReleaseWorld w;
  w.Serve(w.Sign(ReleaseFields({.version = "1.7.5"})));
  const std::string path = w.store().FilePath(std::string(kAcceptedVersionFile));
  ASSERT_TRUE(platform::testing::WriteFile(w.dir().Join("elsewhere.json"),
                                           R"({"component":"agent","version":"1.0.0"})"));
  // The link sits at the record's own path and points to a file outside that name, so the store
  // meets something that exists but is not a plain file.
  ASSERT_TRUE(platform::testing::MakeSymlink(w.dir().Join("elsewhere.json"), path));
  EXPECT_EQ(Message(w.manager().Check(base::Context::Background())),
            "accepted update version state is unavailable");
}

// The rows sit on both sides of each limit. From 10 February to 12 March 2026 is 18 + 12 = 30
// days, which is allowed, and one nanosecond more is not. A release time slightly ahead of the
// clock is tolerated: 4 minutes pass and 6 do not.
TEST(Check, TimeWindow) {
  struct Case {
    const char* name;
    std::string released;
    std::string expires;
    std::string error;
  };
  const std::string invalid = "release authorization is expired or invalid";
  // The clock stands at 2026-03-01T00:00:00Z.
  const Case cases[] = {
      {"released 4 minutes ahead", "2026-03-01T00:04:00Z", "2026-03-20T00:00:00Z", ""},
      {"released 6 minutes ahead", "2026-03-01T00:06:00Z", "2026-03-20T00:00:00Z", invalid},
      {"valid exactly 30 days", "2026-02-10T00:00:00Z", "2026-03-12T00:00:00Z", ""},
      {"valid 30 days and 1 ns", "2026-02-10T00:00:00Z", "2026-03-12T00:00:00.000000001Z", invalid},
      {"expires equal to released", "2026-03-01T00:04:00Z", "2026-03-01T00:04:00Z", invalid},
      {"released not a time", "yesterday", "2026-03-20T00:00:00Z", invalid},
  };
  for (const auto& c : cases) {
    ReleaseWorld w;
    ReleaseSpec spec;
    spec.released = c.released;
    // Both times go into the signed manifest, so a refused row fails on its dates and not on its
    // signature.
    spec.expires = c.expires;
    w.Serve(w.Sign(ReleaseFields(spec)));
    EXPECT_EQ(Message(w.manager().Check(base::Context::Background())),
              c.error.empty() ? "" : "asset release manifest: " + c.error)
        << c.name;
  }
}

}  // namespace
}  // namespace corvane::updater
