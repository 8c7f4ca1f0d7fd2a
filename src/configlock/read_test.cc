/*
 * Pins down the State that Read returns for a lock path: unlocked when nothing is there, the
 * document's contents when it is valid, and locked with an error text in the failing cases. Small
 * helpers build the expected State; the tests prepare real files, links, owners and modes in a
 * temporary directory, call Read and compare with Equal. A table varies the lock file and its
 * directory, a second test varies the path leading to them, and a third reads as an unprivileged
 * account. The setups give files away to other accounts, and files the process creates must count
 * as root's, so the tests need to run as root.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "configlock/configlock.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/test_support.h"

namespace corvane::configlock {
namespace {

namespace pt = platform::testing;

// ValidLock is the State this document must produce, so the two change together. The text is 83
// bytes long, which the size cases build on.
constexpr std::string_view kValid =
    R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root","reason":"patch"})";
constexpr std::string_view kCannotInspect =
    "the configuration lock file cannot be inspected; it is treated as locked";
constexpr std::string_view kCannotRead =
    "the configuration lock file cannot be read; it is treated as locked";
constexpr std::string_view kNotRegular =
    "the configuration lock is not a regular file; it is treated as locked";
constexpr std::string_view kTooLarge =
    "the configuration lock file is too large; it is treated as locked";

State Unlocked() { return State{}; }

// Leaves since, by and reason at their defaults: the expected State of a refused lock carries the
// error and nothing from the document.
State LockedWith(std::string_view error) {
  State s;
  s.locked = true;
  s.error = std::string(error);
  return s;
}

State ValidLock() {
  State s;
  s.locked = true;
  s.since = base::Time::Date(2026, 1, 2, 3, 4, 5);
  s.by = "root";
  s.reason = "patch";
  return s;
}

std::string Describe(const State& s) { return base::json::Marshal(s); }

// Adds a write grant for `sid` to the access list of `path`.
void GrantWrite(const std::string& dir, const std::string& name, std::string_view sid) {
  // An empty `name` selects the access list of the directory itself, otherwise that of the entry
  // in it. The function returns void because the ASSERT macros need that.
  auto pinned = platform::pinDirectories(dir);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  auto list =
      name.empty() ? platform::ReadAccessList(*pinned) : platform::ReadAccessList(*pinned, name);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The grant is appended to the list just read, so the existing entries stay and the added one is
  // the only difference Read can object to.
  list->entries.push_back(
      platform::AccessEntry{.principal = std::string(sid),
                            .type = platform::AceType::kAllow,
                            .mask = platform::kFileGenericRead | platform::kFileGenericWrite});
  auto set = name.empty() ? platform::SetAccessList(*pinned, *list)
                          : platform::SetAccessList(*pinned, name, *list);
  ASSERT_TRUE(set.has_value()) << set.error().message();
}

// Each row changes one thing about an otherwise good lock, so the expected text shows which check
// answered. Rows about owner and access hold a valid document unless the name says otherwise.
TEST(ReadTest, FailsClosed) {
  struct Case {
    std::string name;
    // Prepares <dir>/config.lock; `dir` exists, owned by root, mode 0755.
    std::function<void(const std::string& dir, const std::string& lock)> setup;
    State want;
  };
  // Builds a setup that only writes `content`. The closure keeps its own string because setups run
  // later, in the loop, when a temporary such as padded + " " is already gone.
  const auto write = [](std::string_view content) {
    return [content = std::string(content)](const std::string&, const std::string& lock) {
      ASSERT_TRUE(pt::WriteFile(lock, content).has_value());
    };
  };
  // 05:04:05+02:00 is 03:04:05 in UTC, the same instant as in ValidLock. That row's document has
  // no reason key, hence the empty reason.
  State offset_lock = ValidLock();
  offset_lock.reason = "";
  // White space after the document is still valid JSON, so 83 bytes plus 4013 spaces gives exactly
  // 4096 and must parse. One more space makes 4097, and only the size can then be the cause of the
  // refusal.
  const std::string padded = std::string(kValid) + std::string(4096 - kValid.size(), ' ');
  const std::vector<Case> cases = {
      {"no lock file", [](const std::string&, const std::string&) {}, Unlocked()},
      {"valid", write(kValid), ValidLock()},
      {"offset time in UTC",
       write(R"({"schema":1,"locked_at":"2026-01-02T05:04:05+02:00","locked_by":"root"})"),
       offset_lock},
      {"exactly 4096 bytes", write(padded), ValidLock()},
      {"4097 bytes", write(padded + " "), LockedWith(kTooLarge)},
      {"empty", write(""),
       LockedWith("the configuration lock file is not a valid lock document; the lock is treated "
                  "as on")},
      {"garbled", write("{\"schema\":1,\"locked_at\""),
       LockedWith("the configuration lock file is not a valid lock document; the lock is treated "
                  "as on")},
      {"unknown key",
       write(R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root","by":"x"})"),
       LockedWith("the configuration lock file is not a valid lock document; the lock is treated "
                  "as on")},
      {"schema 2", write(R"({"schema":2,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root"})"),
       LockedWith("unsupported configuration lock schema 2; the lock is treated as on")},
      {"reason with a line feed",
       write(R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"r","reason":"a\nb"})"),
       LockedWith("the configuration lock reason must be one line of at most 200 characters; the "
                  "lock is treated as on")},
      {"directory",
       [](const std::string&, const std::string& lock) {
         ASSERT_TRUE(pt::MakeDirectory(lock).has_value());
       },
       LockedWith(kNotRegular)},
      {"link to a valid lock",
       [](const std::string& dir, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(dir + "/real.lock", kValid).has_value());
         // Following the link would find a valid document; the expected answer shows that the link
         // itself is judged.
         ASSERT_TRUE(pt::MakeSymlink(dir + "/real.lock", lock).has_value());
       },
       LockedWith(kNotRegular)},
      {"dangling link",
       [](const std::string& dir, const std::string& lock) {
         // Following this link would find nothing and look like an absent lock, which means
         // unlocked. The entry exists, so the answer has to be locked.
         ASSERT_TRUE(pt::MakeSymlink(dir + "/missing", lock).has_value());
       },
       LockedWith(kNotRegular)},
      // A document another account wrote or may rewrite does not say who set the lock.
      {"owned by another account",
       [](const std::string&, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(lock, kValid).has_value());
         // The owner changes after the write, so the content is valid and only the owner can cause
         // the error.
         ASSERT_TRUE(pt::ChangeOwner(lock, pt::kNobodySID).has_value());
       },
       LockedWith(kCannotInspect)},
      {"garbled and owned by another account",
       [](const std::string&, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(lock, "garbage").has_value());
         // Both the content and the owner are bad here. Expecting the inspection error rather than
         // the invalid document one fixes the order: ownership is judged first.
         ASSERT_TRUE(pt::ChangeOwner(lock, pt::kNobodySID).has_value());
       },
       LockedWith(kCannotInspect)},
      {"writable by everyone",
       [](const std::string&, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(lock, kValid).has_value());
         ASSERT_TRUE(pt::ChangeMode(lock, 0666).has_value());
       },
       LockedWith(kCannotInspect)},
      {"write grant to another account",
       [](const std::string& dir, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(lock, kValid).has_value());
         // Here the write access comes from an entry in the access list and not from a change of
         // owner or mode.
         GrantWrite(dir, "config.lock", pt::kNobodySID);
       },
       LockedWith(kCannotInspect)},
      // Group 0 members are limited administrators on this host: they may not set the lock.
      {"writable by the Administrators group",
       [](const std::string&, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(lock, kValid).has_value());
         // The owner stays LocalSystem, which is root here, and only the group becomes
         // Administrators. Mode 0660 then gives that group write access, the one thing left to
         // refuse.
         ASSERT_TRUE(pt::ChangeOwner(lock, "S-1-5-18", "S-1-5-32-544").has_value());
         ASSERT_TRUE(pt::ChangeMode(lock, 0660).has_value());
       },
       LockedWith(kCannotInspect)},
      {"directory writable by everyone",
       [](const std::string& dir, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(lock, kValid).has_value());
         // The lock file itself is left alone. Whoever can write to the directory can put another
         // file in its place, so the directory counts too.
         ASSERT_TRUE(pt::ChangeMode(dir, 0777).has_value());
       },
       LockedWith(kCannotInspect)},
      {"directory owned by another account",
       [](const std::string& dir, const std::string& lock) {
         ASSERT_TRUE(pt::WriteFile(lock, kValid).has_value());
         ASSERT_TRUE(pt::ChangeOwner(dir, pt::kNobodySID).has_value());
       },
       LockedWith(kCannotInspect)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps owners, modes and links from one setup out of the
    // next.
    pt::TempDir tmp;
    const std::string dir = tmp.Join("data");
    ASSERT_TRUE(pt::MakeDirectory(dir).has_value());
    const std::string lock = Path(dir);
    c.setup(dir, lock);
    const State got = Read(lock);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the trace above
    // names the case.
    EXPECT_TRUE(got.Equal(c.want)) << "got " << Describe(got) << ", want " << Describe(c.want);
  }
}

// Tells a data directory that does not exist, which means unlocked, from one that is there in the
// wrong form, which means locked.
TEST(ReadTest, MissingOrLinkedDataDirectory) {
  pt::TempDir tmp;
  EXPECT_TRUE(Read(Path(tmp.Join("none"))).Equal(Unlocked()));
  EXPECT_TRUE(Read(Path(tmp.Join("none/deeper"))).Equal(Unlocked()));

  // A data directory reached through a link is not the directory that was checked.
  ASSERT_TRUE(pt::MakeDirectory(tmp.Join("real")).has_value());
  // The real directory holds a valid lock, so neither an absent file nor a bad document can
  // explain the result through the link.
  ASSERT_TRUE(pt::WriteFile(Path(tmp.Join("real")), kValid).has_value());
  ASSERT_TRUE(pt::MakeSymlink(tmp.Join("real"), tmp.Join("linked")).has_value());
  EXPECT_TRUE(Read(Path(tmp.Join("linked"))).Equal(LockedWith(kCannotInspect)));

  // A file where the data directory should be.
  ASSERT_TRUE(pt::WriteFile(tmp.Join("file"), "x").has_value());
  // The lock path is now an entry below a regular file. That lookup fails too, but it must not
  // pass for an absent lock.
  EXPECT_TRUE(Read(Path(tmp.Join("file"))).Equal(LockedWith(kCannotInspect)));

  // A bare relative name has no directory part to check and is answered as locked, whether or not
  // such a file exists.
  EXPECT_TRUE(Read("config.lock").Equal(LockedWith(kCannotInspect)));
}

// Runs Read as the unprivileged account and reports whether it gave `want`.
void ExpectReadAsNobody(const std::string& lock, const State& want) {
  // The callback hands its outcome back as a number, so the comparison is made and a mismatch
  // printed inside it: 0 for a match, 1 otherwise.
  auto code = pt::RunAs(pt::kNobodySID, pt::kNogroupSID, [&] {
    const State got = Read(lock);
    if (got.Equal(want)) return 0;
    std::cerr << "got " << Describe(got) << ", want " << Describe(want) << std::endl;
    return 1;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

// Separates two failures an ordinary account can meet: the lock file is visible but cannot be
// opened, or the directory hides it altogether. Neither may read as unlocked.
TEST(ReadTest, UnreadableForOrdinaryAccounts) {
  pt::TempDir tmp;
  // A lock file only administrators may read: the account can see it but not open it.
  const std::string open_dir = tmp.Join("open");
  ASSERT_TRUE(pt::MakeDirectory(open_dir).has_value());
  ASSERT_TRUE(pt::WriteFile(Path(open_dir), kValid).has_value());
  // Mode 0600 shuts out the account at the file only. The directory can still be searched, so
  // inspection succeeds and opening fails.
  ASSERT_TRUE(pt::ChangeMode(Path(open_dir), 0600).has_value());
  ExpectReadAsNobody(Path(open_dir), LockedWith(kCannotRead));

  // A data directory the account cannot search: not even the entry can be looked up.
  const std::string closed_dir = tmp.Join("closed");
  ASSERT_TRUE(pt::MakeDirectory(closed_dir).has_value());
  ASSERT_TRUE(pt::WriteFile(Path(closed_dir), kValid).has_value());
  // Only the directory is closed, after the file was written. The lookup already fails, hence the
  // inspection error and not the read error.
  ASSERT_TRUE(pt::ChangeMode(closed_dir, 0700).has_value());
  ExpectReadAsNobody(Path(closed_dir), LockedWith(kCannotInspect));

  // The same files read by the administrator.
  EXPECT_TRUE(Read(Path(open_dir)).Equal(ValidLock()));
  // Root gets the valid lock from both places, so the errors above come from the account's rights
  // and not from the files.
  EXPECT_TRUE(Read(Path(closed_dir)).Equal(ValidLock()));
}

}  // namespace
}  // namespace corvane::configlock
