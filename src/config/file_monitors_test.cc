/*
 * Checks that old lists of certificate files turn into file monitors without duplicates and with
 * ids that stay the same from one conversion to the next. Each test builds a configuration,
 * converts it and compares the monitors' paths in list order.
 */
#include "config/file_monitors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/test_configs.h"

namespace corvane::config {
namespace {

std::vector<std::string> Paths(const Config& config) {
  std::vector<std::string> paths;
  for (const FileMonitor& monitor : config.file_monitors) paths.push_back(monitor.path);
  return paths;
}

TEST(FileMonitorsTest, PathKeys) {
  EXPECT_EQ(monitorPathKey("/srv//certs/./x/../a.pem"), "/srv/certs/a.pem");
  EXPECT_EQ(monitorPathKey("/srv/certs/a.pem"), monitorPathKey("/srv/certs//a.pem/"));
  // This host's file names keep their letter case, so its keys do too.
  EXPECT_NE(monitorPathKey("/srv/certs/a.pem"), monitorPathKey("/srv/certs/A.pem"));
}

// An existing path keeps its double slash: conversion does not tidy monitors that are already
// there.
TEST(FileMonitorsTest, NoLegacyListChangesNothing) {
  Config config = fixtures::ValidConfig();
  config.file_monitors = {fixtures::FileMonitorAt("f1", "/srv//a.pem")};
  migrateFiles(config);
  EXPECT_EQ(Paths(config), std::vector<std::string>{"/srv//a.pem"});
}

TEST(FileMonitorsTest, LegacyFilesBecomeMonitors) {
  Config config = fixtures::ValidConfig();
  config.file_monitors = {fixtures::FileMonitorAt("kept", "/srv/./kept.pfx")};
  config.files = {"/srv/certs/a.pem", "/srv/certs/A.pem", "/srv/kept.pfx",
                  "/srv/certs/../certs/a.pem", "/srv/certs/b.pem/"};
  // Five entries yield three new monitors. "/srv/kept.pfx" has the key of the existing monitor
  // despite the different spelling, and the fourth entry is the first one again once cleaned.
  migrateFiles(config);
  EXPECT_TRUE(config.files.empty());
  EXPECT_EQ(Paths(config), (std::vector<std::string>{"/srv/./kept.pfx", "/srv/certs/a.pem",
                                                     "/srv/certs/A.pem", "/srv/certs/b.pem"}));
  // Starts at 1 to skip the monitor that was there before the conversion.
  for (size_t i = 1; i < config.file_monitors.size(); i++) {
    const FileMonitor& monitor = config.file_monitors[i];
    EXPECT_TRUE(monitor.enabled);
    EXPECT_TRUE(monitor.notes.empty() && monitor.keytool.empty() && monitor.alias.empty());
    EXPECT_TRUE(monitor.id.starts_with("file-")) << monitor.id;
    // Five characters of "file-" and 32 hex digits for 16 bytes.
    EXPECT_EQ(monitor.id.size(), 5u + 32u) << monitor.id;
  }
  EXPECT_NE(config.file_monitors[1].id, config.file_monitors[2].id);

  // The id depends on the path alone, not on the position in the list.
  Config other = fixtures::ValidConfig();
  // The order is reversed and one path is spelled differently, yet the ids must match.
  other.files = {"/srv/certs/b.pem", "/srv//certs/a.pem"};
  migrateFiles(other);
  EXPECT_EQ(other.file_monitors[0].id, config.file_monitors[3].id);
  EXPECT_EQ(other.file_monitors[1].id, config.file_monitors[1].id);
}

}  // namespace
}  // namespace corvane::config
