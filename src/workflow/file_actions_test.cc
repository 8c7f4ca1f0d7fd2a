/*
 * Checks the file, folder, wait and certificate steps by their outputs, their error texts and what
 * they leave on disk. The file tests share a fixture with a source, an older file, a subfolder and
 * a link in a temporary folder. A test calls a step through Run, hands the returned outputs to
 * Undo for the rollback, and reads the disk back through small helpers that turn failures into
 * comparable values. Backup names and waits are tested against substitute clocks, which makes the
 * names exact and lets the requested waits be inspected.
 */
#include "workflow/file_actions.h"

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/local_files.h"
#include "platform/test_support.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace pt = platform::testing;

// An error is returned in angle brackets, so it cannot pass for the expected content and appears
// in the failure output. Reading stops at 1 MiB.
std::string Read(const std::string& path) {
  auto opened = platform::OpenSourceNoFollow(path);
  if (!opened) return "<" + opened.error().message() + ">";
  auto data = opened->file.ReadUpTo(1 << 20);
  return data ? *data : "<read failed>";
}

bool Exists(const std::string& path) { return platform::LookupPath(path).has_value(); }

// Returns 0 when the file cannot be opened, which no expected mode here equals.
unsigned Mode(const std::string& path) {
  auto opened = platform::OpenSourceNoFollow(path);
  return opened ? opened->permissions : 0;
}

// Names in `dir` that a failed copy could have left behind.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // If the folder cannot be opened, the result is one bracketed entry rather than an empty list,
  // so a check for no leftovers fails instead of passing unseen.
  auto pinned = platform::pinDirectories(dir);
  if (!pinned) return {"<" + pinned.error().message() + ">"};
  auto entries = platform::ListDirectory(*pinned, 100);
  for (const auto& e : *entries) {
    // Must match the prefix that copyAtomic gives its temporary files; with another prefix, every
    // check for leftovers would pass without looking at anything.
    if (e.name.starts_with(".corvane-workflow-")) out.push_back(e.name);
  }
  return out;
}

// Success becomes "ok", so one comparison covers both an unexpected success and a wrong message.
std::string Err(const base::Result<Map>& r) { return r ? "ok" : r.error().message(); }
std::string Err(const base::Status& s) { return s ? "ok" : s.error().message(); }

class FileActionsTest : public ::testing::Test {
 protected:
  // Uses EXPECT because googletest's ASSERT macros return from the function, which a constructor
  // does not allow. The paths are ready here, as members are initialised before the body runs.
  FileActionsTest() {
    EXPECT_TRUE(pt::WriteFile(src, "source data"));
    EXPECT_TRUE(pt::WriteFile(old, "older file"));
    EXPECT_TRUE(pt::MakeDirectory(dir.Join("sub")));
    EXPECT_TRUE(pt::MakeSymlink(src, dir.Join("link")));
  }

  base::Result<Map> Run(const Action& a, const Map& inputs, bool dry = false) {
    base::Context ctx = base::Context::Background();
    return dry ? a.Preflight(ctx, ActionContext{}, inputs) : a.Execute(ctx, ActionContext{}, inputs);
  }
  // The inputs are passed empty on purpose of the signature: the rollbacks tested here get by on
  // the outputs of the run. The cast to a reference throws if the kind has no rollback.
  base::Status Undo(const Action& a, const Map& outputs) {
    return dynamic_cast<const RollbackAction&>(a).Rollback(base::Context::Background(),
                                                            ActionContext{}, Map{}, outputs);
  }

  // Has to stay ahead of `src` and `old`, whose initialisers call it; members are initialised in
  // the order they are declared.
  pt::TempDir dir;
  std::string src = dir.Join("site.pfx");
  std::string old = dir.Join("old.pfx");
  // 12:00:05 and 7 nanoseconds on 1 March 2026, which backup names show as
  // "20260301-120005.000000007". The small numbers make the zero padding visible.
  base::SimulatedClock clock{base::Time::Date(2026, 3, 1, 12, 0, 5, 7)};
};

TEST_F(FileActionsTest, TransferChecks) {
  auto copy = fileTransferAction("copy");
  struct Case {
    Map inputs;
    std::string want;
  };
  // The second row gives overwrite as the text "true", which does not count: only a boolean turns
  // it on. The fourth shows that a link is no valid source even though it leads to a regular file.
  const Case cases[] = {
      {{{"source", Value::Text(src)}, {"destination", Value::Text(old)}},
       "destination exists and overwrite is disabled"},
      {{{"source", Value::Text(src)}, {"destination", Value::Text(old)}, {"overwrite", Value::Text("true")}},
       "destination exists and overwrite is disabled"},
      {{{"source", Value::Text(src)}, {"destination", Value::Text(dir.Join("sub"))}, {"overwrite", Value::Bool(true)}},
       "destination is not regular"},
      {{{"source", Value::Text(dir.Join("link"))}, {"destination", Value::Text(dir.Join("n"))}},
       "source is unavailable or not a regular file"},
      {{{"source", Value::Text(src)}, {"destination", Value::Text("rel")}},
       "destination must be absolute"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Err(Run(*copy, c.inputs)), c.want);
    // The dry run must refuse with the same text as the run just before it, which changed nothing.
    EXPECT_EQ(Err(Run(*copy, c.inputs, true)), c.want);
  }
  EXPECT_EQ(Read(old), "older file");
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(FileActionsTest, CopyAndItsRollback) {
  auto copy = fileTransferAction("copy");
  // A read-only source shows that its bits reach the copy and that they do not keep the copy from
  // being written.
  ASSERT_TRUE(pt::ChangeMode(src, 0444));
  // Neither "new" nor "deeper" exists, so the copy has to make both.
  const std::string dest = dir.Join("new/deeper/site.pfx");
  auto out = Run(*copy, {{"source", Value::Text(src)}, {"destination", Value::Text(dest)}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Read(dest), "source data");
  EXPECT_EQ(Mode(dest), 0444u);
  // This output lets the rollback tell the two cases apart: false means that the destination was
  // new and can be removed.
  EXPECT_EQ(out->at("replaced"), Value::Bool(false));
  EXPECT_EQ(Err(Undo(*copy, *out)), "ok");
  EXPECT_FALSE(Exists(dest));

  // Rolling back a copy that replaced an older file leaves it in place and says so.
  auto over = Run(*copy, {{"source", Value::Text(src)},
                          {"destination", Value::Text(old)},
                          {"overwrite", Value::Bool(true)}});
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(Read(old), "source data");
  EXPECT_EQ(over->at("replaced"), Value::Bool(true));
  // The older content is gone after the copy, so removing the destination would not bring it back.
  // The rollback leaves the file and returns an error that says so.
  EXPECT_EQ(Err(Undo(*copy, *over)),
            "the destination replaced an existing file and was left in place");
  EXPECT_EQ(Read(old), "source data");
  EXPECT_EQ(Read(src), "source data");
}

TEST_F(FileActionsTest, MoveAndItsRollback) {
  auto move = fileTransferAction("move");
  const std::string dest = dir.Join("moved.pfx");
  auto out = Run(*move, {{"source", Value::Text(src)}, {"destination", Value::Text(dest)}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(Read(dest), "source data");
  // Undoing a move brings the source back and then leaves nothing at the destination. The second
  // move below needs that restored source.
  EXPECT_EQ(Err(Undo(*move, *out)), "ok");
  EXPECT_EQ(Read(src), "source data");
  EXPECT_FALSE(Exists(dest));

  auto over = Run(*move, {{"source", Value::Text(src)},
                          {"destination", Value::Text(old)},
                          {"overwrite", Value::Bool(true)}});
  ASSERT_TRUE(over);
  // The rollback fails with this message and yet restores the source, so both paths hold the data
  // afterwards.
  EXPECT_EQ(Err(Undo(*move, *over)),
            "the destination replaced an existing file and was left in place");
  EXPECT_EQ(Read(src), "source data");
  EXPECT_EQ(Read(old), "source data");
}

TEST_F(FileActionsTest, MoveWhoseSourceCannotBeRemoved) {
  // The source's folder is not writable by the account that runs the step.
  const std::string locked = dir.Join("locked");
  const std::string open = dir.Join("open");
  ASSERT_TRUE(pt::MakeDirectory(locked));
  ASSERT_TRUE(pt::MakeDirectory(open));
  ASSERT_TRUE(pt::ChangeMode(locked, 0755));
  // Anyone may create files here, and the source is readable by all, so removing the source from
  // "locked" is the one thing that nobody cannot do.
  ASSERT_TRUE(pt::ChangeMode(open, 0777));
  const std::string source = locked + "/site.pfx";
  ASSERT_TRUE(pt::WriteFile(source, "keep me"));
  ASSERT_TRUE(pt::ChangeMode(source, 0644));
  auto move = fileTransferAction("move");
  // The callback's number tells the outcomes apart: 1 if the move succeeded, 2 if it failed for
  // some other reason than the removal, 0 for the expected failure.
  auto code = pt::RunAs(pt::kNobodySID, pt::kNogroupSID, [&] {
    auto out = Run(*move, {{"source", Value::Text(source)},
                           {"destination", Value::Text(open + "/site.pfx")}});
    if (out) return 1;
    if (out.error().message().find("remove") == std::string::npos) return 2;
    return 0;
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(Read(source), "keep me");
  // No copy is left behind, because the removal is checked before anything is written.
  EXPECT_FALSE(Exists(open + "/site.pfx"));
  ASSERT_TRUE(pt::ChangeMode(open, 0755));  // folders writable by others are not listed
  EXPECT_EQ(Leftovers(open), std::vector<std::string>{});
}

TEST_F(FileActionsTest, CopyLimit) {
  // The limit itself, 67108864 bytes, must pass, and one byte more must fail.
  for (int64_t size : {kCopyLimit, kCopyLimit + 1}) {
    const std::string big = dir.Join("big" + std::to_string(size));
    {
      auto f = platform::CreateExclusive(big, 0644);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->Truncate(size));  // sparse
    }
    const std::string dest = dir.Join("dest" + std::to_string(size));
    // An existing destination shows both sides: it is replaced at the limit and keeps its text
    // above it.
    ASSERT_TRUE(pt::WriteFile(dest, "untouched"));
    base::Status s = copyAtomic(big, dest, true);
    if (size == kCopyLimit) {
      EXPECT_TRUE(s) << s.error().message();
      // The size comes from a lookup, since Read would stop at 1 MiB.
      EXPECT_EQ(platform::LookupPath(dest)->size, kCopyLimit);
    } else {
      EXPECT_EQ(Err(s), "file exceeds workflow copy limit");
      EXPECT_EQ(Read(dest), "untouched");
    }
    EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
    (void)platform::RemovePath(big);
    (void)platform::RemovePath(dest);
  }
}

TEST_F(FileActionsTest, BackupNames) {
  auto backup = fileBackupAction(clock);
  const std::string backups = dir.Join("backups");
  // A name that is all extension: nothing stands before the dot, so the automatic backup name
  // begins with the hyphen.
  ASSERT_TRUE(pt::WriteFile(dir.Join(".env"), "x"));
  struct Case {
    std::string source;
    // No value leaves the input out altogether, which is a different case from an empty text.
    std::optional<Value> filename;
    std::string want;  // backup name or "err:<message>"
  };
  const std::string bad = "err:backup filename must be one safe filename, not a path";
  // An empty or non-text filename falls back to the automatic name, while an unsuitable text is
  // refused. 255 characters are accepted and 256 are not. The order matters: the last row fails
  // because the third left "explicit.bak" in the folder.
  const Case cases[] = {
      {src, std::nullopt, "site-20260301-120005.000000007.pfx"},
      {dir.Join(".env"), std::nullopt, "-20260301-120005.000000007.env"},
      {src, Value::Text("explicit.bak"), "explicit.bak"},
      {src, Value::Text(""), "site-20260301-120005.000000007.pfx"},
      {src, Value::Number(3), "site-20260301-120005.000000007.pfx"},
      {src, Value::Text(".."), bad},
      {src, Value::Text("a/b"), bad},
      {src, Value::Text("a\nb"), bad},
      {src, Value::Text(std::string(256, 'n')), bad},
      {src, Value::Text(std::string(255, 'n')), std::string(255, 'n')},
      {src, Value::Text("explicit.bak"), "err:destination exists"},
  };
  for (const Case& c : cases) {
    Map in{{"source", Value::Text(c.source)}, {"directory", Value::Text(backups)}};
    if (c.filename) in["filename"] = *c.filename;
    auto out = Run(*backup, in);
    if (c.want.starts_with("err:")) {
      EXPECT_EQ("err:" + Err(out), c.want);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->at("backupPath").text(), backups + "/" + c.want);
    EXPECT_EQ(out->at("mode").text(), "copy");
    // The clock stands still, so each automatic name for this source is the same; unless it is
    // removed, the next such row would fail with "destination exists".
    if (c.want.starts_with("site-")) (void)platform::RemovePath(out->at("backupPath").text());
  }
  auto bad_mode = Run(*backup, {{"source", Value::Text(src)},
                                {"directory", Value::Text(dir.Join("b2"))},
                                {"mode", Value::Text("rename")}});
  EXPECT_EQ(Err(bad_mode), "backup mode must be copy or move");
  EXPECT_FALSE(Exists(dir.Join("b2/site-20260301-120005.000000007.pfx")));
  // The folder is there although the mode was refused, so it is made before the mode is looked at.
  // No backup file is written.
  EXPECT_TRUE(Exists(dir.Join("b2")));
}

TEST_F(FileActionsTest, BackupMoveAndRollback) {
  auto backup = fileBackupAction(clock);
  auto out = Run(*backup, {{"source", Value::Text(src)},
                           {"directory", Value::Text(dir.Join("b"))},
                           {"mode", Value::Text("move")}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(Read(out->at("backupPath").text()), "source data");
  // The rollback finds both paths in the outputs, puts the file back at its source and removes the
  // backup.
  EXPECT_EQ(Err(Undo(*backup, *out)), "ok");
  EXPECT_EQ(Read(src), "source data");
  EXPECT_FALSE(Exists(out->at("backupPath").text()));
}

TEST_F(FileActionsTest, DeleteExistsAndDirectories) {
  auto del = fileDeleteAction();
  EXPECT_EQ(Err(Run(*del, {{"path", Value::Text(dir.Join("missing"))}})),
            "delete target is not a regular file");
  auto missing_ok = Run(*del, {{"path", Value::Text(dir.Join("missing"))},
                               {"missing_ok", Value::Bool(true)}});
  ASSERT_TRUE(missing_ok);
  // With missing_ok the step succeeds, and this output says that there was nothing to delete.
  EXPECT_EQ(missing_ok->at("deleted"), Value::Bool(false));
  EXPECT_EQ(Err(Run(*del, {{"path", Value::Text(dir.Join("sub"))}})),
            "delete target is not a regular file");
  // A link is refused rather than removed or followed, so `src` survives for the checks below.
  EXPECT_EQ(Err(Run(*del, {{"path", Value::Text(dir.Join("link"))}})),
            "delete target is not a regular file");

  auto exists = fileExistsAction();
  auto dexists = directoryAction("exists");
  auto create = directoryAction("create");
  struct Case {
    std::string path;
    bool file;
    bool directory;
  };
  // The link leads to a regular file but counts as neither file nor folder, because the checks do
  // not follow it.
  for (const Case& c : {Case{src, true, false}, Case{dir.Join("sub"), false, true},
                        Case{dir.Join("link"), false, false}, Case{dir.Join("none"), false, false}}) {
    EXPECT_EQ(Run(*exists, {{"path", Value::Text(c.path)}})->at("exists"), Value::Bool(c.file));
    EXPECT_EQ(Run(*dexists, {{"path", Value::Text(c.path)}})->at("exists"),
              Value::Bool(c.directory));
  }
  const std::string fresh = dir.Join("a/b/c");
  // In the dry run "exists" tells whether the folder is there now; none of its parents may be
  // made.
  auto dry = Run(*create, {{"path", Value::Text(fresh)}}, true);
  EXPECT_EQ(dry->at("exists"), Value::Bool(false));
  EXPECT_FALSE(Exists(fresh));
  // The trailing slash is accepted but does not appear in the path that the step returns.
  auto made = Run(*create, {{"path", Value::Text(fresh + "/")}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(TextForm(Value::Object(*made)), "map[exists:true path:" + fresh + "]");
  EXPECT_EQ(Run(*create, {{"path", Value::Text(fresh)}})->at("exists"), Value::Bool(true));
  EXPECT_EQ(Err(Run(*del, {{"path", Value::Text(src)}})), "ok");
  EXPECT_FALSE(Exists(src));
}

TEST(WaitActionTest, Seconds) {
  testing::StepClock clock(base::Time::Date(2026, 3, 1));
  auto wait = waitAction(clock);
  struct Case {
    Value seconds;
    std::string want;
  };
  // Fractions are cut, so 2.9 waits 2 seconds. Both ends of the range, 0 and 600, are allowed, and
  // the text "5" is refused rather than parsed.
  const Case cases[] = {
      {Value::Number(2.9), "map[seconds:2]"},
      {Value::Number(0), "map[seconds:0]"},
      {Value::Integer(600), "map[seconds:600]"},
      {Value::Number(601), "err:seconds must be between 0 and 600"},
      {Value::Number(-1), "err:seconds must be between 0 and 600"},
      {Value::Text("5"), "err:seconds must be between 0 and 600"},
      {Value::List({}), "err:seconds must be between 0 and 600"},
  };
  for (const Case& c : cases) {
    auto out = wait->Execute(base::Context::Background(), ActionContext{},
                             Map{{"seconds", c.seconds}});
    EXPECT_EQ(out ? TextForm(Value::Object(*out)) : "err:" + out.error().message(), c.want);
  }
  // Only the three accepted rows reach the clock, a wait of 0 included; the refused ones never
  // start waiting.
  EXPECT_EQ(clock.waits, (std::vector<base::Duration>{base::kSecond * 2, base::Duration(),
                                                      base::kSecond * 600}));
}

TEST(WaitActionTest, StepLimitEndsTheWait) {
  base::SimulatedClock clock;
  auto wait = waitAction(clock);
  // The step's limit stands in for 300 s that never pass on the simulated clock.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::kMillisecond * 20);
  auto out = wait->Execute(ctx, ActionContext{}, Map{{"seconds", Value::Number(600)}});
  cancel();
  ASSERT_FALSE(out);
  // A wait cut short by the step's limit is a failure with the deadline's error, not a success
  // after less time.
  EXPECT_TRUE(out.error().Is(base::kErrDeadlineExceeded));
}

TEST(ArtifactActionTest, Outputs) {
  auto obtain = artifactAction();
  // An ActionContext starts without an artifact, which the step must report as an error.
  ActionContext none;
  auto missing = obtain->Execute(base::Context::Background(), none, Map{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "issued certificate artifact is unavailable");
  Artifact art;
  art.chain = base::SecretBuffer(std::string_view("-----BEGIN CERTIFICATE-----"));
  art.thumbprint = "AB12";
  art.generation = "7";
  art.domains = {"a.example"};
  ActionContext with;
  // The context holds only a pointer, so `art` has to outlive the call.
  with.artifact = &art;
  auto out = obtain->Execute(base::Context::Background(), with, Map{});
  ASSERT_TRUE(out);
  // The output is a fixed reference to the artifact, not the certificate's own text.
  EXPECT_EQ(out->at("certificate"), Value::Text("artifact://current"));
  EXPECT_EQ(out->at("generation"), Value::Text("7"));
  EXPECT_EQ(out->at("domains"), Value::Texts({"a.example"}));
  // The test sets no expiry, so only the kind of the value is checked: it must be a time, not
  // text.
  EXPECT_EQ(out->at("notAfter").kind(), ValueKind::kTime);
}

}  // namespace
}  // namespace corvane::workflow
