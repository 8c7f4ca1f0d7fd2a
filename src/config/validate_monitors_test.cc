/*
 * Checks which endpoint monitors, certificate file monitors, CRL monitors and store selections
 * Validate accepts, and the exact error text for those it refuses. Helper functions build changes
 * to a Config, and RunCases applies each one to a fresh ValidConfig(), so cases cannot affect each
 * other. Tests that look at a field after validation keep their own Config and call ErrorOf on it,
 * because Validate may rewrite fields in place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/identifiers.h"
#include "config/test_configs.h"
#include "config/validate.h"
#include "config/validate_test_util.h"

namespace corvane::config {
namespace {

using fixtures::FileMonitorAt;
using fixtures::MonitorOf;
using fixtures::StoreOf;
using fixtures::ValidConfig;

using fixtures::Case;
using fixtures::ErrorOf;
using fixtures::RunCases;

// The lambda holds its own copy of the monitor, since the argument is often a temporary that is
// gone by the time RunCases calls the change.
std::function<void(Config&)> AddMonitor(Monitor monitor) {
  return [monitor](Config& c) { c.monitors.push_back(monitor); };
}

// The defaults leave keytool and alias empty, as PEM files need; JKS files need both set. The ID
// is fixed at f1, so using this twice on one Config would repeat it.
std::function<void(Config&)> AddFileMonitor(std::string path, std::string keytool = "",
                                            std::string alias = "") {
  // Capturing by value matters: path, keytool and alias are parameters and end with this call,
  // before the change runs.
  return [=](Config& c) {
    FileMonitor monitor = FileMonitorAt("f1", path);
    monitor.keytool = keytool;
    monitor.alias = alias;
    c.file_monitors.push_back(monitor);
  };
}

std::function<void(Config&)> AddStore(std::function<void(Store&)> change) {
  return [change](Config& c) {
    Store store = StoreOf("personal");
    change(store);
    c.stores.push_back(store);
  };
}

// Port 65535 is the highest accepted, and 0 and 65536 are refused. A host must be a full DNS name
// or an IP address, so intranet fails, and so does a wildcard, even though store name filters
// accept one.
TEST(ValidateMonitorsTest, EndpointMonitors) {
  Monitor with_notes = MonitorOf("m1", "example.org");
  with_notes.notes = std::string(4097, 'n');
  RunCases({
      {"id", AddMonitor(MonitorOf("M1", "example.org")), "invalid monitor"},
      {"duplicate id",
       [](Config& c) {
         // The hosts differ, so the repeated ID m1 is what makes the pair invalid.
         c.monitors = {MonitorOf("m1", "example.org"), MonitorOf("m1", "example.net")};
       },
       "invalid monitor"},
      {"port 0", AddMonitor(MonitorOf("m1", "example.org", 0)), "invalid monitor"},
      {"port 65536", AddMonitor(MonitorOf("m1", "example.org", 65536)), "invalid monitor"},
      {"port 65535", AddMonitor(MonitorOf("m1", "example.org", 65535)), ""},
      {"notes of 4097 bytes", AddMonitor(with_notes), "invalid monitor"},
      {"host", AddMonitor(MonitorOf("m1", "intranet")), std::string(kFQDNRequired)},
      {"wildcard host", AddMonitor(MonitorOf("m1", "*.example.org")), std::string(kInvalidDNSName)},
      {"IPv4 host", AddMonitor(MonitorOf("m1", "127.0.0.1")), ""},
      {"IPv6 host", AddMonitor(MonitorOf("m1", "::1")), ""},
  });

  // The host is checked, not rewritten: the probe connects to what the operator typed.
  Config config = ValidConfig();
  // Spaces, capitals and the final dot are tolerated by the check and must still be there
  // afterwards.
  config.monitors.push_back(MonitorOf("m1", " WWW.Example.org. "));
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.monitors[0].host, " WWW.Example.org. ");
}

// The path limit counts every byte: 1 for the slash, 4092 letters and 4 for .pem make 4097, which
// is refused, while 4091 letters make 4096, which passes. The path with a NUL gives its length,
// 11, because a plain literal would end at the NUL and become /srv/a.
TEST(ValidateMonitorsTest, FileMonitors) {
  const std::string invalid = "invalid certificate file monitor";
  const std::string jks = "JKS monitor requires an absolute keytool path and alias";
  RunCases({
      {"id", [](Config& c) { c.file_monitors.push_back(FileMonitorAt("F1", "/srv/a.pem")); },
       invalid},
      {"empty path", AddFileMonitor(""), invalid},
      {"relative path", AddFileMonitor("certs/a.pem"), invalid},
      {"path of 4097 bytes", AddFileMonitor("/" + std::string(4092, 'a') + ".pem"), invalid},
      {"path of 4096 bytes", AddFileMonitor("/" + std::string(4091, 'a') + ".pem"), ""},
      {"NUL in path", AddFileMonitor(std::string("/srv/a\0.pem", 11)), invalid},
      {"NUL in notes",
       [](Config& c) {
         c.file_monitors.push_back(FileMonitorAt("f1", "/srv/a.pem"));
         // The length 3 keeps the NUL and the b; without it notes would be just a.
         c.file_monitors.back().notes = std::string("a\0b", 3);
       },
       invalid},
      {"same file twice",
       [](Config& c) {
         // The second path cleans to /srv/certs/a.pem: the double slash collapses, other/..
         // cancels out and the dot is dropped. Duplicates are therefore found on cleaned paths,
         // even when the IDs differ.
         c.file_monitors = {FileMonitorAt("f1", "/srv/certs/a.pem"),
                            FileMonitorAt("f2", "/srv//other/../certs/./a.pem")};
       },
       "duplicate certificate file monitor path"},
      {"files differing in letter case",
       [](Config& c) {
         // Letter case counts when paths are compared, although the extension check ignores it.
         c.file_monitors = {FileMonitorAt("f1", "/srv/certs/a.pem"),
                            FileMonitorAt("f2", "/srv/certs/A.pem")};
       },
       ""},
      {"text file", AddFileMonitor("/srv/certs/a.txt"), "unsupported certificate file extension"},
      {"no extension", AddFileMonitor("/srv/certs.d/bundle"),
       "unsupported certificate file extension"},
      {"upper-case extension", AddFileMonitor("/srv/certs/A.P7C"), ""},
      {"JKS without keytool", AddFileMonitor("/srv/java/store.JKS"), jks},
      {"JKS with relative keytool", AddFileMonitor("/srv/java/store.jks", "bin/keytool", "a"), jks},
      {"JKS without alias", AddFileMonitor("/srv/java/store.jks", "/usr/bin/keytool"), jks},
      {"JKS alias of 256 bytes",
       AddFileMonitor("/srv/java/store.jks", "/usr/bin/keytool", std::string(256, 'a')), jks},
      {"JKS alias with LF", AddFileMonitor("/srv/java/store.jks", "/usr/bin/keytool", "a\nb"), jks},
      {"JKS with another program", AddFileMonitor("/srv/java/store.jks", "/usr/bin/java", "a"),
       "JKS monitor executable must be Java keytool"},
      {"JKS with keytool.exe",
       AddFileMonitor("/srv/java/store.jks", "/opt/jdk/bin/KeyTool.exe", "tomcat"), ""},
      {"PEM with alias", AddFileMonitor("/srv/certs/a.pem", "", "tomcat"),
       "keytool settings are valid only for JKS monitors"},
      {"PEM with keytool", AddFileMonitor("/srv/certs/a.pem", "/usr/bin/keytool"),
       "keytool settings are valid only for JKS monitors"},
  });
}

TEST(ValidateMonitorsTest, FileMonitorPathsAreCleaned) {
  Config config = ValidConfig();
  // The builder returns a function, called here on the local config so that its cleaned fields can
  // be read. In the path, x/.. cancels out; in the keytool, bin/.. does, and the second bin
  // remains.
  AddFileMonitor("/srv//java/./x/../store.jks", "/opt/jdk//bin/../bin/keytool", "tomcat")(config);
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.file_monitors[0].path, "/srv/java/store.jks");
  EXPECT_EQ(config.file_monitors[0].keytool, "/opt/jdk/bin/keytool");
}

TEST(ValidateMonitorsTest, CrlMonitorsUseTheirOwnRules) {
  Config config = ValidConfig();
  config.crl_monitors = {fixtures::CrlMonitorOf("c1", "HTTPS://CRL.Example.org/a.crl")};
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.crl_monitors[0].source, "https://crl.example.org/a.crl");

  // The URL is new but the ID is c1 again, so the ID alone causes the refusal. This also runs
  // Validate a second time on a document it has already normalised.
  config.crl_monitors.push_back(fixtures::CrlMonitorOf("c1", "https://crl.example.org/b.crl"));
  EXPECT_EQ(ErrorOf(config), "invalid CRL distribution point monitor");
}

TEST(ValidateMonitorsTest, StoreSelections) {
  const std::string invalid = "invalid store selection";
  RunCases({
      {"65 stores",
       [](Config& c) {
         // IDs s0 to s64 are distinct, so the count of 65 is what gets refused.
         for (int i = 0; i < 65; i++) c.stores.push_back(StoreOf("s" + std::to_string(i)));
       },
       "store selection limit"},
      {"64 stores",
       [](Config& c) {
         for (int i = 0; i < 64; i++) c.stores.push_back(StoreOf("s" + std::to_string(i)));
       },
       ""},
      {"id", AddStore([](Store& s) { s.id = "My Store"; }), invalid},
      {"duplicate id",
       [](Config& c) {
         // An ID must be unique across locations: the second s is in CurrentUser.
         c.stores = {StoreOf("s"), StoreOf("s", "CurrentUser")};
       },
       invalid},
      {"location letter case", AddStore([](Store& s) { s.location = "localmachine"; }), invalid},
      {"current user", AddStore([](Store& s) { s.location = "CurrentUser"; }), ""},
      {"name starting with a space", AddStore([](Store& s) { s.name = " My"; }), invalid},
      {"name of 129 characters", AddStore([](Store& s) { s.name = std::string(129, 'a'); }),
       invalid},
      {"name with spaces", AddStore([](Store& s) { s.name = "Remote Desktop_2-x"; }), ""},
      {"129 name filters",
       AddStore([](Store& s) { s.names = std::vector<std::string>(129, "www"); }), invalid},
      {"129 name notes", AddStore([](Store& s) {
         // The expected text is the one for the whole selection, not for a single note, so it is
         // the count of 129 that is refused.
         s.notes = std::vector<NameNote>(129, NameNote{"www", ""});
       }),
       invalid},
      {"template of 256 bytes", AddStore([](Store& s) { s.template_name = std::string(256, 't'); }),
       invalid},
      {"template with CR", AddStore([](Store& s) { s.template_name = "Web\rServer"; }), invalid},
      {"blank name filter", AddStore([](Store& s) { s.names = {" \t"}; }),
       "invalid certificate name filter"},
      {"name filter of 256 bytes", AddStore([](Store& s) { s.names = {std::string(256, 'a')}; }),
       "invalid certificate name filter"},
      {"name filter with NUL", AddStore([](Store& s) { s.names = {std::string("a\0", 2)}; }),
       "invalid certificate name filter"},
      {"blank note pattern", AddStore([](Store& s) {
         s.notes = {NameNote{"", "text"}};
       }),
       "invalid certificate name note"},
      {"note of 4097 bytes", AddStore([](Store& s) {
         s.notes = {NameNote{"www", std::string(4097, 'n')}};
       }),
       "invalid certificate name note"},
      {"filters and notes", AddStore([](Store& s) {
         s.names = {"*.example.org"};
         s.notes = {NameNote{"www.example.org", "front end"}};
       }),
       ""},
  });
}

}  // namespace
}  // namespace corvane::config
