/*
 * Pins down the hook protocol without a connection: which requests are accepted, which file names
 * an output yields, the exact JSON that is written, and how answers are decoded. The two large
 * tests are tables in which each case changes or supplies one input and names the expected error,
 * with an empty text meaning success. Error texts are compared in full, so rewording a message in
 * the protocol code has to be matched here.
 */
#include "hooks/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/bind.h"

namespace corvane::hooks {
namespace {

// The smallest request that passes. Each case starts from a fresh one, so a failure can come only
// from the case's own change.
Request ValidRequest() {
  Request r;
  r.version = 1;
  r.script = "reload.sh";
  return r;
}

Output PemOutput() { return Output{.directory = "/etc/corvane/certs", .name = "web", .format = "pem"}; }

TEST(HookRequestTest, Validate) {
  // The change is a function on the request, so a case can set a single field and leave the rest
  // valid.
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    const char* want;  // empty: valid
  };
  // As long as a domain may be. One case uses it as it stands and another adds a byte, to hold
  // both sides of the limit.
  const std::string domain253(253, 'a');
  // Limits are tested in pairs, the last accepted value beside the first refused one: 100 and 101
  // characters, 3600 and 3601 seconds, 100 and 101 domains. The two output cases show that
  // Validate passes on the result of OutputFiles.
  const Case cases[] = {
      {"minimal", [](Request&) {}, ""},
      {"version 2", [](Request& r) { r.version = 2; }, "unsupported hook protocol version 2"},
      {"100-character name", [](Request& r) { r.script = std::string(100, 'a'); }, ""},
      {"101-character name", [](Request& r) { r.script = std::string(101, 'a'); },
       "script must be a plain filename in /etc/corvane/hooks.d"},
      {"leading dot", [](Request& r) { r.script = ".hidden"; },
       "script must be a plain filename in /etc/corvane/hooks.d"},
      {"leading dash", [](Request& r) { r.script = "-x.sh"; },
       "script must be a plain filename in /etc/corvane/hooks.d"},
      {"two dots", [](Request& r) { r.script = "a..sh"; },
       "script must be a plain filename in /etc/corvane/hooks.d"},
      {"slash", [](Request& r) { r.script = "a/b.sh"; },
       "script must be a plain filename in /etc/corvane/hooks.d"},
      {"timeout 3600", [](Request& r) { r.timeout_seconds = 3600; }, ""},
      {"timeout 3601", [](Request& r) { r.timeout_seconds = 3601; },
       "timeout must be between 1 and 3600 seconds"},
      {"timeout -1", [](Request& r) { r.timeout_seconds = -1; },
       "timeout must be between 1 and 3600 seconds"},
      {"bad certificate id", [](Request& r) { r.certificate_id = "Web"; },
       "invalid certificate or workflow ID"},
      {"bad workflow id", [](Request& r) { r.workflow_id = "-w"; },
       "invalid certificate or workflow ID"},
      {"100 domains", [](Request& r) { r.domains.assign(100, "a.example"); }, ""},
      {"101 domains", [](Request& r) { r.domains.assign(101, "a.example"); },
       "too many certificate names"},
      {"domain with space", [](Request& r) { r.domains = {"a .example"}; },
       "invalid certificate name"},
      {"non-ASCII domain", [](Request& r) { r.domains = {"b\xc3\xbc.example"}; },
       "invalid certificate name"},
      {"253-byte domain", [&](Request& r) { r.domains = {domain253}; }, ""},
      {"254-byte domain", [&](Request& r) { r.domains = {domain253 + "a"}; },
       "invalid certificate name"},
      {"empty domain", [](Request& r) { r.domains = {""}; }, "invalid certificate name"},
      {"1024-character subject",
       [](Request& r) {
         // Comes to 2048 bytes in 1024 characters, so the case would fail if the limit were
         // counted in bytes.
         r.subject.clear();
         for (int i = 0; i < 1024; ++i) r.subject += "\xc3\xa9";  // 2 bytes, 1 character each
       },
       ""},
      {"1025-character issuer", [](Request& r) { r.issuer = std::string(1025, 'x'); },
       "invalid certificate detail"},
      {"subject with LF", [](Request& r) { r.subject = "CN=a\nO=b"; }, "invalid certificate detail"},
      {"serial with C1 control", [](Request& r) { r.serial = "01\xc2\x85"; },
       "invalid certificate detail"},
      {"output checked", [](Request& r) { r.output = Output{.directory = "rel", .name = "w", .format = "pem"}; },
       "output directory must be a clean absolute path"},
      {"output valid", [](Request& r) { r.output = PemOutput(); }, ""},
  };
  for (const Case& c : cases) {
    Request r = ValidRequest();
    c.change(r);
    base::Status s = r.Validate();
    // The expected text is a plain C string, so a first byte of zero means that it is empty and
    // the request should pass.
    if (*c.want == '\0') {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    } else {
      // Has to be an ASSERT, because the next line reads the error, which exists only on failure.
      // It also ends the test, so later cases do not run.
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().message(), c.want) << c.what;
    }
  }
}

TEST(HookRequestTest, OutputFiles) {
  using Files = std::map<std::string, std::string>;
  // The outputs below are filled by position: directory, name, format, then the key flag.
  // Reordering the members of Output would silently swap the strings.
  struct Case {
    Output output;
    Files want;
    const char* error;  // empty: succeeds
  };
  // Unless a case is about the order of checks, its other members are valid, so the error names
  // the one under test. "web.pem" is refused as a plain file name, and "store.JKS" shows that the
  // keystore extension is recognised in either case.
  const Case cases[] = {
      {{"/", "web", "pem"},
       {{"cert", "web-crt.pem"}, {"fullchain", "web-chain.pem"}, {"chain", "web-chain-only.pem"},
        {"key", "web-key.pem"}},
       ""},
      {{"/srv/c", "web", "crtkey", true},
       {{"cert", "web.crt"}, {"chain", "web-chain.crt"}, {"key", "web.key"}}, ""},
      {{"/srv/c", "web", "der"}, {{"cert", "web.cer"}}, ""},
      {{"/srv/c", "web", "pfx"}, {{"bundle", "web.pfx"}}, ""},
      {{"/srv/c", "web", "p12"}, {{"bundle", "web.p12"}}, ""},
      {{"/srv/c", "web", "p7b"}, {{"bundle", "web.p7b"}}, ""},
      {{"/srv/c", "key store", "jks"}, {{"bundle", "key store.jks"}}, ""},
      {{"/srv/c/", "web", "pem"}, {}, "output directory must be a clean absolute path"},
      {{"srv/c", "web", "pem"}, {}, "output directory must be a clean absolute path"},
      {{"/srv/../c", "web", "pem"}, {}, "output directory must be a clean absolute path"},
      {{"/srv//c", "web", "pem"}, {}, "output directory must be a clean absolute path"},
      {{"", "web", "pem"}, {}, "output directory must be a clean absolute path"},
      {{"/srv/c\x01", "web", "pem"}, {}, "output directory must be a clean absolute path"},
      {{"/" + std::string(4096, 'a'), "web", "pem"}, {},
       "output directory must be a clean absolute path"},
      {{"/srv/c", "web", "pfx", true}, {}, "only pem and crtkey outputs have an unencrypted key"},
      {{"/srv/c", "web", "PEM"}, {},
       "scripts can receive pem, crtkey, der, pfx, p12, p7b or jks outputs"},
      {{"/srv/c", "web.pem", "pem"}, {},
       "file name \"web.pem\" is not allowed: use letters, digits, '.', '-' and '_', starting with "
       "a letter or digit (no spaces, no Windows device name such as CON, and no extension such "
       "as .pem: the agent adds it)"},
      // The name is checked before the format.
      {{"/srv/c", "a b", "zip"}, {}, "file name \"a b\" is not allowed: use letters, digits, '.', "
       "'-' and '_', starting with a letter or digit (no spaces, no Windows device name such as "
       "CON, and no extension such as .pem: the agent adds it)"},
      {{"/srv/c", "store.JKS", "jks"}, {},
       "keystore name \"store.JKS\" is not allowed: use letters, digits, spaces, '.', '_' and '-', "
       "starting and ending with a letter or digit, without the .jks extension"},
      {{"/srv/c", "store ", "jks"}, {},
       "keystore name \"store \" is not allowed: use letters, digits, spaces, '.', '_' and '-', "
       "starting and ending with a letter or digit, without the .jks extension"},
      {{"/srv/c", "store.jks", "jks"}, {},
       "keystore name \"store.jks\" is not allowed: use letters, digits, spaces, '.', '_' and '-', "
       "starting and ending with a letter or digit, without the .jks extension"},
  };
  for (const Case& c : cases) {
    auto files = OutputFiles(c.output);
    // The directory is cut to 20 bytes because one case has a path of 4097 bytes, which would
    // swamp a failure message.
    const std::string what = c.output.directory.substr(0, 20) + " " + c.output.name + " " + c.output.format;
    if (*c.error == '\0') {
      // Stops before the map is read, since a failed result holds none.
      ASSERT_TRUE(files) << what << ": " << files.error().message();
      EXPECT_EQ(*files, c.want) << what;
    } else {
      ASSERT_FALSE(files) << what;
      EXPECT_EQ(files.error().message(), c.error) << what;
    }
  }
}

// Compares whole strings, so the order of keys and the absence of empty ones are tested along with
// the values. Other JSON with the same meaning would still fail.
TEST(HookRequestTest, JSONKeysAndOmission) {
  Request r = ValidRequest();
  // Members at zero or empty leave no key behind, so just the two required ones are written.
  EXPECT_EQ(base::json::Marshal(r), R"({"version":1,"script":"reload.sh"})");

  r.timeout_seconds = 30;
  r.certificate_id = "web";
  r.workflow_id = "wf";
  r.domains = {"a.example"};
  r.thumbprint = "AB";
  r.previous_thumbprint = "CD";
  r.serial = "01";
  r.subject = "CN=a";
  r.issuer = "CN=ca";
  // 1700000000 seconds after the Unix epoch is 2023-11-14T22:13:20Z. The second time is 86400
  // seconds later, the same hour on the next day.
  r.not_before = base::Time::Unix(1'700'000'000);
  r.not_after = base::Time::Unix(1'700'086'400);
  r.output = Output{.directory = "/srv", .name = "web", .format = "pem"};
  EXPECT_EQ(base::json::Marshal(r),
            R"({"version":1,"script":"reload.sh","timeout_seconds":30,"certificate_id":"web",)"
            R"("workflow_id":"wf","domains":["a.example"],"thumbprint":"AB",)"
            R"("previous_thumbprint":"CD","serial":"01","subject":"CN=a","issuer":"CN=ca",)"
            R"("not_before":"2023-11-14T22:13:20Z","not_after":"2023-11-15T22:13:20Z",)"
            R"("output":{"directory":"/srv","name":"web","format":"pem"}})");
  // The full text above has no key for the flag while it is false. Once true it comes last in the
  // output object, which the closing brace in the searched text confirms.
  r.output->unencrypted_key = true;
  EXPECT_NE(base::json::Marshal(r).find(R"("format":"pem","unencrypted_key":true})"),
            std::string::npos);
}

TEST(HookResponseTest, Decode) {
  // The unknown "extra" object must not disturb the known keys, and the line feed stays on the
  // text as it does on a line read from the runner.
  auto full = DecodeResponse(
      R"({"exit_code":3,"output":"tail","output_truncated":true,"error":"e","duration_ms":1500,"extra":{"x":1}})"
      "\n");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->exit_code, 3);
  EXPECT_EQ(full->output, "tail");
  EXPECT_TRUE(full->output_truncated);
  EXPECT_EQ(full->error, "e");
  EXPECT_EQ(full->duration_ms, 1500);

  // In order: no text, an array instead of an object, a number given as a string, a fraction for
  // an integer, and an object cut short. They share one message, so the input is printed to tell
  // them apart.
  for (const char* bad : {"", "[1]", "{\"exit_code\":\"0\"}", "{\"exit_code\":1.5}", "{"}) {
    auto r = DecodeResponse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "the hook runner returned an invalid result") << bad;
  }
}

// Holds where the platform layer's name is not "linux"; on a build with that name ErrUnsupported
// answers nothing and the first assertion fails.
TEST(HookProtocolTest, UnsupportedOnThisPlatform) {
  auto unsupported = ErrUnsupported();
  ASSERT_TRUE(unsupported.has_value());
  // Callers can recognise the error by its identity, so that is checked separately from the
  // wording.
  EXPECT_TRUE(unsupported->Is(kErrUnsupported));
  EXPECT_EQ(unsupported->message(), "post-renewal scripts run only on Linux");
}

}  // namespace
}  // namespace corvane::hooks
