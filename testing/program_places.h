// Where a program the service is told to run may sit, set up as an administrator might find a host
// on which an ordinary account (nobody) owns a site folder. For tests of code that starts programs
// named by the configuration: each program is the same small script, which writes "ran" to the
// file named by its first argument and to "here" in its working folder, so a test sees whether it
// ran and where.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/test_support.h"
#include "testing/script_files.h"

namespace corvane::testing {

class ProgramPlaces {
 public:
  ProgramPlaces() {
    namespace pt = platform::testing;
    for (const char* folder : {"bin", "work", "private", "site", "mine"}) {
      EXPECT_TRUE(pt::MakeDirectory(dir_.Join(folder)));
    }
    EXPECT_TRUE(pt::ChangeMode(dir_.Join("private"), 0700));
    // The account's own folders; an administrator put a root-owned script and a root-owned
    // folder into the site folder.
    EXPECT_TRUE(pt::MakeDirectory(dir_.Join("site/kept")));
    for (const char* owned : {"site", "mine"}) {
      EXPECT_TRUE(pt::ChangeOwner(dir_.Join(owned), pt::kNobodySID, pt::kNogroupSID));
    }
    for (const std::string& script : {trusted(), swapped(), dir_.Join("mine/run.sh")}) {
      WriteScript(script, "echo ran > \"$1\"\necho ran > here\n");
    }
    EXPECT_TRUE(pt::ChangeOwner(dir_.Join("mine/run.sh"), pt::kNobodySID, pt::kNogroupSID));
    // Links the account made in its folder: one to its own folder, one to the root-only folder.
    EXPECT_TRUE(pt::MakeSymlink(dir_.Join("mine"), dir_.Join("site/tools")));
    EXPECT_TRUE(pt::MakeSymlink(dir_.Join("private"), dir_.Join("site/private")));
    for (const char* link : {"site/tools", "site/private"}) {
      EXPECT_TRUE(pt::ChangeOwner(dir_.Join(link), pt::kNobodySID, pt::kNogroupSID));
    }
  }

  // A root-owned 0755 script in root-owned folders nobody else may write.
  std::string trusted() const { return dir_.Join("bin/run.sh"); }
  // A root-owned 0755 script in the account's folder, which the account may rename or replace.
  std::string swapped() const { return dir_.Join("site/run.sh"); }
  // A path through the account's link "site/tools", which leads to the account's own script.
  std::string linked() const { return dir_.Join("site/tools/run.sh"); }

  // A root-owned folder only root may use (0700), and the account's link to it.
  std::string root_only() const { return dir_.Join("private"); }
  std::string linked_root_only() const { return dir_.Join("site/private"); }
  // A root-owned folder (0755) inside the account's folder: the account may rename it, but not
  // write in it.
  std::string root_folder_in_site() const { return dir_.Join("site/kept"); }
  // The account's own folder.
  std::string site() const { return dir_.Join("site"); }
  // A root-owned working folder (0755).
  std::string work() const { return dir_.Join("work"); }

  // The file a test names as the program's first argument.
  std::string marker() const { return dir_.Join("marker"); }
  // What the program wrote to "here" in `folder` ("" when it wrote nothing there).
  static std::string HereIn(const std::string& folder) { return ReadText(folder + "/here"); }

 private:
  platform::testing::TempDir dir_;
};

}  // namespace corvane::testing
