/*
 * Pins down the operator texts that issuance failures turn into, and what recording such a failure
 * does to a certificate's state. The first tests need no engine: they build errors by hand, pass
 * them to the pure functions and compare whole strings. The RecordFailureTest cases run on a
 * fixture whose engine writes to a temporary store, reads a simulated clock and logs into a
 * capturing handler, so the attempt count, the next attempt, the saved state and the log record
 * can be inspected. Retry times are checked as ranges where the back-off decides and as exact
 * times where a retry time sent with the refusal decides.
 */
#include "acmeengine/failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "acmeengine/private_ca_errors.h"
#include "base/context.h"
#include "cloud/private_ca.h"
#include "platform/http_client.h"
#include "platform/test_support.h"

namespace corvane::acmeengine {
namespace {

// The payload carries the type that the classification reads. The message imitates a library's raw
// text and appears in none of the expected strings, so a text that leaked it would fail the
// comparison.
base::Error ProblemError(std::string type, base::Duration retry_after = {}) {
  acme::Problem p{.type = std::move(type), .status = 400, .retry_after = retry_after};
  return base::Error::WithPayload("acme: error: 400 :: POST :: https://ca/x", std::move(p));
}

// Two layers of context change the message and bury the payload or identity, so a case built with
// this passes only if the classification searches the whole chain instead of looking at the
// outermost error.
base::Error Wrapped(base::Error e) { return e.Wrap("step").Wrap("outer"); }

// Both texts repeat constants that sit in an unnamed namespace in failure.cc and cannot be named
// from here. A change of wording there has to be made here as well.
const std::string kPolicyText =
    "the CA refused the order for a policy reason; review the names, CAA records and account, "
    "then retry";
const std::string kRetryText = "the CA did not validate the order; it is retried after a delay";

// The numbers in the table follow the order of the checks in failureMessage, where the first match
// returns. Several causes match two checks on purpose, so moving a check can break a case even
// though no wording changed. An example is the caa problem that also carries ErrUncertain: it must
// give the uncertain text.
TEST(FailureMessageTest, Rules) {
  // Only this exact prefix is taken off a problem type. A bare "dns" is therefore still recognised
  // as a kind, while "urn:other:dns" matches no description and gets the generic rejection.
  const std::string kURN = "urn:ietf:params:acme:error:";
  struct Case {
    std::string name;
    std::string phase;
    // Errors are built in the shape the engine meets them: as a payload, as an added identity, or
    // as both at once.
    base::Error cause;
    std::string want;
  };
  // Some results depend on which branch comes first. In phase "requesting" a transport failure
  // gets the private CA wording, because that branch returns before the network check; in
  // "order-known" the same error is a network failure. A problem with an empty type is skipped, so
  // a deadline on the same error decides the text, whereas a "connection" problem wins over the
  // deadline. An over-long body is not among the network failures and falls through to the last,
  // generic text. The private CA's 90 minute retry time is printed as 1h30m0s.
  const std::vector<Case> cases = {
      // 1, 2: the fixed conditions win over everything they wrap.
      {"uncertain", "creating-order",
       base::Error::Wrapping("order request failed: x", ErrUncertain).Wrap("y"),
       ErrUncertain.message()},
      {"uncertain over problem", "creating-order",
       base::Error::Wrapping(ErrUncertain.message() + ": x", ProblemError(kURN + "caa"))
           .WithIdentity(ErrUncertain),
       ErrUncertain.message()},
      {"terminal", "issued", Wrapped(ErrTerminal), ErrTerminal.message()},
      // 3: order failures.
      {"order caa", "validating", Wrapped(MakeOrderFailure({.kind = "caa", .policy = true})),
       "ACME validating failed: " + kPolicyText + " (caa)"},
      {"order dns", "order-known", MakeOrderFailure({.kind = "dns", .policy = false}),
       "ACME order-known failed: " + kRetryText + " (dns)"},
      {"order no kind", "finalizing", MakeOrderFailure({}),
       "ACME finalizing failed: " + kRetryText},
      // 4: private CA refusals show their own text, redacted.
      {"private ca unavailable", "configured",
       MakePrivateCAUnavailableError({.Message = "Corvane Private CA is not available: token=abc"}),
       "Corvane Private CA is not available: [redacted]"},
      {"private ca local", "requesting",
       base::Error::Wrapping(errPrivateCALocal.message() + ": names differ", errPrivateCALocal),
       "private CA request refused locally: names differ"},
      {"private ca issue refused", "requesting",
       cloud::MakePrivateCAIssueError({.Status = 422, .Detail = "CN too long"}),
       "the CA rejected the certificate request: CN too long"},
      {"private ca server error", "requesting",
       Wrapped(cloud::MakePrivateCAIssueError({.Status = 502})),
       "Corvane refused the certificate request (HTTP 502)"},
      {"private ca rate limit", "requesting",
       cloud::MakePrivateCAIssueError({.Status = 429, .RetryAfter = base::kMinute * 90}),
       "the Corvane rate limit for this API key was reached; retry after 1h30m0s (rateLimited)"},
      // 5: propagation failures, however deeply wrapped.
      {"propagation", "validating",
       base::Error::Wrapping("time limit exceeded: last error: DNS propagation check: NS a: no",
                             MakePropagationFailure("NS a: no")),
       "DNS propagation failed before CA validation: NS a: no"},
      // 6: CA problem documents.
      {"problem caa", "finalizing", Wrapped(ProblemError(kURN + "caa")),
       "ACME finalizing failed: CAA policy does not permit this CA to issue (caa)"},
      {"rate limited", "finalizing", ProblemError(kURN + "rateLimited", base::kHour * 2),
       "ACME finalizing failed: the CA rate limit was reached; wait for the retry time "
       "(rateLimited)"},
      {"bad nonce", "validating", ProblemError(kURN + "badNonce"),
       "ACME validating failed: the CA rejected the request"},
      {"problem without prefix", "validating", ProblemError("dns"),
       "ACME validating failed: the CA could not resolve the required DNS record (dns)"},
      // An unauthorized account registration is about the account, not the domain.
      {"unauthorized order", "validating", ProblemError(kURN + "unauthorized"),
       "ACME validating failed: the CA could not verify domain ownership (unauthorized)"},
      {"unauthorized registration", "configured",
       Wrapped(ProblemError(kURN + "unauthorized").WithIdentity(errAccountRegistration)),
       "ACME configured failed: the CA refused the ACME account registration; check the external "
       "account binding key (unauthorized)"},
      {"other refused registration", "configured",
       ProblemError(kURN + "malformed").WithIdentity(errAccountRegistration),
       "ACME configured failed: the CA rejected the request"},
      {"other urn", "validating", ProblemError("urn:other:dns"),
       "ACME validating failed: the CA rejected the request"},
      // A refused answer without a problem document names no rejection: the rules below file
      // it (a bare 502 of a proxy, a 404).
      {"no problem document", "order-known", ProblemError(""),
       "ACME operation failed during order-known"},
      {"no problem document over deadline", "finalizing",
       ProblemError("").WithIdentity(base::kErrDeadlineExceeded),
       "ACME finalizing timed out; the saved order can be retried"},
      {"problem over deadline", "finalizing",
       base::Error::Wrapping("x", ProblemError(kURN + "connection"))
           .WithIdentity(base::kErrDeadlineExceeded),
       "ACME finalizing failed: the CA could not connect to the server to validate the "
       "challenge (connection)"},
      // 7 to 9: private CA requests.
      {"requesting deadline", "requesting", Wrapped(base::kErrDeadlineExceeded),
       "Private CA request timed out; the saved request can be retried"},
      {"requesting canceled", "requesting", Wrapped(base::kErrCanceled),
       "Private CA request interrupted; the saved request is retained"},
      {"requesting other", "requesting", Wrapped(platform::kErrHttpTransport),
       "Private CA request failed: Corvane could not be reached or returned an unexpected "
       "response"},
      // 10, 11: context ends.
      {"deadline", "finalizing", Wrapped(base::kErrDeadlineExceeded),
       "ACME finalizing timed out; the saved order can be retried"},
      {"canceled", "validating", base::kErrCanceled,
       "ACME validating interrupted; the saved order is retained"},
      // 12: failures of the exchange itself.
      {"transport", "order-known", Wrapped(platform::kErrHttpTransport),
       "ACME order-known failed: a network request failed or timed out"},
      {"body cut", "order-known", Wrapped(platform::kErrHttpResponseBody),
       "ACME order-known failed: a network request failed or timed out"},
      {"origin refused", "validating",
       Wrapped(transportRefusal("ACME endpoint origin differs from configured directory")),
       "ACME validating failed: a network request failed or timed out"},
      {"body too long", "validating", Wrapped(platform::kErrHttpResponseTooLarge),
       "ACME operation failed during validating"},
      // 13: record publication.
      {"presenting", "validating",
       base::Error("dns01: error presenting token for www.example.test: NS ns1.example.net did "
                   "not return the expected TXT record [abc, def]"),
       "DNS record publication failed: dns01: error presenting token for www.example.test: NS "
       "ns1.example.net did not return the expected TXT record (TXT contents omitted)"},
      // "token: <word>" reads as a credential to the redaction.
      {"presenting token colon", "validating",
       base::Error("dns01: error presenting token: delegation refused"),
       "DNS record publication failed: dns01: error presenting [redacted] refused"},
      // 14: anything else.
      {"other", "creating-order", base::Error("boom"),
       "ACME operation failed during creating-order"},
  };
  for (const Case& c : cases) {
    // A failed expectation does not end the loop, so one run reports every wrong text by its case
    // name.
    EXPECT_EQ(failureMessage(c.phase, c.cause), c.want) << c.name;
  }
}

// authorizationFailure overwrites its kind with each non-empty one and stops at the first policy
// kind. With dns then rejectedIdentifier it reads both and keeps the second; in the reverse order
// it stops at once and never reads dns. Without a policy kind the last one read remains.
TEST(AuthorizationFailureTest, PolicyKindWinsElseTheLast) {
  // An empty type stands for a challenge that has no problem at all: its error stays unset, and
  // the loop under test must step over it without losing the kind found before.
  auto challenge = [](std::string type) {
    acme::Challenge c{.type = "dns-01"};
    if (!type.empty()) c.error = acme::Problem{.type = std::move(type)};
    return c;
  };
  const std::string kURN = "urn:ietf:params:acme:error:";
  struct Case {
    std::vector<std::string> types;
    std::string kind;
    bool policy;
  };
  // The pair caa and badCSR shows that the first of two policy kinds is kept. The last two
  // differing inputs, two challenges without a problem and no challenges, must still give an order
  // failure, with an empty kind and no policy flag.
  const std::vector<Case> cases = {
      {{kURN + "dns", kURN + "rejectedIdentifier"}, "rejectedIdentifier", true},
      {{kURN + "rejectedIdentifier", kURN + "dns"}, "rejectedIdentifier", true},
      {{kURN + "dns", kURN + "connection"}, "connection", false},
      {{kURN + "dns", ""}, "dns", false},
      {{"", ""}, "", false},
      {{}, "", false},
      {{kURN + "caa", kURN + "badCSR"}, "caa", true},
  };
  for (const Case& c : cases) {
    acme::Authorization authz;
    for (const auto& t : c.types) authz.challenges.push_back(challenge(t));
    base::Error err = authorizationFailure(authz);
    const auto* f = err.As<orderFailure>();
    // The lines below dereference f, so a missing payload has to end the test here.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->policy, c.policy) << c.kind;
    // The message is composed before the payload is moved into the error; this catches the two
    // drifting apart, for instance if the text were taken from an already moved kind.
    EXPECT_EQ(err.message(), f->Error());
  }
}

// A problem type is the CA's text and reaches `jobs get`, the certificate's state, the logs and
// terminals: it is shown only as visible text there, while the decisions read it as sent.
TEST(FailureMessageTest, HostileKindsAreShownAsVisibleText) {
  const std::string kURN = "urn:ietf:params:acme:error:";
  struct Case {
    const char* name;
    // The bytes as the CA sends them, which the payload must keep unchanged.
    std::string kind;
    // The same kind as an operator sees it. The raw string literals hold a real backslash followed
    // by characters, not the control itself.
    std::string shown;
  };
  const Case cases[] = {
      {"TerminalEscapes", "\x1b]0;owned\x07\x1b[2Jcaa", R"(\x1b]0;owned\a\x1b[2Jcaa)"},
      {"C1CSI", "dns\xc2\x9b[31m", R"(dns\u009b[31m)"},
      {"Delete", "dns\x7f", R"(dns\x7f)"},
      {"Noncharacter", "dns\xef\xbf\xbe", R"(dns\ufffe)"},
      {"InvalidUTF8", "dns\xff\xc3", R"(dns\xff\xc3)"},
      {"NewLine", "dns\nForged: line", R"(dns\nForged: line)"},
      {"ReadableKept", "caf\xc3\xa9\xf0\x9f\x94\x92", "caf\xc3\xa9\xf0\x9f\x94\x92"},
  };
  auto challenge = [](std::string type) {
    return acme::Challenge{.type = "dns-01", .error = acme::Problem{.type = std::move(type)}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acme::Authorization authz;
    authz.challenges.push_back(challenge(kURN + c.kind));
    const base::Error failed = authorizationFailure(authz);
    const auto* f = failed.As<orderFailure>();
    ASSERT_NE(f, nullptr);
    // Compared with the raw kind, not the shown one: escaping belongs to the texts, and doing it
    // earlier would change what the decisions read.
    EXPECT_EQ(f->kind, c.kind);
    // The first case ends in "caa" yet is no policy kind, because policyRejection compares the
    // whole string.
    EXPECT_FALSE(f->policy);
    // Three ways to the operator: the error's own message, the classified text, and the classified
    // text of a wrapped error. The last two must be equal, since the text is rebuilt from the
    // payload and ignores the added context.
    const std::string texts[] = {failed.message(), failureMessage("validating", failed),
                                 failureMessage("validating", Wrapped(failed))};
    EXPECT_EQ(texts[0], "the CA marked the order invalid (" + c.shown + ")");
    EXPECT_EQ(texts[1], "ACME validating failed: " + kRetryText + " (" + c.shown + ")");
    EXPECT_EQ(texts[2], texts[1]);
    for (const std::string& text : texts) {
      EXPECT_TRUE(platform::testing::SystemLogText(text)) << text;
      // Without escaping, the NewLine case would spread over two lines and its second half could
      // pass for an entry of its own.
      EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos) << text;
    }
    // A kind outside the table is not named in a problem's text.
    EXPECT_EQ(failureMessage("finalizing", ProblemError(kURN + c.kind)),
              "ACME finalizing failed: the CA rejected the request");
  }
  // Decisions compare the kind as sent: a policy kind decorated by the CA is no policy kind, and
  // a plain one among hostile ones still wins.
  acme::Authorization authz;
  // This authorization keeps growing through the rest of the test. First it holds only the
  // decorated kind, which differs from "caa" by its trailing escape sequence and so sets no policy
  // flag.
  authz.challenges.push_back(challenge(kURN + "caa\x1b[0m"));
  EXPECT_FALSE(authorizationFailure(authz).As<orderFailure>()->policy);
  authz.challenges.push_back(challenge(kURN + "caa"));
  // Placed after the plain "caa" on purpose: the loop stops at the policy kind, so this last one
  // must not replace it.
  authz.challenges.push_back(challenge(kURN + "dns\xc2\x9b"));
  const base::Error policy = authorizationFailure(authz);
  EXPECT_EQ(policy.As<orderFailure>()->kind, "caa");
  EXPECT_EQ(failureMessage("validating", policy),
            "ACME validating failed: " + kPolicyText + " (caa)");
}

TEST(FailureTypesTest, Texts) {
  EXPECT_EQ(MakeOrderFailure({.kind = "caa", .policy = true}).message(),
            "the CA marked the order invalid (caa)");
  // An empty kind drops the parenthesis as well, so no "()" is left at the end.
  EXPECT_EQ(MakeOrderFailure({}).message(), "the CA marked the order invalid");
  EXPECT_EQ(MakePropagationFailure("NS a: x").message(), "DNS propagation check: NS a: x");
  EXPECT_TRUE(policyRejection("userActionRequired"));
  EXPECT_FALSE(policyRejection("dns"));
  // The function expects the kind with its prefix already removed; a full type never matches, even
  // for a policy kind.
  EXPECT_FALSE(policyRejection("urn:ietf:params:acme:error:caa"));
}

// safeDNSMessage keeps the text up to and including the server's name, redacts that, then appends
// the fixed sentence. What followed the sentence is never copied. In the second case the values
// stand on later lines, which the pattern must also cover, and the server's port stays part of its
// name.
TEST(SafeDNSMessageTest, DropsRecordValuesKeepsTheServer) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"NS ns1.example.net. did not return the expected TXT record [fqdn: _acme-challenge.a, "
       "value: abcdef]: got [zzz]",
       "NS ns1.example.net. did not return the expected TXT record (TXT contents omitted)"},
      {"check failed: NS 192.0.2.1:53 did not return the expected TXT record\nvalues:\nsecret",
       "check failed: NS 192.0.2.1:53 did not return the expected TXT record (TXT contents "
       "omitted)"},
      {"lookup failed: password=hunter2", "lookup failed: [redacted]"},
      // Without a server name the sentence is the redaction's own.
      {"x did not return the expected TXT record: got abc", "x [redacted]"},
      {"plain failure", "plain failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeDNSMessage(c.in), c.want) << c.in;
}

// Keeps every record, for the tests that look at what the engine logs.
class CaptureHandler : public base::log::Handler {
 public:
  // Every level is accepted because the record the tests look for is logged at debug level.
  bool Enabled(base::log::Level) const override { return true; }
  base::Status Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return base::Ok();
  }
  // No derived handler is made, so attributes can reach the capture only inside the record itself.
  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<base::log::Attr>) override {
    return nullptr;
  }
  std::shared_ptr<base::log::Handler> WithGroup(std::string) override { return nullptr; }
  // Returns a copy made under the lock, so a test can go through it while further records are
  // added.
  std::vector<base::log::Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // Guards records_, for both the append in Handle and the copy in records().
  std::mutex mu_;
  std::vector<base::log::Record> records_;
};

// Adds a capturing log to the engine fixture and a short way to record a failure under the
// engine's lock.
class RecordFailureTest : public testing::EngineFixture {
 protected:
  // The base set-up must run first, since it creates the engine whose options are copied here.
  // Only the log is replaced, so the new engine works on the same store, secrets, clock and random
  // source as the first.
  void SetUp() override {
    EngineFixture::SetUp();
    EngineOptions o = engine_->options();
    o.Log = base::log::Logger(log_, &clock_);
    engine_ = std::make_unique<Engine>(std::move(o));
  }
  // Takes the lock for this one call and hands it to recordFailure, so a caller must not be
  // holding it already. With the default empty phase the text names the state's own phase; a phase
  // passed in is named instead, without changing the state.
  base::Error Record(State& s, const base::Error& cause, std::string_view phase = {}) {
    auto held = engine_->Lock();
    return engine_->recordFailure(held, s, cause, phase);
  }
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
};

// Starting from two attempts, this failure is the third. The full delay is 2^3 = 8 minutes and the
// next attempt falls in its upper half, from 4 up to but not including 8 minutes.
TEST_F(RecordFailureTest, CountsWordsSchedulesAndSaves) {
  State s{.ID = "web", .Phase = "uncertain", .Attempts = 2};
  const base::Error cause =
      base::Error::Wrapping(ErrUncertain.message() + ": connection refused", ErrUncertain);
  base::Error got = Record(s, cause);
  EXPECT_EQ(got.message(), ErrUncertain.message());
  // The returned error has the short operator text but keeps its identity, so callers can still
  // tell the condition apart.
  EXPECT_TRUE(got.Is(ErrUncertain));
  EXPECT_EQ(s.Attempts, 3);
  EXPECT_EQ(s.Error, ErrUncertain.message());
  EXPECT_EQ(s.Phase, "uncertain");
  EXPECT_FALSE(s.PolicyRejected);
  // Three failures: a delay in [4m, 8m).
  EXPECT_GE(s.NextAttempt, clock_.Now().Add(base::kMinute * 4));
  EXPECT_LT(s.NextAttempt, clock_.Now().Add(base::kMinute * 8));
  auto stored = engine_->Load("web");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // Equality with the updated state shows that the save comes after the count, text and next
  // attempt have been set.
  EXPECT_EQ(*stored, s);
  const auto records = log_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::kDebug);
  EXPECT_EQ(records[0].message, "ACME operation failed");
  ASSERT_EQ(records[0].attrs.size(), 4u);
  EXPECT_EQ(records[0].attrs[0].key, "certificate");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[1].value), "uncertain");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[2].value), ErrUncertain.message());
  // The raw cause, with its "connection refused" detail, is kept only in this debug record; the
  // state and the returned error hold the fixed sentence.
  EXPECT_EQ(std::get<std::string>(records[0].attrs[3].value), cause.message());
}

// The three failures go through one State, because the point is how PolicyRejected carries over
// from one to the next: set, left alone, then cleared.
TEST_F(RecordFailureTest, PolicyRefusedOrderNamesThePhaseItWasFoundIn) {
  State s{.ID = "web", .Phase = "failed"};
  base::Error got = Record(s, MakeOrderFailure({.kind = "caa", .policy = true}), "validating");
  EXPECT_EQ(got.message(), "ACME validating failed: " + kPolicyText + " (caa)");
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_TRUE(s.PolicyRejected);
  EXPECT_TRUE(HeldForOperator(s));
  // A later failure that is not an order failure leaves the flag as it is.
  Record(s, base::Error("boom"));
  EXPECT_TRUE(s.PolicyRejected);
  // An order failure without a policy reason clears it.
  Record(s, MakeOrderFailure({.kind = "dns"}), "validating");
  EXPECT_FALSE(s.PolicyRejected);
}

// A first failure alone would wait less than 2 minutes, so the exact 2 hours can only come from
// the CA's retry time. The problem is wrapped, which means the time has to be found through the
// chain.
TEST_F(RecordFailureTest, RateLimitRetryAfterIsTheEarliestNextAttempt) {
  State s{.ID = "web", .Phase = "finalizing"};
  base::Error got = Record(
      s, ProblemError("urn:ietf:params:acme:error:rateLimited", base::kHour * 2).Wrap("finalize"));
  EXPECT_EQ(got.message(),
            "ACME finalizing failed: the CA rate limit was reached; wait for the retry time "
            "(rateLimited)");
  EXPECT_EQ(s.NextAttempt, clock_.Now().Add(base::kHour * 2));
  // Another problem kind's Retry-After does not hold the next attempt back.
  State t{.ID = "web", .Phase = "finalizing"};
  Record(t, ProblemError("urn:ietf:params:acme:error:serverInternal", base::kHour * 2));
  EXPECT_LT(t.NextAttempt, clock_.Now().Add(base::kMinute * 2));
}

// The later of the back-off and RetryAt wins. Five hours beats the first back-off and is taken
// exactly; a RetryAt equal to now loses to it, so the next attempt still lies in the future.
TEST_F(RecordFailureTest, PrivateCAUnavailableRetryAtWhenLater) {
  State s{.ID = "web", .Phase = "configured", .Issuer = "private-ca"};
  const base::Time later = clock_.Now().Add(base::kHour * 5);
  base::Error got =
      Record(s, MakePrivateCAUnavailableError({.Message = "pending", .RetryAt = later}));
  EXPECT_EQ(got.message(), "pending");
  EXPECT_EQ(s.NextAttempt, later);
  State t{.ID = "web", .Phase = "configured", .Issuer = "private-ca"};
  Record(t, MakePrivateCAUnavailableError({.Message = "pending", .RetryAt = clock_.Now()}));
  EXPECT_GT(t.NextAttempt, clock_.Now());
}

// Here the retry time is a duration counted from now, unlike the fixed RetryAt of an unavailable
// private CA.
TEST_F(RecordFailureTest, PrivateCAIssueRetryAfterIsTheEarliestNextAttempt) {
  State s{.ID = "web", .Phase = "requesting", .Issuer = "private-ca"};
  base::Error got =
      Record(s, cloud::MakePrivateCAIssueError({.Status = 429, .RetryAfter = base::kHour * 2}));
  EXPECT_TRUE(got.message().ends_with("(rateLimited)")) << got.message();
  EXPECT_EQ(s.Error, got.message());
  EXPECT_EQ(s.NextAttempt, clock_.Now().Add(base::kHour * 2));
  // Without a retry time, the back-off alone.
  State t{.ID = "web", .Phase = "requesting", .Issuer = "private-ca"};
  Record(t, cloud::MakePrivateCAIssueError({.Status = 503}));
  EXPECT_GT(t.NextAttempt, clock_.Now());
  EXPECT_LT(t.NextAttempt, clock_.Now().Add(base::kMinute * 2));
}

TEST_F(RecordFailureTest, BackOffGrowsWithAttempts) {
  State s{.ID = "web", .Phase = "validating"};
  base::Duration previous{};
  for (int i = 1; i <= 12; i++) {
    Record(s, base::Error("boom"));
    const base::Duration delay = s.NextAttempt.Sub(clock_.Now());
    // The full delay doubles with each attempt up to a ceiling of 12 hours: 2 minutes after the
    // first, 512 minutes after the ninth. The tenth would give 1024 minutes, about 17 hours, and
    // is cut to 12. Limiting the exponent to 10 keeps the shift small for higher counts.
    const base::Duration full =
        std::min(base::kMinute * (int64_t{1} << std::min(i, 10)), base::Duration(base::kHour * 12));
    EXPECT_GE(delay, base::Duration(full.Nanoseconds() / 2)) << i;
    EXPECT_LT(delay, full) << i;
    // Below the ceiling each delay must exceed the one before, because its lower bound equals the
    // previous upper bound, which is itself excluded. From the tenth attempt on, the range stays
    // at 6 to 12 hours and a delay may be shorter than the last.
    if (full < base::kHour * 12) {
      EXPECT_GT(delay, previous) << i;
    }
    previous = delay;
  }
  EXPECT_EQ(s.Attempts, 12);
  // Twelve recorded failures are the limit after which the certificate waits for an operator, even
  // though none of them was a policy refusal.
  EXPECT_TRUE(HeldForOperator(s));
}

TEST_F(RecordFailureTest, SaveErrorIsJoinedAndLeavesTheFile) {
  State s{.ID = "web", .Phase = "validating", .Attempts = 1};
  {
    // The inner scope releases the lock before Record takes it again.
    auto held = engine_->Lock();
    ASSERT_TRUE(engine_->save(held, s).has_value());
  }
  const std::string before = FileText("order-web.json");
  // The store cannot replace a directory that took the file's place.
  ASSERT_TRUE(files_->Remove("order-web.json").has_value());
  // The file had to be removed first, since a directory cannot be created under a name that is in
  // use.
  ASSERT_TRUE(platform::testing::MakeDirectory(files_->FilePath("order-web.json")).has_value());
  base::Error got = Record(s, base::Error("boom"));
  const std::string text = "ACME operation failed during validating";
  ASSERT_GT(got.message().size(), text.size() + 1);
  // The operator text comes first, then a line break and the save's own error, so a caller sees
  // both failures. The length check before it makes sure that something follows the break.
  EXPECT_EQ(got.message().substr(0, text.size() + 1), text + "\n");
  // The attempt is counted in the caller's state even though it could not be written.
  EXPECT_EQ(s.Attempts, 2);
}

}  // namespace
}  // namespace corvane::acmeengine
