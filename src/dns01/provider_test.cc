/*
 * Exercises the DNS-01 provider against an in-process fake platform: publishing a challenge value,
 * removing it, recovering leftovers and checking propagation. Most tests share a fixture whose
 * provider writes to a real state store in a temporary directory, so they can compare three views
 * of one action: the values the fake holds, the requests it received and the journal on disk. The
 * sequence under test is the CNAME check, a read of the current values, the journal entry, then
 * the write; removal drops the entry after the remote value is gone. Clocks and lookups are
 * stand-alone fakes, so waits of minutes cost no real time.
 */
#include "dns01/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns01/delegation_api.h"
#include "dns01/journal.h"
#include "dns01/lookup.h"
#include "dns01/test_util.h"
#include "platform/http_client.h"
#include "platform/test_support.h"
#include "testing/fake_delegation.h"

namespace corvane::dns01 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kDelegationID[] = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
constexpr char kDelegationCredential[] = "delegation-secret-key";
// Written without a trailing dot, while the fixture's lookup answers with one. The provider has to
// treat both spellings as the same host for the CNAME check to pass.
constexpr char kTargetHost[] = "abc.dns01.example.net";
constexpr char kKeyAuth[] = "token.thumbprint";

// A clock whose waits return at once and move its time forward; it counts them. With
// `ignore_context`, a wait succeeds even when the context has ended.
class InstantClock final : public base::Clock {
 public:
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    // A Status converts to true when it is ok, so this returns the context's error before time
    // moves. A wait refused this way adds nothing to Elapsed().
    if (!ignore_context) {
      if (base::Status err = ctx.Err(); !err) return err;
    }
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
    return base::Ok();
  }
  base::Duration Elapsed() const { return Now().Sub(start_); }

  bool ignore_context = false;

 private:
  // Must stay above now_, whose initializer reads it; members are initialized in order of
  // declaration. Being const, it can be read in Elapsed() without the lock, and Now() takes the
  // lock for the other operand.
  const base::Time start_ = base::Time::Date(2026, 1, 1);
  mutable std::mutex mu_;
  base::Time now_ = start_;
};

// Builds a provider wired to temporary files, a secret store and the fake delegation. The provider
// and its client hold raw pointers to the store, the secrets and both clocks, so those members are
// declared before provider_ and outlive it.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = safeio::OpenState(tmp_.Join("data"));
    ASSERT_TRUE(files) << files.error().message();
    files_ = std::move(*files);
    ASSERT_TRUE(files_->OrganizeState());
    // The store is built on *files_, so files_ has to be filled and its state directory organized
    // first. emplace builds it in place because the member starts out empty.
    secrets_.emplace(
        secrets::Store::New(*files_, platform::MachineProtection(tmp_.Join("machine/key"))));
    // The credential is filed under a name made from the delegation's API base and id.
    // Delegation() must therefore give the same two values here as in SetDelegations, or the
    // provider would look under another name.
    base::Status put =
        secrets_->Put(SecretRef(Delegation()), base::SecretBuffer(kDelegationCredential));
    ASSERT_TRUE(put) << put.error().message();

    // The client takes its root certificate from the fake platform alone, so it can talk to this
    // instance and not to one with a different root.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = platform_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http);
    // HTTP retries run on their own simulated clock with zero jitter, which makes their delays
    // repeatable and keeps them out of the time that InstantClock adds up for the CNAME wait.
    provider_.Client =
        cloud::Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                      .Version = "1.0.0",
                      .clock = &retry_clock_,
                      .jitter = [](int64_t) { return int64_t{0}; }};
    provider_.Secrets = &*secrets_;
    provider_.Files = files_.get();
    provider_.clock = &clock_;
    // Answers at once with the right target plus a trailing dot, so Present passes the CNAME check
    // on its first attempt unless a test replaces this function. The queried name is kept for
    // comparison.
    provider_.LookupCNAME = [this](const base::Context&, std::string_view name) {
      lookups_++;
      looked_up_ = std::string(name);
      return base::Result<std::string>(std::string(kTargetHost) + ".");
    };
    provider_.SetDelegations({Delegation()});
    provider_.SetProgress([this](const ProgressEvent& e) { events_.push_back(e.Type); });
  }

  config::Delegation Delegation() const {
    return {kDelegationID, "example.org", delegation_.APIBase(), kTargetHost};
  }

  // Reads the journal back from disk rather than from the provider. A failed load yields an empty
  // list but also records a test failure, so a check for an empty journal cannot pass on an
  // unreadable file.
  std::vector<Pending> Journal() {
    base::Result<std::vector<Pending>> journal = loadJournal(*files_);
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? *journal : std::vector<Pending>{};
  }

  // Counts requests for this delegation's TXT path by method. Tests that must prove total silence
  // use platform_.Requests() instead, which is not limited to one path.
  size_t Count(std::string_view method) {
    return platform_.Requests(method, delegation_.Path()).size();
  }

  // Folds success and failure into one string, so a table can list "ok" beside error texts and a
  // failed comparison prints the actual message.
  std::string Error(const base::Status& status) { return status ? "ok" : status.error().message(); }

  platform::testing::TempDir tmp_;
  std::unique_ptr<safeio::Store> files_;
  std::optional<secrets::Store> secrets_;
  // Declared before the provider: destroyed after the client's pooled connections.
  testing::FakePlatform platform_;
  testing::FakeDelegation delegation_{
      platform_,
      {.id = kDelegationID, .credential = kDelegationCredential, .cname_target = kTargetHost}};
  base::SimulatedClock retry_clock_;
  InstantClock clock_;
  Provider provider_;
  std::atomic<int> lookups_ = 0;
  std::string looked_up_;
  std::vector<std::string> events_;
};

// Follows one value through its whole life. Present is given the key authorization, while the
// platform and the journal hold Value() of it, the digest form.
TEST_F(ProviderTest, PresentJournalsAndPublishesThenCleanUpRemoves) {
  const std::string value = Value(kKeyAuth);
  ASSERT_EQ(Error(provider_.Present(base::Context::Background(), "example.org", "tok", kKeyAuth)),
            "ok");
  EXPECT_THAT(delegation_.Values(), ElementsAre(value));
  EXPECT_EQ(looked_up_, "_acme-challenge.example.org.");
  std::vector<Pending> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].value, value);
  EXPECT_EQ(journal[0].delegation.api_base, delegation_.APIBase());
  // Compares the exact bytes: field names, field order and the lack of spaces. A change to the
  // stored format shows up here even if loadJournal could still read its own new output.
  EXPECT_EQ(*files_->Read(kJournalName, kMaxJournalBytes),
            R"([{"delegation":{"id":")" + std::string(kDelegationID) +
                R"(","domain":"example.org","api_base":")" + delegation_.APIBase() +
                R"(","cname_target":"abc.dns01.example.net"},"value":")" + value + R"("}])");
  EXPECT_THAT(events_, ElementsAre("dns-delegation-check", "dns-txt-creating", "dns-txt-created"));

  events_.clear();
  ASSERT_EQ(Error(provider_.CleanUp(base::Context::Background(), "example.org", "tok", kKeyAuth)),
            "ok");
  EXPECT_THAT(delegation_.Values(), IsEmpty());
  // The value was the only one, so it is removed with a DELETE. When another value must survive,
  // the remaining list is written with a PUT instead.
  EXPECT_EQ(Count("DELETE"), 1u);
  // Removing the last entry leaves an empty array in the file rather than deleting the file.
  EXPECT_EQ(*files_->Read(kJournalName, kMaxJournalBytes), "[]");
  EXPECT_THAT(events_, ElementsAre("dns-txt-cleaning", "dns-txt-removed"));
  EXPECT_THAT(platform_.HeaderFaults(), IsEmpty());
}

TEST_F(ProviderTest, ProgressMessagesNameTheDelegationDomain) {
  std::vector<ProgressEvent> events;
  ProgressFunc previous =
      provider_.SetProgress([&](const ProgressEvent& e) { events.push_back(e); });
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Message, "Checking DNS delegation for _acme-challenge.example.org");
  // The restore hook: the previous function comes back.
  ASSERT_TRUE(previous);
  // From here events go to events_ again. The two Present events before went to the local list,
  // which is why events_ holds just the clean-up pair.
  provider_.SetProgress(std::move(previous));
  ASSERT_TRUE(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth));
  EXPECT_THAT(events_, ElementsAre("dns-txt-cleaning", "dns-txt-removed"));
}

// A wildcard and its base name are validated at the same TXT name, so one leading "*." is dropped
// and case is ignored. Parents are not searched: "other.example.org" gets nothing from
// "example.org". After one "*." is dropped from "*.*.example.org" a wildcard label remains, which
// is not a valid name.
TEST_F(ProviderTest, WildcardAndLetterCaseUseTheBaseDelegation) {
  for (const char* domain : {"*.example.org", "Example.ORG"}) {
    ASSERT_EQ(Error(provider_.Present(base::Context::Background(), domain, "", kKeyAuth)), "ok")
        << domain;
    ASSERT_EQ(Error(provider_.CleanUp(base::Context::Background(), domain, "", kKeyAuth)), "ok")
        << domain;
  }
  EXPECT_EQ(
      Error(provider_.Present(base::Context::Background(), "other.example.org", "", kKeyAuth)),
      "certificate domain has no authorized delegation");
  EXPECT_EQ(Error(provider_.Present(base::Context::Background(), "*.*.example.org", "", kKeyAuth)),
            "invalid DNS name");
}

// The value is already published and recorded, so the second call neither writes nor adds a
// duplicate entry. The missing "dns-txt-created" event reflects that. The count covers PUTs, so
// reading the current values is still allowed.
TEST_F(ProviderTest, SecondPresentOfTheSameValueSendsNothing) {
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  events_.clear();
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  EXPECT_EQ(Count("PUT"), 1u);
  EXPECT_EQ(Journal().size(), 1u);
  EXPECT_THAT(events_, ElementsAre("dns-delegation-check", "dns-txt-creating"));
}

// A delegation holds at most two values. With one foreign value the new one is appended after it,
// making two; with two foreign values Present refuses, leaves both in place and writes no journal
// entry, because nothing was going to be published.
TEST_F(ProviderTest, TwoValueRule) {
  struct Case {
    std::vector<std::string> foreign;
    std::string want;
    size_t journal;
  };
  const std::string value = Value(kKeyAuth);
  const std::vector<Case> cases = {
      {{}, "ok", 1},
      {{"foreign-1"}, "ok", 1},
      {{"foreign-1", "foreign-2"},
       "delegation already holds two values; refusing to evict another challenge",
       0},
  };
  for (const Case& c : cases) {
    // The cases share one provider and state directory. Without the removal, an entry from an
    // earlier case would still be there when the third case expects none.
    ASSERT_TRUE(files_->Remove(kJournalName));
    delegation_.SetValues(c.foreign);
    EXPECT_EQ(Error(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth)),
              c.want);
    std::vector<std::string> want = c.foreign;
    if (c.want == "ok") want.push_back(value);
    EXPECT_EQ(delegation_.Values(), want);
    EXPECT_EQ(Journal().size(), c.journal);
  }
}

TEST_F(ProviderTest, CrashAfterJournalBeforePublishIsRecovered) {
  // The platform sees the PUT only after the entry is on disk; it then fails, as if the agent
  // had died before its request got through.
  std::optional<std::vector<Pending>> at_put;
  // Replaces the fake's own PUT handling, so the value is never stored. That is why the later
  // recovery finds it absent.
  platform_.Handle("PUT", delegation_.Path(), [&](const testing::FakeRequest&) {
    at_put = loadJournal(*files_).value_or(std::vector<Pending>{});
    return testing::FakeAnswer{.status = 400, .body = "{}"};
  });
  base::Status got = provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth);
  EXPECT_EQ(Error(got), "Corvane HTTP 400");
  ASSERT_TRUE(at_put);
  ASSERT_EQ(at_put->size(), 1u);
  EXPECT_EQ((*at_put)[0].value, Value(kKeyAuth));
  EXPECT_EQ(Journal().size(), 1u);

  // While the order is active its value stays; no request is made.
  const size_t before = platform_.Requests().size();
  // The list names domains whose entries must be left alone. Their values may still be needed by a
  // running order, so the entry is skipped before any network use.
  ASSERT_TRUE(provider_.RecoverExcept(base::Context::Background(), {"example.org"}));
  EXPECT_EQ(platform_.Requests().size(), before);
  EXPECT_EQ(Journal().size(), 1u);

  // Once it is not, the value is found absent: nothing is sent and the entry goes.
  ASSERT_TRUE(provider_.RecoverExcept(base::Context::Background(), {}));
  // The total over Present and this second recovery; the skipped recovery sent nothing. A value
  // found absent counts as removed, so the entry can go without a DELETE.
  EXPECT_EQ(Count("GET"), 3u);
  EXPECT_EQ(Count("DELETE"), 0u);
  EXPECT_THAT(Journal(), IsEmpty());
}

TEST_F(ProviderTest, RecoverExceptRemovesPublishedLeftovers) {
  delegation_.SetValues({"foreign"});
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  ASSERT_TRUE(provider_.RecoverExcept(base::Context::Background(), {"other.example"}));
  EXPECT_THAT(delegation_.Values(), ElementsAre("foreign"));
  EXPECT_THAT(Journal(), IsEmpty());
}

// The entry leaves the journal after the remote removal succeeds, not before. The 403 is set for a
// single DELETE, so the second call finds the kept entry, retries and finishes both steps.
TEST_F(ProviderTest, RecoverExceptStopsAtTheFirstFailureAndKeepsTheEntry) {
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  delegation_.FailNext("DELETE", 403);
  EXPECT_EQ(Error(provider_.RecoverExcept(base::Context::Background(), {})), "Corvane HTTP 403");
  EXPECT_EQ(Journal().size(), 1u);
  ASSERT_TRUE(provider_.RecoverExcept(base::Context::Background(), {}));
  EXPECT_THAT(Journal(), IsEmpty());
  EXPECT_THAT(delegation_.Values(), IsEmpty());
}

// The journal decides what the agent may remove. An identical value on the platform without an
// entry is left alone, and CleanUp still reports success without sending even a GET.
TEST_F(ProviderTest, CleanUpOfAnUnrecordedValueSendsNothing) {
  delegation_.SetValues({Value(kKeyAuth)});
  ASSERT_TRUE(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth));
  EXPECT_THAT(platform_.Requests(), IsEmpty());
  EXPECT_THAT(delegation_.Values(), ElementsAre(Value(kKeyAuth)));
}

TEST_F(ProviderTest, CleanUpKeepsForeignValues) {
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  delegation_.SetValues({"foreign", Value(kKeyAuth)});
  ASSERT_TRUE(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth));
  EXPECT_THAT(delegation_.Values(), ElementsAre("foreign"));
  EXPECT_EQ(Count("DELETE"), 0u);
  // One PUT comes from Present and one from CleanUp, which writes back the list without its own
  // value. A DELETE here would not express that "foreign" must stay.
  EXPECT_EQ(Count("PUT"), 2u);
}

// Removal must not depend on the caller's context, since clean-up commonly follows a cancelled
// order. If the cancelled context were passed on to the requests, the value would stay published.
TEST_F(ProviderTest, CleanUpCompletesAfterTheCallersContextIsCancelled) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(provider_.Present(ctx, "example.org", "", kKeyAuth));
  cancel();
  ASSERT_EQ(Error(provider_.CleanUp(ctx, "example.org", "", kKeyAuth)), "ok");
  EXPECT_THAT(delegation_.Values(), IsEmpty());
  EXPECT_THAT(Journal(), IsEmpty());
}

TEST_F(ProviderTest, FailedRemovalKeepsTheEntry) {
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  delegation_.FailNext("DELETE", 409);
  EXPECT_EQ(Error(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth)),
            "Corvane HTTP 409");
  EXPECT_EQ(Journal().size(), 1u);
}

// Checks the limits on a GET answer. A missing or null list is refused while an empty one is fine;
// two values are the maximum; each value takes 1 to 255 bytes, the most one DNS character-string
// can carry, so 255 passes and 256 fails. A subdomain, if given, must match the start of the CNAME
// target: "ABC" and "abc.dns01" fit, "xyz" does not.
TEST_F(ProviderTest, DelegationAnswersChecked) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({})", "invalid delegated TXT response"},
      {R"({"values":null})", "invalid delegated TXT response"},
      {R"({"values":["a","b","c"]})", "invalid delegated TXT response"},
      {R"({"values":[""]})", "invalid delegated TXT value"},
      {R"({"values":[")" + std::string(256, 'v') + R"("]})", "invalid delegated TXT value"},
      {R"({"values":[],"subdomain":"xyz"})",
       "the delegation username/secret belongs to a different destination; use Add / replace "
       "delegation to retrieve its CNAME"},
      {R"({"values":[],"subdomain":"abc.dns01"})", "ok"},
      {R"({"values":[],"subdomain":"ABC"})", "ok"},
      {R"({"values":[")" + std::string(255, 'v') + R"("]})", "ok"},
      {R"({"values":[1]})", "invalid Corvane JSON response"},
  };
  for (const Case& c : cases) {
    delegation_.SetGETBody(c.body);
    base::Status got = provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth);
    EXPECT_EQ(Error(got), c.want) << c.body;
  }
}

TEST_F(ProviderTest, CredentialProblems) {
  ASSERT_TRUE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth));
  ASSERT_TRUE(secrets_->Remove(SecretRef(Delegation())));
  // Taken after the successful Present, so the later comparison shows that a missing credential
  // stops both calls before any request is sent. The entry survives for a clean-up once the
  // credential is back.
  const size_t before = platform_.Requests().size();
  EXPECT_EQ(Error(provider_.Present(base::Context::Background(), "example.org", "", "other")),
            "delegation credential unavailable");
  EXPECT_EQ(Error(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth)),
            "cleanup credential unavailable");
  EXPECT_EQ(platform_.Requests().size(), before);
  EXPECT_EQ(Journal().size(), 1u);

  ASSERT_TRUE(secrets_->Put(SecretRef(Delegation()), base::SecretBuffer("wrong-key")));
  base::Status got = provider_.Present(base::Context::Background(), "example.org", "", "other");
  EXPECT_EQ(Error(got), "Corvane HTTP 401");
  // The error may name the status but must not carry the credential, as such messages can end up
  // in logs.
  EXPECT_THAT(Error(got), ::testing::Not(HasSubstr("wrong-key")));
}

// Attempts are 10 seconds apart within a 300 second limit, giving 30 attempts. There is no wait
// before the first or after the last, so 30 attempts sleep 29 times, or 290 seconds, and success
// on the third sleeps twice, or 20. A lookup error is retried like a wrong answer, and the last
// outcome supplies the final message.
TEST_F(ProviderTest, CNAMEWait) {
  struct Case {
    std::string name;
    // What the lookup answers on each attempt (the last repeats); "!" + text is an error.
    std::vector<std::string> answers;
    std::string want;
    int lookups;
    base::Duration slept;
  };
  const std::vector<Case> cases = {
      {"case and dot", {"ABC.dns01.Example.NET."}, "ok", 1, {}},
      {"third attempt",
       {"!SERVFAIL", "other.example.net.", "abc.dns01.example.net"},
       "ok",
       3,
       base::kSecond * 20},
      {"elsewhere",
       {"other.example.net."},
       "DNS delegation check failed after 30 attempts: CNAME _acme-challenge.example.org points "
       "to other.example.net; expected abc.dns01.example.net",
       30,
       base::kSecond * 290},
      {"lookup error",
       {"!no CNAME is published at _acme-challenge.example.org."},
       "DNS delegation check failed after 30 attempts: create CNAME _acme-challenge.example.org "
       "→ abc.dns01.example.net: no CNAME is published at _acme-challenge.example.org.",
       30,
       base::kSecond * 290},
  };
  for (const Case& c : cases) {
    // A fresh clock per case keeps Elapsed() from adding up across cases. The provider holds a
    // pointer to it, and the lookup below refers to locals too, so both must be set again in each
    // pass before the provider is used.
    InstantClock clock;
    provider_.clock = &clock;
    int calls = 0;
    provider_.LookupCNAME = [&](const base::Context&,
                                std::string_view) -> base::Result<std::string> {
      // Counts the call and picks its answer in one step. With three answers, calls 1, 2 and 3
      // read indexes 0, 1 and 2, and later calls stay on 2. The list must not be empty, or the
      // size minus one would wrap around.
      const std::string& a = c.answers[std::min<size_t>(calls++, c.answers.size() - 1)];
      if (a.starts_with('!')) return base::Fail(a.substr(1));
      return a;
    };
    EXPECT_EQ(Error(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth)),
              c.want)
        << c.name;
    EXPECT_EQ(calls, c.lookups) << c.name;
    EXPECT_EQ(clock.Elapsed(), c.slept) << c.name;
    // Takes the value out again after a successful case. After a failed one there is no entry, and
    // cleaning up an unrecorded value succeeds without doing anything.
    ASSERT_TRUE(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth));
  }
}

// Covers both places where cancellation is noticed. Normally the wait after the third lookup
// returns the context's error, and the message reports the attempts and the last answer. If that
// wait succeeds anyway, the provider's own context check has to end the loop. Either way no fourth
// lookup happens, and nothing is journaled because the CNAME check comes first.
TEST_F(ProviderTest, CNAMEWaitEndsWithTheContext) {
  for (bool ignore_context : {false, true}) {
    InstantClock clock;
    clock.ignore_context = ignore_context;
    provider_.clock = &clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int calls = 0;
    // The init capture gives the lambda its own copy of cancel, which comes from a structured
    // binding; language versions differ on capturing those directly.
    provider_.LookupCNAME = [&, cancel = cancel](const base::Context&,
                                                 std::string_view) -> base::Result<std::string> {
      if (++calls == 3) cancel();
      return std::string("other.example.net");
    };
    base::Status got = provider_.Present(ctx, "example.org", "", kKeyAuth);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              ignore_context ? "DNS delegation check stopped: context canceled"
                             : "DNS delegation check timed out after 3 attempts: CNAME "
                               "_acme-challenge.example.org points to other.example.net; expected "
                               "abc.dns01.example.net");
    EXPECT_EQ(calls, 3);
    EXPECT_THAT(Journal(), IsEmpty());
  }
}

TEST_F(ProviderTest, JournalLimitRefusesNewValuesButNotCleanUps) {
  std::vector<Pending> full;
  // Fills all but one place, and the real value then takes the last, so the journal sits exactly
  // at its limit. The platform holds one value, which rules out the two-value rule as the reason
  // for the refusal that follows.
  for (size_t i = 0; i < kMaxPendingEntries - 1; i++) {
    full.push_back({Delegation(), "value-" + std::to_string(i)});
  }
  full.push_back({Delegation(), Value(kKeyAuth)});
  ASSERT_TRUE(saveJournal(*files_, full));
  delegation_.SetValues({Value(kKeyAuth)});
  EXPECT_EQ(Error(provider_.Present(base::Context::Background(), "example.org", "", "new")),
            "pending DNS cleanup limit");
  EXPECT_EQ(Count("PUT"), 0u);
  ASSERT_TRUE(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth));
  EXPECT_THAT(delegation_.Values(), IsEmpty());
  // One entry fewer than before: removal works on a full journal, which is the way room is made
  // for new values again.
  EXPECT_EQ(Journal().size(), kMaxPendingEntries - 1);
}

// Present must not publish when it cannot read its records, as it could not add an entry without
// losing the old ones. The bodies are cut-off JSON, an entry with an unknown field and an empty
// delegation, an object in place of the array, and a file one byte over the size limit.
TEST_F(ProviderTest, DamagedJournalStopsPresent) {
  const std::vector<std::string> bodies = {"{", R"([{"delegation":{},"value":"v","extra":1}])",
                                           R"({"delegation":{}})",
                                           std::string(kMaxJournalBytes + 1, ' ')};
  for (const std::string& body : bodies) {
    ASSERT_TRUE(files_->Write(kJournalName, body));
    EXPECT_FALSE(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth))
        << body.substr(0, 40);
    EXPECT_EQ(Count("PUT"), 0u);
  }
}

TEST_F(ProviderTest, CheckDelegationRemoval) {
  ASSERT_TRUE(files_->Write(kJournalName, "not json"));
  // An empty list does not read the journal.
  EXPECT_TRUE(provider_.CheckDelegationRemoval({}));
  EXPECT_THAT(Error(provider_.CheckDelegationRemoval({Delegation()})),
              HasSubstr("read pending DNS cleanup journal: malformed JSON"));

  // The stored base differs from the table's in letter case and has a trailing dot on the host, so
  // both sides must be normalized before they are compared.
  ASSERT_TRUE(saveJournal(
      *files_, {{{kDelegationID, "example.org", "https://Dns.Example.COM.", kTargetHost}, "v"}}));
  struct Case {
    std::string api_base;
    std::string id;
    std::string want;
  };
  const std::string pending = "DNS delegation still has a pending challenge record to clean up";
  const std::vector<Case> cases = {
      {"https://dns.example.com", kDelegationID, pending},
      {"https://dns.example.com/", kDelegationID, pending},
      {"https://dns.example.com:443", kDelegationID, pending},
      {"HTTPS://DNS.example.com:443//", "3F2B8C1E-9D4A-4C6B-8E2F-1A2B3C4D5E6F", pending},
      {"https://dns.example.com:8443", kDelegationID, "ok"},
      {"https://dns.example.com/v2", kDelegationID, "ok"},
      {"https://dns.example.com", "11111111-2222-4333-8444-555555555555", "ok"},
      {"http://dns.example.com", kDelegationID, "invalid DNS delegation identity"},
      {"https://dns.example.com", "not-a-uuid", "invalid DNS delegation identity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Error(provider_.CheckDelegationRemoval({{c.id, "example.org", c.api_base, kTargetHost}})),
        c.want)
        << c.api_base << " " << c.id;
  }

  // The delegation asked about is valid here; the stored entry is not. The check fails instead of
  // skipping that entry, since it could belong to the delegation being removed.
  ASSERT_TRUE(saveJournal(*files_,
                          {{{"bad", "example.org", "https://dns.example.com", kTargetHost}, "v"}}));
  EXPECT_EQ(Error(provider_.CheckDelegationRemoval({Delegation()})),
            "pending DNS cleanup journal is invalid");
}

// The TXT record lives at the CNAME target, so the check asks there and not at the _acme-challenge
// name. The value is handed over unchanged: callers pass the published value, not the key
// authorization.
TEST_F(ProviderTest, CheckPropagationAsksForTheTarget) {
  std::string asked;
  provider_.CheckTXT = [&](const base::Context&, std::string_view name, std::string_view value) {
    asked = std::string(name) + " " + std::string(value);
    return base::Ok();
  };
  ASSERT_TRUE(provider_.CheckPropagation(base::Context::Background(), "*.example.org", "v"));
  EXPECT_EQ(asked, "abc.dns01.example.net v");
  EXPECT_EQ(Error(provider_.CheckPropagation(base::Context::Background(), "x.example", "v")),
            "certificate domain has no authorized delegation");
}

TEST_F(ProviderTest, PublishedValueVisibleThroughAuthoritativeDNS) {
  // The delegation's values appear on a fake authoritative server; the provider's lookups go
  // through the real exchange to it.
  testing::FakeDNS dns;
  testing::FakePlatform platform;
  testing::FakeDelegation delegation(platform, {.id = kDelegationID,
                                                .credential = kDelegationCredential,
                                                .cname_target = kTargetHost,
                                                .dns = &dns});
  dns.AddNS("dns01.example.net", "ns.example.net");
  dns.AddNS("example.org", "ns.example.net");
  dns.AddA("ns.example.net", "192.0.2.1");
  dns.AddCNAME("_acme-challenge.example.org", kTargetHost);
  DNSLookup lookup;
  lookup.Servers = {dns.Address()};
  // The lookup learns the name server's address from the A record added above and adds port 53.
  // This sends that one destination to the fake's real socket and leaves other servers as they
  // are.
  lookup.Exchange = [&](const base::Context& ctx, const Message& query, std::string_view server) {
    return NetworkExchange(ctx, query, server == "192.0.2.1:53" ? dns.Address() : server);
  };
  provider_.LookupCNAME = [lookup](const base::Context& ctx, std::string_view name) {
    return lookup.CNAME(ctx, name);
  };
  provider_.CheckTXT = [lookup](const base::Context& ctx, std::string_view name,
                                std::string_view value) { return lookup.TXT(ctx, name, value); };
  // The local platform has its own root certificate, which the fixture's client does not accept,
  // so a second client is needed.
  auto http =
      platform::NewHttpClient({.extra_roots_pem = platform.RootPEM(), .only_extra_roots = true});
  ASSERT_TRUE(http);
  provider_.Client.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
  const config::Delegation configured{kDelegationID, "example.org", delegation.APIBase(),
                                      kTargetHost};
  // The local platform has a different API base, which changes the secret's name, so the
  // credential has to be stored again under the new one.
  ASSERT_TRUE(secrets_->Put(SecretRef(configured), base::SecretBuffer(kDelegationCredential)));
  provider_.SetDelegations({configured});

  const std::string value = Value(kKeyAuth);
  EXPECT_FALSE(provider_.CheckPropagation(base::Context::Background(), "example.org", value));
  ASSERT_EQ(Error(provider_.Present(base::Context::Background(), "example.org", "", kKeyAuth)),
            "ok");
  EXPECT_EQ(Error(provider_.CheckPropagation(base::Context::Background(), "example.org", value)),
            "ok");
  ASSERT_TRUE(provider_.CleanUp(base::Context::Background(), "example.org", "", kKeyAuth));
  EXPECT_FALSE(provider_.CheckPropagation(base::Context::Background(), "example.org", value));
  // provider_ outlives this test body, while the local platform ends with it. Letting go of the
  // client here closes its pooled connections before the server side is destroyed.
  provider_.Client.HTTP.reset();
}

TEST_F(ProviderTest, ConcurrentChallengesShareTheDelegation) {
  // The ACME client library presents from its own threads: the provider lock keeps the journal
  // and the value list whole.
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes its own element and the vector never reallocates.
  // The results are read after both joins.
  std::vector<base::Status> results(2);
  for (int i = 0; i < 2; i++) {
    // i is captured by value because the loop changes it while the thread may still be starting.
    threads.emplace_back([&, i] {
      results[i] = provider_.Present(base::Context::Background(), "example.org", "",
                                     "auth-" + std::to_string(i));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Status& r : results) EXPECT_EQ(Error(r), "ok");
  // Two values exactly fill the delegation. If both calls read the empty list before either wrote,
  // the second PUT would replace the first value. The order depends on which thread gets the lock
  // first, so it is not checked.
  EXPECT_THAT(delegation_.Values(),
              ::testing::UnorderedElementsAre(Value("auth-0"), Value("auth-1")));
  EXPECT_EQ(Journal().size(), 2u);
  ASSERT_TRUE(provider_.RecoverExcept(base::Context::Background(), {}));
  EXPECT_THAT(delegation_.Values(), IsEmpty());
  EXPECT_THAT(Journal(), IsEmpty());
}

TEST(ProviderValues, ValueAndSecretRef) {
  // SHA-256 of the empty text and of "abc", base64url without padding.
  EXPECT_EQ(Value(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(Value("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // The base is used as written, with its capitals and final slash. Unlike the removal check,
  // nothing is normalized, so spelling the same base differently leads to a different secret.
  EXPECT_EQ(SecretRef({kDelegationID, "example.org", "https://DNS.example.com/", kTargetHost}),
            "dns:https://DNS.example.com/:" + std::string(kDelegationID));
}

// Trailing slashes are trimmed, however many there are, so the route joins with exactly one. The
// base's own path, "/api", is kept.
TEST(ProviderValues, DelegationURL) {
  const std::string route = "/dns-delegations/" + std::string(kDelegationID) + "/txt";
  for (const char* base :
       {"https://h.example/api", "https://h.example/api/", "https://h.example/api///"}) {
    EXPECT_EQ(delegationURL({kDelegationID, "example.org", base, kTargetHost}),
              "https://h.example/api" + route)
        << base;
  }
}

// The pair is the total timeout, then the polling interval. Unset fields give 300 and 10 seconds,
// the source of the 30 attempts in the CNAME wait. A negative interval falls back to 10 seconds
// while the timeout set beside it is still honoured.
TEST(ProviderValues, TimeoutDefaults) {
  Provider provider;
  EXPECT_EQ(provider.Timeout(), std::make_pair(base::kSecond * 300, base::kSecond * 10));
  provider.PropagationTimeout = base::kSecond * 60;
  provider.PollingInterval = -base::kSecond;
  EXPECT_EQ(provider.Timeout(), std::make_pair(base::kSecond * 60, base::kSecond * 10));
}

}  // namespace
}  // namespace corvane::dns01
