// The file steps on paths that run through a folder another account owns: a site folder of an
// ordinary account ("nobody" here) into which a workflow copies the administrator's key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/guarded_path.h"
#include "platform/local_files.h"
#include "platform/test_support.h"
#include "workflow/file_actions.h"

namespace corvane::workflow {
namespace {

namespace gt = platform::testing;

// Builds a temporary tree split between the account running the tests and the account nobody,
// which owns "site". Steps go through Execute for the run and Preflight for the dry run; Content,
// Present, Names and Tree then show what is on disk. The helpers change owners, so the tests need
// an account that is allowed to do that; a failed assertion in SetUp makes googletest skip the
// test body.
class GuardedFileStepsTest : public ::testing::Test {
 protected:
  // The modes decide what nobody could do itself: nothing inside "private" (0700), reading but not
  // writing in "cron" (0755), and both in its own "site". The tests turn on these differences, so
  // changing a mode or an owner here changes which steps must be refused.
  void SetUp() override {
    Make("admin", 0755);
    Write("admin/key.pem", "administrator key", 0640);
    Make("private", 0700);
    Write("private/key.pem", "root-only key", 0600);
    Write("private/secret.pem", "root secret", 0600);
    Make("private/sub", 0700);
    Make("cron", 0755);
    // The group is given as well as the owner because the test of the set-group-id bit needs new
    // files here to be offered a group that nobody belongs to.
    Make("site", 0755, gt::kNobodySID, gt::kNogroupSID);
    Write("site/own.pem", "the account's own", 0644, gt::kNobodySID);
    // Links the account made in its own folder.
    Link(t_.Join("private"), "site/live");
    Link(t_.Join("cron"), "site/backups");
    // A second link to "private", used as the way to a source, while "live" mostly serves as the
    // way to a destination or a target.
    Link(t_.Join("private"), "site/src");
  }

  // Without an owner the folder stays with the account running the tests, and `group` is then
  // ignored. The mode is set last, so it stands whatever creation or the change of owner did to
  // the bits.
  void Make(const std::string& rel, unsigned mode, std::string_view owner = "",
            std::string_view group = "") {
    // An ASSERT leaves only this helper, not its caller, so a caller goes on to its next line
    // after a failure here.
    ASSERT_TRUE(gt::MakeDirectory(t_.Join(rel)).has_value()) << rel;
    if (!owner.empty()) {
      ASSERT_TRUE(gt::ChangeOwner(t_.Join(rel), owner, group).has_value());
    }
    ASSERT_TRUE(gt::ChangeMode(t_.Join(rel), mode).has_value()) << rel;
  }
  // Like Make, this sets the mode after the owner. An empty owner gives a file of the running
  // account, which is how tests put a root-owned file into the folder that nobody controls.
  void Write(const std::string& rel, std::string_view content, unsigned mode,
             std::string_view owner = "") {
    ASSERT_TRUE(gt::WriteFile(t_.Join(rel), content).has_value()) << rel;
    if (!owner.empty()) {
      ASSERT_TRUE(gt::ChangeOwner(t_.Join(rel), owner).has_value());
    }
    ASSERT_TRUE(gt::ChangeMode(t_.Join(rel), mode).has_value()) << rel;
  }
  // `target` is stored in the link as given, so callers pass a full path, whereas `rel` is taken
  // under the fixture's folder.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_TRUE(gt::MakeSymlink(target, t_.Join(rel)).has_value()) << rel;
    ASSERT_TRUE(gt::ChangeOwner(t_.Join(rel), gt::kNobodySID).has_value()) << rel;
  }

  // Failures come back as text in angle brackets, so a comparison with the expected content fails
  // and prints the reason. At most 1 MiB is read, far more than any file written here.
  std::string Content(const std::string& rel) {
    auto opened = platform::OpenSourceNoFollow(t_.Join(rel));
    if (!opened) return "<" + opened.error().message() + ">";
    auto data = opened->file.ReadUpTo(1 << 20);
    return data ? *data : "<read failed>";
  }
  // A failed lookup counts as absent whatever its cause, and a folder counts as present just as a
  // file does.
  bool Present(const std::string& rel) { return platform::LookupPath(t_.Join(rel)).has_value(); }
  // The names in a folder of the agent's own.
  std::vector<std::string> Names(const std::string& rel) {
    auto folder = platform::OpenGuardedFolder(t_.Join(rel));
    if (!folder) return {"<" + folder.error().message() + ">"};
    auto names = folder->List(100);
    if (!names) return {"<" + names.error().message() + ">"};
    // The listing's order is not relied on: the expected lists in the tests are written in sorted
    // order. As in Content, an error becomes a bracketed entry that matches no expected list.
    std::sort(names->begin(), names->end());
    return *names;
  }

  // Every entry under the fixture, with each file's size, not following links.
  std::vector<std::string> Tree() {
    // Used as a snapshot to compare before and after a step. It holds paths and sizes only, so a
    // change of the same length, of a mode or of an owner does not show; tests that care about
    // content read it as well. For example, the administrator's key gives "admin/key.pem 17".
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(t_.path())) {
      std::string line = std::filesystem::relative(entry.path(), t_.path()).string();
      // is_regular_file follows a link to its target, so the second check is what keeps the
      // target's size off a link's line.
      if (entry.is_regular_file() && !entry.is_symlink()) {
        line += " " + std::to_string(entry.file_size());
      }
      out.push_back(std::move(line));
    }
    // Directory iteration has no fixed order, so two snapshots of an unchanged tree could differ
    // without the sort.
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Result<Map> Execute(const Action& action, const Map& inputs) {
    return action.Execute(base::Context::Background(), ActionContext{}, inputs);
  }
  // The dry run takes the same arguments as Execute, so one table row can drive both and their
  // errors can be compared.
  base::Result<Map> Preflight(const Action& action, const Map& inputs) {
    return action.Preflight(base::Context::Background(), ActionContext{}, inputs);
  }
  Value Path(const std::string& rel) { return Value::Text(t_.Join(rel)); }
  // The refusal names the account and where it took control.
  std::string Refused(const std::string& where) {
    // Starts with a colon because the act and its path stand before it. A whole error reads "mkdir
    // <root>/site/new: refused: account nobody controls <root>/site, and could not do this
    // itself", where <root> is the temporary folder.
    return ": refused: account nobody controls " + t_.Join(where) +
           ", and could not do this itself";
  }

  // googletest builds a new fixture object for each test, so files that one test moves or replaces
  // are whole again in the next.
  gt::TempDir t_;
  // The kinds of the file steps; each serves any number of runs.
  const std::shared_ptr<const Action> copy_ = fileTransferAction("copy");
  const std::shared_ptr<const Action> move_ = fileTransferAction("move");
  // Runs on the system clock, so an automatic backup name cannot be known beforehand; rows that
  // check a backup's path give "filename" themselves.
  const std::shared_ptr<const Action> backup_ = fileBackupAction();
  const std::shared_ptr<const Action> remove_ = fileDeleteAction();
  const std::shared_ptr<const Action> create_ = directoryAction("create");
};

// Two kinds of failure are expected. A source or delete target reached through the account's link
// is reported as if no regular file were there, while a write through the link, or one the account
// could not do itself, is refused with the account and its folder named. The disk is checked once,
// after all rows have run.
TEST_F(GuardedFileStepsTest, StepsThroughTheAccountsLinksFailAndChangeNothing) {
  struct Case {
    const char* name;
    // A reference is enough, since the fixture's shared pointers keep the kinds alive for the
    // whole test.
    const Action& action;
    Map inputs;
    std::string error;  // a text the error holds
  } cases[] = {
      {"copy into a linked folder",
       *copy_,
       {{"source", Path("admin/key.pem")},
        {"destination", Path("site/live/key.pem")},
        {"overwrite", Value::Bool(true)}},
       Refused("site")},
      {"backup into a linked folder",
       *backup_,
       {{"source", Path("admin/key.pem")}, {"directory", Path("site/backups")}},
       Refused("site")},
      {"move out of a linked folder",
       *move_,
       {{"source", Path("site/src/secret.pem")}, {"destination", Path("site/out.pem")}},
       "source is unavailable or not a regular file"},
      {"copy out of a linked folder",
       *copy_,
       {{"source", Path("site/src/secret.pem")}, {"destination", Path("site/out.pem")}},
       "source is unavailable or not a regular file"},
      {"delete in a linked folder",
       *remove_,
       {{"path", Path("site/live/key.pem")}},
       "delete target is not a regular file"},
      {"create a folder in a linked folder",
       *create_,
       {{"path", Path("site/live/made")}},
       Refused("site")},
      // A folder of the agent's own in the account's folder is one the account could not write.
      {"copy into a new folder in the account's folder",
       *copy_,
       {{"source", Path("admin/key.pem")}, {"destination", Path("site/new/key.pem")}},
       Refused("site")},
      {"create folders in the account's folder",
       *create_,
       {{"path", Path("site/a/b")}},
       Refused("site")},
      // The account's own folder, but a file it may not read.
      {"copy a root-only file out of the account's folder",
       *copy_,
       {{"source", Path("site/root.pem")}, {"destination", Path("cron/copy.pem")}},
       Refused("site")},
  };
  // Owned by the running account with mode 0600: nobody controls the folder around it but could
  // not read it, which the last row depends on. It can be written after the table because the rows
  // hold only paths.
  Write("site/root.pem", "root file in the account's folder", 0600);
  for (const Case& c : cases) {
    auto out = Execute(c.action, c.inputs);
    // Must stop the test here, since the next line reads an error that a successful result does
    // not have.
    ASSERT_FALSE(out.has_value()) << c.name;
    // Only a part of the message is compared, because the act and path before the refusal differ
    // from row to row.
    EXPECT_NE(out.error().message().find(c.error), std::string::npos)
        << c.name << ": " << out.error().message();
  }
  // The first row copies with overwrite to site/live/key.pem, which is this file by way of the
  // link. Had the link been followed, the text would now be "administrator key", or the file would
  // be gone after the delete row.
  EXPECT_EQ(Content("private/key.pem"), "root-only key");
  EXPECT_EQ(Content("private/secret.pem"), "root secret");
  // A folder "made" or a temporary file left by a refused copy would show up as an extra name.
  EXPECT_EQ(Names("private"), (std::vector<std::string>{"key.pem", "secret.pem", "sub"}));
  // Stays empty only if neither the backup through site/backups nor the copy of site/root.pem put
  // anything here.
  EXPECT_EQ(Names("cron"), std::vector<std::string>{});
  EXPECT_FALSE(Present("site/out.pem"));
  // The folder itself must be missing, not just the file in it: the refusal has to come before the
  // copy makes its destination's folders.
  EXPECT_FALSE(Present("site/new"));
  EXPECT_FALSE(Present("site/a"));
}

// The dry run takes the run's own checks for each step's act, making nothing, and says what the
// run would say: the act and the path the step names (never the copy's passing file), the account
// and the folder it controls.
TEST_F(GuardedFileStepsTest, TheDryRunRefusesWhatTheRunRefusesInItsWords) {
  // The agent's folder in the account's: the account may rename it, not write in it.
  Make("site/rootsub", 0755);
  // Mode 0644 lets nobody read this file, so a move gets past the check on reading and is refused
  // for the removal alone.
  Write("site/rootsub/file.pem", "root file in its folder", 0644);
  // With mode 0600 the reading itself is what nobody could not do, so the expected act is "open".
  Write("site/root.pem", "root file in the account's folder", 0600);
  // Builds the whole message. The folder named is "site" even for paths under site/rootsub,
  // because nobody's control begins there: it can rename rootsub although it cannot write in it.
  auto refusal = [&](const char* op, const std::string& rel) {
    return std::string(op) + " " + t_.Join(rel) + Refused("site");
  };
  // `error` is the full text here, not a part of it. A copy that needs a folder names that folder
  // (site/new), while the step that creates folders names the path it was given (site/a/b).
  struct Case {
    const char* name;
    const Action& action;
    Map inputs;
    std::string error;
  } cases[] = {
      {"copy into the agent's folder inside the account's",
       *copy_,
       {{"source", Path("admin/key.pem")}, {"destination", Path("site/rootsub/x")}},
       refusal("create", "site/rootsub/x")},
      {"copy into a folder it would make in the account's folder",
       *copy_,
       {{"source", Path("admin/key.pem")}, {"destination", Path("site/new/key.pem")}},
       refusal("mkdir", "site/new")},
      {"copy a file the account could not read",
       *copy_,
       {{"source", Path("site/root.pem")}, {"destination", Path("cron/copy.pem")}},
       refusal("open", "site/root.pem")},
      {"move a file the account could not remove",
       *move_,
       {{"source", Path("site/rootsub/file.pem")}, {"destination", Path("cron/moved.pem")}},
       refusal("remove", "site/rootsub/file.pem")},
      {"delete a file the account could not remove",
       *remove_,
       {{"path", Path("site/rootsub/file.pem")}},
       refusal("remove", "site/rootsub/file.pem")},
      {"back up into the agent's folder inside the account's",
       *backup_,
       {{"source", Path("admin/key.pem")},
        {"directory", Path("site/rootsub")},
        {"filename", Value::Text("key.bak")}},
       refusal("create", "site/rootsub/key.bak")},
      {"back up by moving a file the account could not remove",
       *backup_,
       {{"source", Path("site/rootsub/file.pem")},
        {"directory", Path("cron")},
        {"filename", Value::Text("file.bak")},
        {"mode", Value::Text("move")}},
       refusal("remove", "site/rootsub/file.pem")},
      {"create folders in the account's folder",
       *create_,
       {{"path", Path("site/a/b")}},
       refusal("mkdir", "site/a/b")},
  };
  // Taken after the extra files are written, so a difference can only come from a step. One
  // snapshot serves all rows because no row may change the tree.
  const std::vector<std::string> before = Tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string who = "account nobody controls " + t_.Join("site");
    // The dry run goes first and must leave the tree alone, so the run that follows meets the same
    // state and has to give the same answer.
    auto dry = Preflight(c.action, c.inputs);
    EXPECT_FALSE(dry.has_value()) << "the dry run found the step ready";
    // The check above does not stop the test, so the error is read only if there is one, and the
    // run is still tried when the dry run wrongly succeeds.
    if (!dry) {
      EXPECT_EQ(dry.error().message(), c.error);
      EXPECT_TRUE(dry.error().Is(platform::kErrUnsafePath));
      // DescribeUnsafePath yields just the account and the folder it controls, without the act and
      // path that the message starts with.
      EXPECT_EQ(platform::DescribeUnsafePath(dry.error()), who);
    }
    EXPECT_EQ(Tree(), before);

    auto run = Execute(c.action, c.inputs);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), c.error);
    EXPECT_TRUE(run.error().Is(platform::kErrUnsafePath));
    EXPECT_EQ(platform::DescribeUnsafePath(run.error()), who);
    EXPECT_EQ(Tree(), before);
  }
}

// A move whose source the account could not remove would copy, then fail to remove: it would
// leave two files, and over an older destination it would already have replaced that file. The
// run asks first, so it replaces, makes and leaves nothing.
TEST_F(GuardedFileStepsTest, AMoveThatCouldNotRemoveItsSourceChangesNothing) {
  Make("site/rootsub", 0755);
  Write("site/rootsub/file.pem", "root file in its folder", 0644);
  // This text has 33 characters and the source's has 23, so a replaced destination would show in
  // the tree's sizes as well as in the content.
  Write("cron/old.pem", "the older file at the destination", 0644);
  // One text serves every row: the source is the same in each, and the failure is about removing
  // it, whatever the destination.
  const std::string refusal = "remove " + t_.Join("site/rootsub/file.pem") + Refused("site");
  struct Case {
    const char* name;
    const Action& action;
    Map inputs;
  } cases[] = {
      {"move over an older file",
       *move_,
       {{"source", Path("site/rootsub/file.pem")},
        {"destination", Path("cron/old.pem")},
        {"overwrite", Value::Bool(true)}}},
      {"move into folders the run would make",
       *move_,
       {{"source", Path("site/rootsub/file.pem")}, {"destination", Path("cron/new/moved.pem")}}},
      {"back up by moving into folders the run would make",
       *backup_,
       {{"source", Path("site/rootsub/file.pem")},
        {"directory", Path("cron/backups/new")},
        {"mode", Value::Text("move")}}},
  };
  const std::vector<std::string> before = Tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the run goes before the dry run. It must change nothing, so the dry run below still
    // finds the source and the older file in place.
    auto run = Execute(c.action, c.inputs);
    ASSERT_FALSE(run.has_value()) << "the step succeeded";
    EXPECT_EQ(run.error().message(), refusal);
    EXPECT_TRUE(run.error().Is(platform::kErrUnsafePath));
    EXPECT_EQ(Content("cron/old.pem"), "the older file at the destination");
    EXPECT_EQ(Content("site/rootsub/file.pem"), "root file in its folder");
    // The second and third rows need folders that do not exist yet; a "new" or "backups" here
    // would mean that they were made before the removal was checked.
    EXPECT_EQ(Names("cron"), std::vector<std::string>{"old.pem"});
    EXPECT_EQ(Tree(), before);

    auto dry = Preflight(c.action, c.inputs);
    ASSERT_FALSE(dry.has_value()) << "the dry run found the step ready";
    EXPECT_EQ(dry.error().message(), refusal);
  }
}

// Steps that pass no account's folder, or do there only what the account could do itself, are
// ready in the dry run, which changes nothing.
TEST_F(GuardedFileStepsTest, WhatTheAccountCouldDoItselfIsReadyInTheDryRun) {
  // Owned by nobody, unlike site/rootsub in the tests above, so a backup into it is something the
  // account could do itself.
  Make("site/saved", 0755, gt::kNobodySID, gt::kNogroupSID);
  // Several rows move, delete or overwrite site/own.pem. They can share it because a dry run
  // leaves it where it is, so no row depends on the one before.
  struct Case {
    const char* name;
    const Action& action;
    Map inputs;
  } cases[] = {
      {"copy into the account's folder",
       *copy_,
       {{"source", Path("admin/key.pem")}, {"destination", Path("site/key.pem")}}},
      {"copy over the account's file",
       *copy_,
       {{"source", Path("admin/key.pem")},
        {"destination", Path("site/own.pem")},
        {"overwrite", Value::Bool(true)}}},
      {"copy into folders the run makes in the agent's folder",
       *copy_,
       {{"source", Path("admin/key.pem")}, {"destination", Path("cron/new/deeper/key.pem")}}},
      {"move the account's file out of its folder",
       *move_,
       {{"source", Path("site/own.pem")}, {"destination", Path("private/own.pem")}}},
      {"delete the account's file", *remove_, {{"path", Path("site/own.pem")}}},
      {"delete a missing file that may be missing",
       *remove_,
       {{"path", Path("site/gone.pem")}, {"missing_ok", Value::Bool(true)}}},
      {"back up into the account's folder",
       *backup_,
       {{"source", Path("site/own.pem")},
        {"directory", Path("site/saved")},
        {"filename", Value::Text("own.bak")},
        {"mode", Value::Text("move")}}},
      {"back up into folders the run makes",
       *backup_,
       {{"source", Path("admin/key.pem")}, {"directory", Path("cron/backups/new")}}},
      {"create the last folder in the account's folder", *create_, {{"path", Path("site/made")}}},
      {"create folders in the agent's folder", *create_, {{"path", Path("cron/x/y")}}},
  };
  const std::vector<std::string> before = Tree();
  for (const Case& c : cases) {
    auto dry = Preflight(c.action, c.inputs);
    EXPECT_TRUE(dry.has_value()) << c.name << ": " << dry.error().message();
  }
  // Compared once after the loop: anything a row had made or removed would still show here.
  EXPECT_EQ(Tree(), before);
}

// A path that runs through the account's link is answered with a successful "exists: false", not
// with an error. The same entries, private/key.pem and private/sub, give true when they are named
// directly, so the false comes from the way taken and not from the target.
TEST_F(GuardedFileStepsTest, ExistenceChecksThroughTheAccountsLinksAnswerMissing) {
  // These two must stay alive while the table is in use, since its rows hold references to the
  // kinds.
  auto file_exists = fileExistsAction();
  auto dir_exists = directoryAction("exists");
  struct Case {
    const Action& action;
    const char* path;
    bool exists;
  } cases[] = {
      {*file_exists, "site/live/key.pem", false}, {*dir_exists, "site/live/sub", false},
      {*file_exists, "site/own.pem", true},       {*file_exists, "private/key.pem", true},
      {*dir_exists, "private/sub", true},
  };
  for (const Case& c : cases) {
    auto out = Execute(c.action, {{"path", Path(c.path)}});
    ASSERT_TRUE(out.has_value()) << c.path << ": " << out.error().message();
    EXPECT_EQ(out->at("exists"), Value::Bool(c.exists)) << c.path;
  }
}

// The real runs that match the dry runs above: writing into the account's own folder and reading
// its own file are allowed, because nobody could do both without help.
TEST_F(GuardedFileStepsTest, WhatTheAccountCouldDoItselfStillWorks) {
  auto copy = fileTransferAction("copy");
  auto backup = fileBackupAction();
  const Map into_site = {{"source", Path("admin/key.pem")}, {"destination", Path("site/key.pem")}};
  ASSERT_TRUE(Execute(*copy, into_site).has_value());
  EXPECT_EQ(Content("site/key.pem"), "administrator key");
  // Only the source lies in the account's folder, and nobody can read that file. The destination
  // is reached without passing its folder, so it does not matter that nobody could not write in
  // "private".
  auto into_root = Execute(
      *copy, {{"source", Path("site/own.pem")}, {"destination", Path("private/from-site.pem")}});
  ASSERT_TRUE(into_root.has_value()) << into_root.error().message();
  EXPECT_EQ(Content("private/from-site.pem"), "the account's own");
  Make("site/saved", 0755, gt::kNobodySID, gt::kNogroupSID);
  auto saved = Execute(*backup, {{"source", Path("site/own.pem")},
                                 {"directory", Path("site/saved")},
                                 {"filename", Value::Text("own.bak")}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(Content("site/saved/own.bak"), "the account's own");
  // The second pass finds the folder already there and must succeed too. A single new folder in
  // "site" is allowed, whereas site/a/b was refused, since "b" would have to be made inside a
  // folder that is not the account's.
  for (int run = 0; run < 2; ++run) {
    auto made = Execute(*directoryAction("create"), {{"path", Path("site/made")}});
    ASSERT_TRUE(made.has_value()) << run << ": " << made.error().message();
  }
}

// A folder every account may write, with the sticky bit, in the account's folder: the account
// could put a file of its own there and replace its own files, not root's.
TEST_F(GuardedFileStepsTest, ACopyIntoAStickyFolderOfTheAccountReplacesOnlyWhatItCould) {
  // No owner is given, so the folder belongs to the running account. The leading 1 is the sticky
  // bit: everyone may add files, but an ordinary account can rename or remove only its own.
  Make("site/drop", 01777);
  Write("site/drop/root.pem", "root's file", 0644);
  Write("site/drop/account.pem", "the account's file", 0644, gt::kNobodySID);
  auto copy = fileTransferAction("copy");
  // One name that does not exist yet and one that nobody owns: the two cases the sticky bit leaves
  // open to the account.
  for (const char* name : {"new.pem", "account.pem"}) {
    auto out = Execute(*copy, {{"source", Path("admin/key.pem")},
                               {"destination", Path(std::string("site/drop/") + name)},
                               {"overwrite", Value::Bool(true)}});
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().message();
    EXPECT_EQ(Content(std::string("site/drop/") + name), "administrator key") << name;
  }
  // The same copy onto a file of the running account is refused, because the sticky bit would keep
  // nobody from replacing it.
  auto refused = Execute(*copy, {{"source", Path("admin/key.pem")},
                                 {"destination", Path("site/drop/root.pem")},
                                 {"overwrite", Value::Bool(true)}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(Refused("site")), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(Content("site/drop/root.pem"), "root's file");
  EXPECT_EQ(Names("site/drop"), (std::vector<std::string>{"account.pem", "new.pem", "root.pem"}));
}

TEST_F(GuardedFileStepsTest, ACopyTakesNothingFromTheFolderItLandsIn) {
  // The account gives its folder a default ACL that would let it read new files, and its group
  // through the set-group-id bit.
  ASSERT_TRUE(gt::AddInheritedReadEntry(t_.Join("site"), gt::kNobodySID).has_value());
  // The 2 in front sets the set-group-id bit, which gives new files the folder's group. With the
  // source's 0640, that group could then read the copied key.
  ASSERT_TRUE(gt::ChangeMode(t_.Join("site"), 02755).has_value());
  auto copy = fileTransferAction("copy");
  ASSERT_TRUE(
      Execute(*copy, {{"source", Path("admin/key.pem")}, {"destination", Path("site/key.pem")}})
          .has_value());
  EXPECT_EQ(Content("site/key.pem"), "administrator key");
  auto opened = platform::OpenSourceNoFollow(t_.Join("site/key.pem"));
  ASSERT_TRUE(opened.has_value());
  // Exactly the source's bits, neither widened by the folder nor narrowed by a creation mask.
  EXPECT_EQ(opened->permissions, 0640u);
  EXPECT_EQ(opened->file.Stat()->owner, "S-1-5-18");

  const std::string key = t_.Join("site/key.pem");
  // An access list entry need not show in the permission bits, so the account itself tries to open
  // the copy. The callback answers 1 if that works and 0 if it does not, and a failure to switch
  // accounts is caught separately below.
  auto code = gt::RunAs(gt::kNobodySID, gt::kNogroupSID,
                        [&] { return platform::OpenSourceNoFollow(key).has_value() ? 1 : 0; });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0) << "the account could read the copied key";
}

// Shows that the copy works in the folder it has already opened, not in whatever bears that name
// later. The hook swaps the folder just before the temporary file is created.
TEST_F(GuardedFileStepsTest, AFolderSwappedForALinkDuringTheCopyIsNotFollowed) {
  Make("site/dest", 0755, gt::kNobodySID, gt::kNogroupSID);
  const std::string dest = t_.Join("site/dest");
  bool swapped = false;
  // The copy's own walk reached the folder; before the temporary file is made in it, the
  // account puts a link to the root folder in its place.
  platform::SetGuardedActHookForTesting([&](std::string_view act, std::string_view folder) {
    // The hook is told of other acts and folders too; it reacts only to the first "create" in the
    // destination, so the swap happens once and at the intended moment.
    if (act != "create" || folder != dest || swapped) return;
    swapped = true;
    // Renaming keeps the folder itself, now as "dest.old", and frees its name for the link to
    // "private".
    ASSERT_EQ(std::rename(dest.c_str(), (dest + ".old").c_str()), 0);
    Link(t_.Join("private"), "site/dest");
  });
  auto copy = fileTransferAction("copy");
  auto out = Execute(*copy, {{"source", Path("admin/key.pem")},
                             {"destination", Path("site/dest/key.pem")},
                             {"overwrite", Value::Bool(true)}});
  // Cleared before any assertion can leave the test, since the hook holds references to local
  // variables and would otherwise stay set for later tests.
  platform::SetGuardedActHookForTesting({});
  // Without this the test could pass with no swap having taken place.
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The copy succeeds and lands in the renamed folder, the one its walk had reached.
  EXPECT_EQ(Content("site/dest.old/key.pem"), "administrator key");
  // "private" holds a file of the same name and overwrite is on, so following the link would have
  // replaced this text.
  EXPECT_EQ(Content("private/key.pem"), "root-only key");
  EXPECT_EQ(Names("private"), (std::vector<std::string>{"key.pem", "secret.pem", "sub"}));
}

}  // namespace
}  // namespace corvane::workflow
