/*
 * Runs protectedFileMonitor over a table of Unix and Windows paths, printing the path of a case
 * that fails.
 */
#include "agent/config_apply.h"

#include <gtest/gtest.h>

namespace corvane::agent {
namespace {

TEST(ProtectedFileMonitorTest, KeystoreExtensionsInAnyCase) {
  struct Case {
    const char* path;
    bool protected_store;
  };
  // "site.pfx.bak" counts as ".bak", "/etc/ssl.pfx/site" has its dot only in a folder, and ".p12"
  // matches with nothing before the dot.
  for (const Case& c : {
           Case{"/etc/ssl/site.pfx", true},
           Case{"/etc/ssl/site.P12", true},
           Case{"C:\\certs\\store.JKS", true},
           Case{"/etc/ssl/site.pem", false},
           Case{"/etc/ssl/site.pfx.bak", false},
           Case{"/etc/ssl.pfx/site", false},
           Case{"C:\\certs.jks\\site", false},
           Case{"/etc/ssl/pfx", false},
           Case{"", false},
           Case{".p12", true},
       }) {
    EXPECT_EQ(protectedFileMonitor(c.path), c.protected_store) << c.path;
  }
}

}  // namespace
}  // namespace corvane::agent
