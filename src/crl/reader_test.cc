/*
 * Exercises CRL reading against real files in a temporary directory and a loopback HTTP server,
 * with a fake TLS platform where https is needed. ReaderTest gives a test its own Reader, and
 * PlatformReadTest builds on it by replacing name resolution and the dialled address, so that
 * invented hosts can "resolve" to chosen addresses while connections still land on loopback. The
 * plain TEST suites call FixedMessage, CheckPlatformSource and PlatformTarget directly, without a
 * Reader. Failures are generally checked by identity (Is with a sentinel) and by text, so
 * rewording an error breaks tests here even when its identity is unchanged.
 */
#include "crl/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crl/errors.h"
#include "crl/parse.h"
#include "platform/file.h"
#include "platform/regular_file.h"
#include "platform/test_support.h"
#include "testing/fake_platform.h"
#include "testing/http_server.h"
#include "testing/pki.h"

namespace corvane::crl {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 33,554,432 bytes. The limit is inclusive: a source of exactly this size is read and one byte
// more is refused, so the tests pair `exact` with `exact + "y"`.
constexpr size_t kCap = size_t{32} << 20;

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one. The version given here comes back in the User-Agent check of
// HttpLimitsStatusAndHeaders.
std::unique_ptr<Reader> MustReader() {
  auto reader = NewReader("CorvaneAgent/1.2.3");
  EXPECT_TRUE(reader.has_value());
  return std::move(*reader);
}

// GoogleTest builds a new fixture for every test, so a test may change the reader's timeout,
// client or resolver without affecting the next one. Both helpers go through Read, not
// ReadPlatform, so the rules for platform-assigned sources do not apply to them.
class ReaderTest : public ::testing::Test {
 protected:
  base::Result<std::string> ReadFile(const std::string& path) {
    return reader_->Read(ctx_, path, kKindFile);
  }
  base::Result<std::string> ReadURL(const std::string& url) {
    return reader_->Read(ctx_, url, kKindURL);
  }

  platform::testing::TempDir dir_;
  testing::LoopbackHttpServer server_;
  // Declared after the directory and the server, and therefore destroyed before them: the reader's
  // client is gone by the time the server it talked to goes away.
  std::unique_ptr<Reader> reader_ = MustReader();
  base::Context ctx_ = base::Context::Background();
};

// Covers the size boundary and the kinds of path that are not ordinary files. The link points at
// "crl", which is itself readable, so its refusal is about the link and not about what it leads
// to.
TEST_F(ReaderTest, FileLimitsAndShapes) {
  const std::string exact(kCap, 'x');
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("exact"), exact));
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("over"), exact + "y"));
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("empty"), ""));
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("crl"), "data"));
  ASSERT_TRUE(platform::testing::MakeSymlink(dir_.Join("crl"), dir_.Join("link")));
  ASSERT_TRUE(platform::testing::MakeFifo(dir_.Join("fifo")));
  ASSERT_TRUE(platform::testing::MakeDirectory(dir_.Join("dir")));

  auto read = ReadFile(dir_.Join("exact"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->size(), kCap);
  // White space around the source is dropped before the path is used; otherwise the leading blanks
  // and the newline would name a file that does not exist.
  EXPECT_EQ(ReadFile("  " + dir_.Join("crl") + "\n").value(), "data");

  struct Case {
    std::string name;
    const base::Error* sentinel;
    std::string text;
  };
  // A text is the sentinel's own message, then a colon and the detail. "over" has no detail, and
  // "missing" stops after the colon because what follows comes from the system; that is why the
  // loop compares with StartsWith.
  const std::vector<Case> cases = {
      {"over", &ErrTooLarge, "CRL exceeds the 32 MiB read limit"},
      {"empty", &errSourceEmpty, "the CRL source returned no data: CRL file is empty"},
      {"link", &errFileUnusable,
       "the CRL path is not a regular file: CRL path is not a regular file"},
      {"fifo", &errFileUnusable,
       "the CRL path is not a regular file: CRL path is not a regular file"},
      {"dir", &errFileUnusable,
       "the CRL path is not a regular file: CRL path is not a regular file"},
      {"missing", &errFileMissing, "the CRL file does not exist on this computer: "},
  };
  for (const Case& c : cases) {
    // Nothing ever writes to the fifo, and on POSIX a plain blocking open for reading would wait
    // for a writer. This case therefore also shows that the refusal comes without waiting.
    auto res = ReadFile(dir_.Join(c.name));
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_TRUE(res.error().Is(*c.sentinel)) << c.name << ": " << res.error().message();
    EXPECT_THAT(res.error().message(), ::testing::StartsWith(c.text)) << c.name;
  }
  // A missing file still says so in the system's own terms, and its text ends with the cause,
  // which names the file.
  const std::string missing = dir_.Join("missing");
  auto res = ReadFile(missing);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(platform::kErrNotExist));
  // Asks the lower layer for the same path to obtain its wording, so the expected text is not tied
  // to one system's message.
  const std::string cause = platform::ReadRegularFile(missing, 1).error().message();
  EXPECT_THAT(cause, HasSubstr(missing));
  EXPECT_EQ(res.error().message(), "the CRL file does not exist on this computer: " + cause);
}

// Replaces the file between its examination and its opening. Both files are regular, so a check of
// the file type alone would accept the second one; the read has to notice that it opened a
// different file.
TEST_F(ReaderTest, FileSwappedAfterItWasExamined) {
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("crl"), "first"));
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("other"), "second"));
  const std::string path = dir_.Join("crl");
  // The hook is set through a free function, not on this reader, and its lambda refers to locals
  // of this test. It must not stay installed after the test ends.
  platform::SetRegularFileOpenHookForTesting([&](std::string_view) {
    EXPECT_EQ(std::rename(dir_.Join("other").c_str(), path.c_str()), 0);
  });
  auto res = ReadFile(path);
  // Cleared before the first ASSERT, which would return from the test early and leave the hook
  // pointing at dead locals.
  platform::SetRegularFileOpenHookForTesting({});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(errFileUnusable));
  EXPECT_EQ(res.error().message(),
            "the CRL path is not a regular file: CRL file changed while being opened");
}

// Builds private/ca.crl in a folder with mode 0700, and account/crls, a link to that folder owned
// by another account. Reading account/crls/ca.crl would let that account use the reader's rights
// to reach a file it cannot open itself.
TEST_F(ReaderTest, AFileReachedThroughAnotherAccountsLinkIsNotRead) {
  namespace pt = platform::testing;
  ASSERT_TRUE(pt::MakeDirectory(dir_.Join("private")));
  ASSERT_TRUE(pt::WriteFile(dir_.Join("private/ca.crl"), "root's CRL"));
  ASSERT_TRUE(pt::ChangeMode(dir_.Join("private"), 0700));
  ASSERT_TRUE(pt::MakeDirectory(dir_.Join("account")));
  ASSERT_TRUE(pt::ChangeOwner(dir_.Join("account"), pt::kNobodySID, pt::kNogroupSID));
  ASSERT_TRUE(pt::MakeSymlink(dir_.Join("private"), dir_.Join("account/crls")));
  // The link gets the other owner too, yet the message expected below names the folder "account",
  // not the link inside it.
  ASSERT_TRUE(pt::ChangeOwner(dir_.Join("account/crls"), pt::kNobodySID));

  auto res = ReadFile(dir_.Join("account/crls/ca.crl"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(errFileUnsafe)) << res.error().message();
  // The text names the account and the folder it controls; reports to the platform, which carry
  // no path, keep the fixed text.
  EXPECT_EQ(res.error().message(), "the CRL file was not read: account nobody controls " +
                                       dir_.Join("account") +
                                       " on its path, and could not read the file itself");
  EXPECT_EQ(FixedMessage(res.error()),
            "the CRL file was not read: another account controls a folder or link on its path");
  // The same file is read when named directly, which shows that the refusal above was caused by
  // the path taken and not by the file.
  EXPECT_EQ(ReadFile(dir_.Join("private/ca.crl")).value_or(""), "root's CRL");
}

// Checks which rule decides when several could apply to one response: an error status or a
// redirect is acted on before the size, and the size limit is then held against the final
// response.
TEST_F(ReaderTest, HttpLimitsStatusAndHeaders) {
  // Two 32 MiB bodies cross the loopback server, which under a sanitizer takes longer than a
  // read's usual deadline; the deadline has tests of its own.
  reader_->timeout = base::kSecond * 300;
  const std::string exact(kCap, 'x');
  server_.Answer("/exact", {.body = exact});
  server_.Answer("/over", {.body = exact + "y"});
  server_.Answer("/declared", {.declared_length_only = kCap + 1});
  server_.Answer("/empty", {.body = ""});
  server_.Answer("/blank", {.body = " \n "});
  server_.Answer("/gone", {.status = 404, .body = "missing"});
  // The status and redirects count before a declared length past the cap.
  server_.Answer("/gone-big", {.status = 404, .declared_length_only = kCap + (8 << 20)});
  server_.Answer("/moved-big",
                 {.status = 302, .location = "/exact", .declared_length_only = kCap + (8 << 20)});

  auto read = ReadURL(server_.URL("/exact"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->size(), kCap);
  // Taken before the other reads, so that the list holds just the request for /exact.
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["accept"], "application/pkix-crl, application/x-pkcs7-crl, */*");
  EXPECT_EQ(seen[0].headers["user-agent"], "CorvaneAgent/1.2.3");

  auto over = ReadURL(server_.URL("/over"));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrTooLarge));
  EXPECT_EQ(over.error().message(), "CRL exceeds the 32 MiB read limit");
  // Refused on the declared length: the body (never sent) is not waited for.
  auto declared = ReadURL(server_.URL("/declared"));
  ASSERT_FALSE(declared.has_value());
  EXPECT_TRUE(declared.error().Is(ErrTooLarge)) << declared.error().message();

  auto empty = ReadURL(server_.URL("/empty"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "the CRL source returned no data: GET returned an empty body");
  // White space is data; it then fails to parse.
  auto blank = ReadURL(server_.URL("/blank"));
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(Parse(*blank).error().Is(ErrNotCRL));

  auto gone = ReadURL(server_.URL("/gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(errFetchStatus));
  EXPECT_EQ(gone.error().message(),
            "the CRL source returned an HTTP error status: GET returned 404 Not Found");
  auto gone_big = ReadURL(server_.URL("/gone-big"));
  ASSERT_FALSE(gone_big.has_value());
  EXPECT_EQ(gone_big.error().message(),
            "the CRL source returned an HTTP error status: GET returned 404 Not Found");
  // The 302 itself declares 40 MiB, but that body is not wanted. Its target /exact then delivers
  // the full 32 MiB, which is within the limit.
  auto moved_big = ReadURL(server_.URL("/moved-big"));
  ASSERT_TRUE(moved_big.has_value()) << moved_big.error().message();
  EXPECT_EQ(moved_big->size(), kCap);
}

// Sources that are refused for their form. The upper-case LDAPS row shows that schemes are
// compared without regard to case, and the ldap rows have a sentinel of their own, separate from
// errSourceInvalid, which covers the ftp scheme.
TEST_F(ReaderTest, UrlShapes) {
  struct Case {
    std::string source;
    const base::Error* sentinel;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"http://", &errSourceInvalid, "the CRL source is not a valid URL: invalid CRL source URL"},
      {"::not a url", &errSourceInvalid,
       "the CRL source is not a valid URL: invalid CRL source URL"},
      {"ldap://dir.example/cn=ca", &ErrLDAPUnsupported,
       "ldap sources are not supported by this agent version"},
      {"LDAPS://dir.example/cn=ca", &ErrLDAPUnsupported,
       "ldap sources are not supported by this agent version"},
      {"ftp://files.example/ca.crl", &errSourceInvalid,
       "the CRL source is not a valid URL: unsupported CRL source URL scheme"},
      {"http://user:pw@127.0.0.1/ca.crl", &errSourceInvalid,
       "the CRL source is not a valid URL: CRL source URLs with embedded credentials are not "
       "supported"},
  };
  for (const Case& c : cases) {
    auto res = ReadURL(c.source);
    ASSERT_FALSE(res.has_value()) << c.source;
    EXPECT_TRUE(res.error().Is(*c.sentinel)) << c.source;
    EXPECT_EQ(res.error().message(), c.text);
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
  // "ldap" is a known URL scheme but not a source kind; only "url" and "file" are declared as
  // kinds in the header.
  auto kind = reader_->Read(ctx_, "/x", "ldap");
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(), "unsupported CRL source kind");
}

// Lays out one chain, /r0 to /r5, and enters it at two points: from /r1 it takes four redirects
// and from /r0 five, so the two reads sit on either side of the limit.
TEST_F(ReaderTest, RedirectsAreFollowedUpToFour) {
  for (int i = 0; i < 5; i++) {
    server_.Answer("/r" + std::to_string(i),
                   {.status = 302, .location = "/r" + std::to_string(i + 1)});
  }
  server_.Answer("/r5", {.body = "crl"});
  // /r4 is registered again with the same target but status 307 instead of 302, which leaves the
  // length of the chain as it was.
  server_.Answer("/r4", {.status = 307, .location = "/r5"});
  // Four redirects: /r1 -> ... -> /r5.
  EXPECT_EQ(ReadURL(server_.URL("/r1")).value(), "crl");
  // Five: refused.
  auto five = ReadURL(server_.URL("/r0"));
  ASSERT_FALSE(five.has_value());
  EXPECT_TRUE(five.error().Is(errFetchFailed));
  EXPECT_EQ(five.error().message(),
            "the CRL source could not be fetched: GET failed: too many redirects");

  // Neither target has to exist. The expected texts are those of the redirect rule, whereas an
  // attempt to connect would fail with a different message.
  server_.Answer("/creds", {.status = 302, .location = "http://u:p@127.0.0.1:1/x"});
  server_.Answer("/ftp", {.status = 301, .location = "ftp://127.0.0.1/x"});
  EXPECT_THAT(ReadURL(server_.URL("/creds")).error().message(),
              HasSubstr("GET failed: redirect to a credentialed location refused"));
  EXPECT_THAT(ReadURL(server_.URL("/ftp")).error().message(),
              HasSubstr("GET failed: redirect to a non-HTTP location refused"));
}

// Mixes the plain loopback server with a TLS one. /down goes from https straight to http, while
// /hop first makes an https to https step, so the rule has to hold on later redirects as well as
// on the first.
TEST_F(ReaderTest, HttpsToHttpIsRefusedAnywhereInTheChain) {
  testing::FakePlatform tls;
  // Plain http has to be allowed here, because /up starts on it and because the refusals below
  // should come from the redirect rule and not from a client that cannot speak http at all. The
  // extra root makes the fake platform's certificate acceptable.
  auto client =
      platform::NewHttpClient({.extra_roots_pem = tls.RootPEM(), .allow_plain_http = true});
  ASSERT_TRUE(client.has_value());
  reader_->http = std::move(*client);
  server_.Answer("/plain", {.body = "plain"});
  server_.Answer("/up", {.status = 302, .location = tls.URL("/secure")});
  tls.Answer("GET", "/secure", {.body = "secure", .content_type = "application/pkix-crl"});
  tls.Answer("GET", "/down", {.status = 302, .location = server_.URL("/plain")});
  tls.Answer("GET", "/hop", {.status = 302, .location = tls.URL("/down")});

  // http to https is followed.
  EXPECT_EQ(ReadURL(server_.URL("/up")).value(), "secure");
  // https to http is refused, first hop or later.
  for (const char* path : {"/down", "/hop"}) {
    auto res = ReadURL(tls.URL(path));
    ASSERT_FALSE(res.has_value()) << path;
    EXPECT_EQ(
        res.error().message(),
        "the CRL source could not be fetched: GET failed: redirect from https to http refused");
  }
  EXPECT_EQ(server_.Requests().size(), 1u);  // only /up
  // `tls` is local to this test while reader_ belongs to the fixture and lives longer. Dropping
  // the client here ends its use of the server before the server is destroyed.
  reader_->http.reset();
}

TEST_F(ReaderTest, DeadlineIsTimedOut) {
  testing::FakePlatform tls;
  auto client = platform::NewHttpClient({.extra_roots_pem = tls.RootPEM()});
  ASSERT_TRUE(client.has_value());
  reader_->http = std::move(*client);
  // The answer is delayed by 30 s, 300 times this deadline, so the read can end in time only
  // through the deadline. The expected error is errFetchTimedOut and not the general
  // errFetchFailed.
  reader_->timeout = base::kMillisecond * 100;
  tls.Answer("GET", "/slow", {.body = "late", .delay = base::kSecond * 30});
  auto res = ReadURL(tls.URL("/slow"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(errFetchTimedOut));
  EXPECT_EQ(res.error().message(), "the CRL source timed out: GET timed out");
  // The client is released first and the server stopped after it, since the delayed answer may
  // still be pending when the read has already returned.
  reader_->http.reset();
  tls.Stop();
}

// FixedMessage reduces an error to a text that is fit for reports, chosen by the error's identity.
// Details added by Wrap, such as "x" or "w" here, must not appear in it.
TEST(FixedMessageTest, EveryRow) {
  // Carries a path and an address on purpose: if any of the error's own text were passed on, the
  // exact comparisons below would fail.
  const base::Error library("library text /secret/path 10.0.0.1");
  struct Case {
    base::Error error;
    std::string text;
  };
  // WithIdentity makes the library error match kErrNotExist while its text stays foreign, and the
  // row for missing files still applies. The bare library error in the last row matches nothing
  // and gets the general "could not be fetched" text.
  const std::vector<Case> cases = {
      {ErrSourceRefused.Wrap("x"), "the CRL source is not permitted for platform assignments"},
      {ErrLDAPUnsupported, "ldap sources are not supported by this agent version"},
      {ErrTooLarge, "CRL exceeds the 32 MiB read limit"},
      {ErrNotParseable,
       "the source did not return a DER or PEM encoded X.509 CRL: not a DER or PEM encoded "
       "X.509 CRL"},
      {library.WithIdentity(platform::kErrNotExist),
       "the CRL file does not exist on this computer"},
      {errFileUnusable.Wrap("y"), "the CRL path is not a regular file"},
      {errFileUnread.Wrap("z"), "the CRL file could not be read"},
      {errSourceEmpty, "the CRL source returned no data"},
      {base::kErrDeadlineExceeded, "the CRL source timed out"},
      {errFetchStatus.Wrap("w"), "the CRL source returned an HTTP error status"},
      {errSourceInvalid, "the CRL source is not a valid URL"},
      {library, "the CRL source could not be fetched"},
  };
  for (const Case& c : cases) EXPECT_EQ(FixedMessage(c.error), c.text) << c.error.message();
  // No error gives an empty text, not the general one.
  EXPECT_EQ(FixedMessage(nullptr), "");
  EXPECT_EQ(FixedMessage(errFileMissing), "the CRL file does not exist on this computer");
  EXPECT_EQ(FixedMessage(errFetchTimedOut), "the CRL source timed out");
  // The first matching row wins.
  EXPECT_EQ(FixedMessage(ErrTooLarge.Wrap("x").WithIdentity(errFileUnread)),
            "CRL exceeds the 32 MiB read limit");
}

// Checks the form of a source alone; nothing is opened or resolved, so the paths and hosts need
// not exist.
TEST(PlatformSourceTest, Rules) {
  struct Case {
    std::string source;
    std::string_view kind;
    std::string refusal;  // empty: accepted
  };
  // The network check comes before the absolute path check: "//server/share/ca.crl" also begins
  // with "/", but it gets the network text. A lone "/" fails because a second character is
  // required. The ldap URL is accepted at this stage and is turned down later, by ReadPlatform, as
  // unsupported.
  const std::vector<Case> cases = {
      {"/srv/crl/ca.crl", kKindFile, ""},
      {"  /srv/crl/ca.crl ", kKindFile, ""},
      {"//server/share/ca.crl", kKindFile,
       "network, namespace and device paths are not read for platform assignments"},
      {"\\\\server\\share\\ca.crl", kKindFile,
       "network, namespace and device paths are not read for platform assignments"},
      {"\\\\?\\C:\\crl\\ca.crl", kKindFile,
       "network, namespace and device paths are not read for platform assignments"},
      {"C:\\crl\\ca.crl", kKindFile, "only absolute local paths are read for platform assignments"},
      {"C:x", kKindFile, "only absolute local paths are read for platform assignments"},
      {"crl/ca.crl", kKindFile, "only absolute local paths are read for platform assignments"},
      {"/", kKindFile, "only absolute local paths are read for platform assignments"},
      {"http://crl.example/ca.crl", kKindURL, ""},
      {"HTTPS://crl.example/ca.crl", kKindURL, ""},
      {"ldap://dir.example/cn=ca", kKindURL, ""},
      {"http:///ca.crl", kKindURL, "not an absolute URL with a host"},
      {"http://u:p@crl.example/ca.crl", kKindURL, "not an absolute URL with a host"},
      {"/srv/ca.crl", kKindURL, "not an absolute URL with a host"},
      {"ftp://crl.example/ca.crl", kKindURL, "unsupported URL scheme"},
      {"/srv/ca.crl", "ldap", "unknown source kind"},
  };
  for (const Case& c : cases) {
    base::Status status = CheckPlatformSource(c.source, c.kind);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.has_value()) << c.source;
      continue;
    }
    ASSERT_FALSE(status.has_value()) << c.source;
    EXPECT_TRUE(status.error().Is(ErrSourceRefused));
    EXPECT_EQ(status.error().message(),
              "the CRL source is not permitted for platform assignments: " + c.refusal)
        << c.source;
  }
}

TEST(PlatformTargetTest, Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"192.168.1.1", true},
      {"93.184.216.34", true},
      {"fd00::1", true},
      {"2001:db8::1", true},
      {"", false},
      {"not an address", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"224.0.0.251", false},
      {"239.1.1.1", false},
      {"ff02::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"0.1.2.3", false},
      {"255.1.2.3", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.0.1", false},
      {"::ffff:10.1.2.3", true},
      {"fec0::1", true},
  };
  for (const auto& [ip, allowed] : cases) EXPECT_EQ(PlatformTarget(ip), allowed) << ip;
}

// Stands in for name resolution and redirects the dialling. The checks see the addresses in
// hosts_, and the connection then goes to the loopback server, an address that the checks
// themselves would refuse.
class PlatformReadTest : public ReaderTest {
 protected:
  void SetUp() override {
    server_.Answer("/ca.crl", {.body = "crl bytes"});
    reader_->resolve = [this](const base::Context&,
                              std::string_view host) -> base::Result<std::vector<std::string>> {
      // Recorded before the lookup, so asked_ also lists names that turn out to be unknown, in the
      // order in which they were asked for.
      asked_.emplace_back(host);
      auto it = hosts_.find(std::string(host));
      if (it == hosts_.end()) return base::Fail("no such host");
      return it->second;
    };
    // What passed the checks is served on loopback.
    reader_->dial_override_for_testing = [](std::vector<std::string>) {
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  // Only the address is replaced when dialling, so the URL must already carry the real port of the
  // loopback server.
  std::string URL(const std::string& host) {
    return "http://" + host + ":" + std::to_string(server_.port()) + "/ca.crl";
  }

  std::map<std::string, std::vector<std::string>> hosts_;
  std::vector<std::string> asked_;
};

// The read of private.test shows that private ranges are allowed. pair.test has one routable
// address and one loopback address and is refused as a whole; the bad address is not just left
// out.
TEST_F(PlatformReadTest, RoutableHostIsReadOthersRefusedBeforeAnyConnection) {
  hosts_ = {{"private.test", {"10.1.2.3"}},
            {"loop.test", {"127.0.0.1"}},
            {"link.test", {"169.254.1.1"}},
            {"zero.test", {"0.1.2.3"}},
            {"bcast.test", {"255.1.2.3"}},
            {"mapped.test", {"::ffff:127.0.0.1"}},
            {"pair.test", {"93.184.216.34", "127.0.0.1"}}};
  auto read = reader_->ReadPlatform(ctx_, URL("private.test"), kKindURL);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, "crl bytes");
  for (const std::string host :
       {"loop.test", "link.test", "zero.test", "bcast.test", "mapped.test", "pair.test"}) {
    auto res = reader_->ReadPlatform(ctx_, URL(host), kKindURL);
    ASSERT_FALSE(res.has_value()) << host;
    EXPECT_TRUE(res.error().Is(ErrSourceRefused)) << host;
    EXPECT_EQ(res.error().message(),
              "the CRL source is not permitted for platform assignments: the host resolves to a "
              "loopback, link-local, multicast or unspecified address");
    EXPECT_EQ(FixedMessage(res.error()),
              "the CRL source is not permitted for platform assignments");
  }
  // An address literal is checked the same way.
  hosts_["127.0.0.1"] = {"127.0.0.1"};
  EXPECT_TRUE(
      reader_->ReadPlatform(ctx_, server_.URL("/ca.crl"), kKindURL).error().Is(ErrSourceRefused));
  // The one request is the read of private.test, so none of the refused hosts caused a connection
  // that reached the server. This must stay ahead of the last Read below, which adds a request.
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A name that cannot be resolved is a failed fetch and not a refusal, so the two cases stay
  // distinguishable for the caller.
  auto unknown = reader_->ReadPlatform(ctx_, URL("unknown.test"), kKindURL);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(errFetchFailed));
  EXPECT_THAT(unknown.error().message(), HasSubstr("the host could not be resolved"));

  // The same source through Read is not checked.
  EXPECT_TRUE(reader_->Read(ctx_, server_.URL("/ca.crl"), kKindURL).has_value());
}

// Both hosts are dialled on the same loopback server, so without a check on the second hop the
// redirect would succeed and return "crl bytes".
TEST_F(PlatformReadTest, EveryRedirectHopIsCheckedAgain) {
  hosts_ = {{"private.test", {"10.1.2.3"}}, {"loop.test", {"127.0.0.1"}}};
  server_.Answer("/jump", {.status = 302, .location = URL("loop.test")});
  auto res = reader_->ReadPlatform(
      ctx_, "http://private.test:" + std::to_string(server_.port()) + "/jump", kKindURL);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrSourceRefused)) << res.error().message();
  // One lookup for each hop, in order. Resolving a host again between the check and the connection
  // would show up here as a repeated name, and could yield addresses that were never checked.
  EXPECT_EQ(asked_, (std::vector<std::string>{"private.test", "loop.test"}));
}

// The ldap URL passes the source rules and fails afterwards as unsupported, while the share path
// is stopped by the rules themselves.
TEST_F(PlatformReadTest, SourceRulesComeFirstAndLdapIsUnsupported) {
  auto ldap = reader_->ReadPlatform(ctx_, "ldap://dir.example/cn=ca", kKindURL);
  ASSERT_FALSE(ldap.has_value());
  EXPECT_TRUE(ldap.error().Is(ErrLDAPUnsupported));
  auto share = reader_->ReadPlatform(ctx_, "//server/share/ca.crl", kKindFile);
  ASSERT_FALSE(share.has_value());
  EXPECT_TRUE(share.error().Is(ErrSourceRefused));

  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("ca.crl"), "file bytes"));
  EXPECT_EQ(reader_->ReadPlatform(ctx_, dir_.Join("ca.crl"), kKindFile).value(), "file bytes");
  // None of the three sources, the file that was read included, led to a name lookup.
  EXPECT_THAT(asked_, IsEmpty());
}

}  // namespace
}  // namespace corvane::crl
