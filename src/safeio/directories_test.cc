/*
 * Checks which paths the directory and output file functions accept and which they refuse. The
 * three table tests hand their rows to RunCases, which builds each path in a fresh temporary
 * directory and compares the whole error message. Outcomes that are not one fixed text, such as a
 * message prefix or an error kind, are checked after the table in the same test. The shared file
 * test is a single sequence instead, where later steps work on the file the earlier ones left.
 */
#include "safeio/directories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/test_support.h"
#include "safeio/store_test_util.h"

namespace corvane::safeio {
namespace {

using platform::testing::ChangeOwner;
using platform::testing::kNobodySID;
using platform::testing::MakeDirectory;
using platform::testing::MakeHardLink;
using platform::testing::MakeSymlink;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::Exists;

struct PathCase {
  std::string label;
  std::function<std::string(const TempDir&)> setup;  // the path to test
  std::string error;                                 // empty: success
};

void RunCases(const std::vector<PathCase>& cases,
              const std::function<base::Status(const std::string&)>& op) {
  for (const PathCase& c : cases) {
    // A new directory for each case lets the rows reuse names such as "link" and "private" without
    // meeting each other's leftovers.
    TempDir tmp;
    const std::string path = c.setup(tmp);
    auto ok = op(path);
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.label << ": " << ok.error().message();
    } else {
      // ASSERT leaves RunCases, so a case that wrongly succeeds ends the table; a failed EXPECT
      // lets the later cases run.
      ASSERT_FALSE(ok.has_value()) << c.label;
      EXPECT_EQ(ok.error().message(), c.error) << c.label;
    }
  }
}

// The link points at a directory that exists, so a refusal comes from the link itself and not from
// a missing target.
std::string LinkedParent(const TempDir& t) {
  (void)MakeDirectory(t.Join("real"));
  (void)MakeSymlink(t.Join("real"), t.Join("link"));
  return t.Join("link");
}

TEST(RejectLinksTest, Table) {
  // The last row passes because the path is cleaned as text first: "link/../real" becomes "real",
  // and no link is left to meet.
  RunCases(
      {
          {"missing tail", [](const TempDir& t) { return t.Join("a/b/c"); }, ""},
          {"existing", [](const TempDir& t) { return t.path(); }, ""},
          {"root", [](const TempDir&) { return std::string("/"); }, ""},
          {"link at the end", LinkedParent, "linked state paths are not permitted"},
          {"link above missing tail", [](const TempDir& t) { return LinkedParent(t) + "/x/y"; },
           "linked state paths are not permitted"},
          {"dangling link",
           [](const TempDir& t) {
             (void)MakeSymlink(t.Join("nowhere"), t.Join("dangling"));
             // The target was never made, so a check that followed the link would see just a
             // missing path, which the first row accepts.
             return t.Join("dangling/x");
           },
           "linked state paths are not permitted"},
          {"cleaned before walking", [](const TempDir& t) { return LinkedParent(t) + "/../real"; },
           ""},
      },
      [](const std::string& path) { return rejectLinks(path); });

  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("file"), ""));
  // A regular file stands where a directory is needed, which is neither a link nor a missing tail.
  auto ok = rejectLinks(tmp.Join("file/below"));
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message().starts_with("state parent: ")) << ok.error().message();
}

TEST(EnsurePrivateDirectoryTest, Table) {
  RunCases(
      {
          {"created", [](const TempDir& t) { return t.Join("private"); }, ""},
          {"existing",
           [](const TempDir& t) {
             (void)EnsurePrivateDirectory(t.Join("private"));
             // The setup already created the directory, so the call under test must accept its own
             // earlier result.
             return t.Join("private");
           },
           ""},
          {"relative", [](const TempDir&) { return std::string("private"); },
           "private directory must be absolute"},
          {"linked", LinkedParent, "linked state paths are not permitted"},
          {"below a link", [](const TempDir& t) { return LinkedParent(t) + "/private"; },
           "linked state paths are not permitted"},
          {"a file",
           [](const TempDir& t) {
             (void)WriteFile(t.Join("file"), "");
             return t.Join("file");
           },
           "invalid state directory"},
          {"untrusted owner",
           [](const TempDir& t) {
             (void)MakeDirectory(t.Join("theirs"));
             (void)ChangeOwner(t.Join("theirs"), kNobodySID);
             return t.Join("theirs");
           },
           "untrusted directory or file owner"},
      },
      [](const std::string& path) { return EnsurePrivateDirectory(path); });
}

TEST(PinExistingDirectoryTest, Table) {
  RunCases(
      {
          {"existing",
           [](const TempDir& t) {
             (void)MakeDirectory(t.Join("out"));
             return t.Join("out");
           },
           ""},
          {"relative", [](const TempDir&) { return std::string("out"); },
           "output directory must be absolute"},
          {"a file",
           [](const TempDir& t) {
             (void)WriteFile(t.Join("file"), "");
             return t.Join("file");
           },
           "output directory must be an existing real directory"},
          {"linked", LinkedParent, "linked state paths are not permitted"},
      },
      [](const std::string& path) -> base::Status {
        // The result carries a pin, so it is folded into a plain status for RunCases; a success
        // whose pin is not valid becomes a failure.
        auto pinned = PinExistingDirectory(path);
        if (!pinned) return base::Fail(pinned.error());
        if (!pinned->valid()) return base::Fail("not pinned");
        return base::Ok();
      });

  TempDir tmp;
  // Unlike EnsurePrivateDirectory, which creates a missing directory, pinning reports it; the
  // error is matched by kind.
  auto missing = PinExistingDirectory(tmp.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::kErrNotExist));
}

TEST(PrepareSharedOutputFileTest, GrantsReadersAndRefusesLinks) {
  TempDir tmp;
  const std::string file = tmp.Join("cert.pem");
  ASSERT_TRUE(WriteFile(file, "CERT"));
  const std::vector<std::string> readers = {"nobody"};
  ASSERT_TRUE(PrepareSharedOutputFile(file, readers));
  auto dir = platform::pinDirectories(tmp.path());
  ASSERT_TRUE(dir.has_value());
  auto list = platform::ReadAccessList(*dir, "cert.pem");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(std::any_of(list->entries.begin(), list->entries.end(), [](const auto& e) {
    return e.principal == kNobodySID && platform::ReaderRights(e.mask);
  }));

  const std::vector<std::string> unknown = {"no-such-account-corvane"};
  EXPECT_EQ(PrepareSharedOutputFile(file, unknown).error().message(),
            "certificate reader account not found");

  // The second name makes the file itself hard-linked, so it is refused even under its first name.
  // This has to follow the successful call above.
  ASSERT_TRUE(MakeHardLink(file, tmp.Join("copy.pem")));
  EXPECT_EQ(PrepareSharedOutputFile(file, readers).error().message(),
            "linked output files are not permitted");
  ASSERT_TRUE(MakeSymlink(file, tmp.Join("link.pem")));
  EXPECT_FALSE(PrepareSharedOutputFile(tmp.Join("link.pem"), readers).has_value());
  EXPECT_TRUE(Exists(file));
}

}  // namespace
}  // namespace corvane::safeio
