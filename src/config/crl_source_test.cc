#include "config/crl_source.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {
namespace {

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr std::string_view kLength =
    "Enter a CRL distribution point URL or file path (1-2048 characters).";
constexpr std::string_view kControl = "A CRL source cannot contain control characters.";
constexpr std::string_view kScheme =
    "Enter an http(s):// or ldap(s):// URL, or an absolute file path.";
constexpr std::string_view kCredentials = "A CRL source URL cannot carry credentials.";

TEST(CrlSourceTest, ShapeMessageNamesWindowsForms) {
  EXPECT_EQ(kErrCrlSourceShape,
            R"(Enter an http(s):// or ldap(s):// URL, or an absolute file path )"
            R"((C:\..., \\server\share\..., or /...).)");
}

TEST(CrlSourceTest, Normalize) {
  struct Case {
    std::string input;
    std::string want;       // canonical source, or the error text
    std::string_view kind;  // empty: an error is expected
  };
  const std::vector<Case> cases = {
      {"http://crl.example.org/root.crl", "http://crl.example.org/root.crl", kCrlSourceURL},
      {"  HTTPS://CRL.Example.ORG:8443/Pki/Root.CRL?Fresh=Yes  ",
       "https://crl.example.org:8443/Pki/Root.CRL?Fresh=Yes", kCrlSourceURL},
      {"LDAP://Dir.Example.org/cn=Root%20CA,dc=example?certificateRevocationList",
       "ldap://dir.example.org/cn=Root%20CA,dc=example?certificateRevocationList", kCrlSourceURL},
      {"ldaps://dir.example.org:636/cn=CA", "ldaps://dir.example.org:636/cn=CA", kCrlSourceURL},
      {"ftp://crl.example.org/root.crl", std::string(kScheme), ""},
      {"https:///root.crl", std::string(kScheme), ""},
      {"https://crl example.org/root.crl", std::string(kScheme), ""},
      {"://crl.example.org", std::string(kScheme), ""},
      {"https://user:secret@crl.example.org/root.crl", std::string(kCredentials), ""},
      {"https://user@crl.example.org/root.crl", std::string(kCredentials), ""},
      // Paths: absolute on this host means beginning with "/".
      {"/var/lib/crl/root.crl", "/var/lib/crl/root.crl", kCrlSourceFile},
      {" /var/lib/crl/Root.CRL ", "/var/lib/crl/Root.CRL", kCrlSourceFile},
      {"crl/root.crl", std::string(kErrCrlSourceShape), ""},
      {"C:\\crl\\root.crl", std::string(kErrCrlSourceShape), ""},
      {"C:/crl/root.crl", std::string(kErrCrlSourceShape), ""},
      {"\\\\server\\share\\root.crl", std::string(kErrCrlSourceShape), ""},
      // file URLs become local paths; another machine's file has no path on this host.
      {"file:///var/lib/crl/root.crl", "/var/lib/crl/root.crl", kCrlSourceFile},
      {"FILE://localhost/var/lib/crl/root.crl", "/var/lib/crl/root.crl", kCrlSourceFile},
      {"file://LocalHost/var/lib/crl/root.crl", "/var/lib/crl/root.crl", kCrlSourceFile},
      {"file:///C:/crl/root.crl", "/C:/crl/root.crl", kCrlSourceFile},
      {"file://pki-server/pki/root.crl", std::string(kErrCrlSourceShape), ""},
      {"file://pki-server", std::string(kErrCrlSourceShape), ""},
      {"file://", std::string(kErrCrlSourceShape), ""},
      {"file://localhost", std::string(kErrCrlSourceShape), ""},
      {"file:///var/x://y", std::string(kScheme), ""},
      // Length and control characters come first.
      {"", std::string(kLength), ""},
      {" \t\n ", std::string(kLength), ""},
      {"/" + std::string(2048, 'a'), std::string(kLength), ""},
      {"/" + std::string(2047, 'a'), "/" + std::string(2047, 'a'), kCrlSourceFile},
      {"  /" + std::string(2047, 'a') + "  ", "/" + std::string(2047, 'a'), kCrlSourceFile},
      {"/var/lib/crl/a\tb.crl", std::string(kControl), ""},
      {"http://crl.example.org/\x7f", std::string(kControl), ""},
      {std::string("/var/\0x", 7), std::string(kControl), ""},
      // The bound holds for the escaped form that is stored, not only for the text given.
      {"http://crl.example.org/" + std::string(700, ' ') + "a.crl", std::string(kLength), ""},
      {"http://" + Repeat("\xc3\xa9", 400) + ".example/", std::string(kLength), ""},
      {"http://crl.example.org/" + std::string(600, ' ') + "a.crl",
       "http://crl.example.org/" + Repeat("%20", 600) + "a.crl", kCrlSourceURL},
  };
  for (const Case& c : cases) {
    base::Result<CrlSource> got = NormalizeCrlSource(c.input);
    if (c.kind.empty()) {
      ASSERT_FALSE(got.has_value()) << c.input << " gave " << got->source;
      EXPECT_EQ(got.error().message(), c.want) << c.input;
    } else {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(got->source, c.want) << c.input;
      EXPECT_EQ(got->kind, c.kind) << c.input;
    }
  }
}

TEST(CrlSourceTest, Keys) {
  struct Case {
    std::string source;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"  HTTP://CRL.Example.org/Root.CRL ", "http://crl.example.org/root.crl"},
      {"ldap://dir.example.org/CN=Root", "ldap://dir.example.org/cn=root"},
      {"https://crl.example.org/ÄRGER.crl", "https://crl.example.org/ärger.crl"},
      // File names on this host keep their letter case.
      {" /var/lib/CRL/Root.crl ", "/var/lib/CRL/Root.crl"},
      {"Relative/Name", "relative/name"},
  };
  for (const Case& c : cases) EXPECT_EQ(CrlSourceKey(c.source), c.key) << c.source;
}

CrlMonitor CrlMonitorOf(std::string id, std::string source) {
  CrlMonitor m;
  m.id = std::move(id);
  m.source = std::move(source);
  m.enabled = true;
  return m;
}

TEST(CrlSourceTest, ValidateMonitors) {
  struct Case {
    std::string name;
    std::vector<CrlMonitor> monitors;
    std::string want;  // empty: valid
  };
  std::vector<CrlMonitor> too_many;
  for (int i = 0; i < 1001; ++i) {
    too_many.push_back(CrlMonitorOf("m" + std::to_string(i), "/crl/" + std::to_string(i) + ".crl"));
  }
  std::vector<CrlMonitor> most = too_many;
  most.pop_back();
  CrlMonitor long_notes = CrlMonitorOf("root", "/crl/root.crl");
  long_notes.notes = std::string(4097, 'n');
  CrlMonitor full_notes = long_notes;
  full_notes.notes.pop_back();
  CrlMonitor nul_notes = CrlMonitorOf("root", "/crl/root.crl");
  nul_notes.notes = std::string("a\0b", 3);

  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"1000 monitors", most, ""},
      {"1001 monitors", too_many, "configuration target limit"},
      {"bad id", {CrlMonitorOf("Root", "/crl/root.crl")}, "invalid CRL distribution point monitor"},
      {"duplicate id",
       {CrlMonitorOf("root", "/crl/root.crl"), CrlMonitorOf("root", "/crl/other.crl")},
       "invalid CRL distribution point monitor"},
      {"notes 4096 bytes", {full_notes}, ""},
      {"notes 4097 bytes", {long_notes}, "invalid CRL distribution point monitor"},
      {"notes with NUL", {nul_notes}, "invalid CRL distribution point monitor"},
      {"bad source",
       {CrlMonitorOf("root", "/crl/root.crl"),
        CrlMonitorOf("issuing", "ftp://crl.example.org/a.crl")},
       "CRL distribution point issuing: " + std::string(kScheme)},
      {"id checked before source",
       {CrlMonitorOf("-x", "")},
       "invalid CRL distribution point monitor"},
      {"URLs differing in case",
       {CrlMonitorOf("a", "http://crl.example.org/Root.crl"),
        CrlMonitorOf("b", "HTTP://CRL.example.org/root.crl")},
       "duplicate CRL distribution point source"},
      {"same URL after normalising",
       {CrlMonitorOf("a", "http://crl.example.org/root.crl"),
        CrlMonitorOf("b", " HTTP://CRL.EXAMPLE.ORG/root.crl ")},
       "duplicate CRL distribution point source"},
      {"file URL and path",
       {CrlMonitorOf("a", "/crl/root.crl"), CrlMonitorOf("b", "file:///crl/root.crl")},
       "duplicate CRL distribution point source"},
      {"paths differing in case",
       {CrlMonitorOf("a", "/crl/Root.crl"), CrlMonitorOf("b", "/crl/root.crl")},
       ""},
  };
  for (const Case& c : cases) {
    Config config;
    config.crl_monitors = c.monitors;
    base::Status status = validateCrlMonitors(config);
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    } else if (status) {
      ADD_FAILURE() << c.name << ": passed, want " << c.want;
    } else {
      EXPECT_EQ(status.error().message(), c.want) << c.name;
    }
  }
}

TEST(CrlSourceTest, ValidateMonitorsWritesCanonicalSources) {
  Config config;
  config.crl_monitors = {CrlMonitorOf("a", " HTTPS://CRL.Example.org/Root.crl "),
                         CrlMonitorOf("b", "file://localhost/var/lib/crl/root.crl"),
                         CrlMonitorOf("c", "ldap://bad host/x")};
  ASSERT_FALSE(validateCrlMonitors(config).has_value());
  // Sources are rewritten one monitor after the other, up to the failing one.
  EXPECT_EQ(config.crl_monitors[0].source, "https://crl.example.org/Root.crl");
  EXPECT_EQ(config.crl_monitors[1].source, "/var/lib/crl/root.crl");
  EXPECT_EQ(config.crl_monitors[2].source, "ldap://bad host/x");

  config.crl_monitors.pop_back();
  ASSERT_TRUE(validateCrlMonitors(config).has_value());
  EXPECT_EQ(config.crl_monitors[0].source, "https://crl.example.org/Root.crl");
  EXPECT_EQ(config.crl_monitors[1].source, "/var/lib/crl/root.crl");
}

}  // namespace
}  // namespace corvane::config
