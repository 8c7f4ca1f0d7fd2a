#include "platform/machine_protect.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kEntropy = "entropy for the tests only!";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// A temporary directory that holds a key directory "keys" with the key file "machine.key".
struct KeyPlace {
  std::string KeyDir() const { return tmp.Join("keys"); }
  std::string KeyPath() const { return tmp.Join("keys/machine.key"); }

  // A key directory and key file made by hand, root-only unless a case changes them.
  void PlantKey(std::string_view content) const {
    ASSERT_TRUE(testing::MakeDirectory(KeyDir()).has_value());
    ASSERT_TRUE(testing::ChangeMode(KeyDir(), 0700).has_value());
    ASSERT_TRUE(testing::WriteFile(KeyPath(), content).has_value());
    ASSERT_TRUE(testing::ChangeMode(KeyPath(), 0600).has_value());
  }

  testing::TempDir tmp;
};

class MachineProtectTest : public ::testing::Test, public KeyPlace {
 protected:
  MachineProtection protection_{KeyPath()};
};

TEST_F(MachineProtectTest, RoundTrip) {
  struct Case {
    const char* name;
    std::string data;
    std::string entropy;
  } cases[] = {
      {"empty", "", std::string(kEntropy)},
      {"one byte", "x", std::string(kEntropy)},
      {"text", "-----BEGIN PRIVATE KEY-----\nsecret\n", std::string(kEntropy)},
      {"binary with NULs", std::string("\0\1\2\0\xff", 5), std::string(kEntropy)},
      {"one MiB", std::string(1 << 20, 'k'), std::string(kEntropy)},
      {"no entropy", "value", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = protection_.Protect(Bytes(c.data), c.entropy);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    ASSERT_EQ(blob->size(), kProtectedOverhead + c.data.size());
    EXPECT_EQ((*blob)[0], 0x01);
    if (c.data.size() > 8) {
      const std::string sealed(blob->begin(), blob->end());
      EXPECT_EQ(sealed.find(c.data.substr(0, 8)), std::string::npos) << "plaintext in the blob";
    }
    auto plain = protection_.Unprotect(*blob, c.entropy);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->view(), c.data);
  }
}

TEST_F(MachineProtectTest, EachBlobHasItsOwnNonce) {
  auto a = protection_.Protect(Bytes("same value"), kEntropy);
  auto b = protection_.Protect(Bytes("same value"), kEntropy);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
}

TEST_F(MachineProtectTest, KeyIsCreatedOnceRootOnlyAndReused) {
  auto first = protection_.Protect(Bytes("one"), kEntropy);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  const struct stat dir = Lstat(KeyDir());
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.st_uid, 0u);
  const struct stat key = Lstat(KeyPath());
  EXPECT_TRUE(S_ISREG(key.st_mode));
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_uid, 0u);
  EXPECT_EQ(key.st_size, 32);
  EXPECT_EQ(key.st_nlink, 1u);
  // Nothing but the key is left in its directory (no temporary file).
  EXPECT_EQ(List(KeyDir()), std::vector<std::string>{"machine.key"});

  const std::string key_bytes = ReadAll(KeyPath());
  auto second = MachineProtection(KeyPath()).Protect(Bytes("two"), kEntropy);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(ReadAll(KeyPath()), key_bytes);
  EXPECT_EQ(Lstat(KeyPath()).st_ino, key.st_ino);

  auto plain = MachineProtection(KeyPath()).Unprotect(*first, kEntropy);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->view(), "one");
}

TEST_F(MachineProtectTest, PlantedKeyIsUsed) {
  PlantKey(std::string(32, '\x42'));
  auto blob = protection_.Protect(Bytes("v"), kEntropy);
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_EQ(ReadAll(KeyPath()), std::string(32, '\x42'));
  // Another key file with the same bytes opens it: the key file is all that binds a blob.
  const std::string other_dir = tmp.Join("other");
  ASSERT_TRUE(testing::MakeDirectory(other_dir).has_value());
  ASSERT_TRUE(testing::ChangeMode(other_dir, 0700).has_value());
  ASSERT_TRUE(testing::WriteFile(other_dir + "/k", std::string(32, '\x42')).has_value());
  ASSERT_TRUE(testing::ChangeMode(other_dir + "/k", 0600).has_value());
  auto plain = MachineProtection(other_dir + "/k").Unprotect(*blob, kEntropy);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->view(), "v");
}

TEST_F(MachineProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<base::Result<std::vector<uint8_t>>> blobs(kThreads, base::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { blobs[i] = MachineProtection(KeyPath()).Protect(Bytes("s"), kEntropy); });
  }
  for (auto& t : threads) t.join();
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    auto plain = protection_.Unprotect(*blob, kEntropy);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
  }
  EXPECT_EQ(List(KeyDir()), std::vector<std::string>{"machine.key"});
}

TEST_F(MachineProtectTest, UnprotectWithoutKeyIsUnreadableAndCreatesNothing) {
  auto blob = MachineProtection(tmp.Join("elsewhere/machine.key")).Protect(Bytes("v"), kEntropy);
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  auto plain = protection_.Unprotect(*blob, kEntropy);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().Is(kErrProtectedDataUnreadable)) << plain.error().message();
  EXPECT_FALSE(plain.error().Is(kErrNotExist)) << "a missing key is not a missing blob";
  EXPECT_EQ(::access(KeyDir().c_str(), F_OK), -1);
}

TEST_F(MachineProtectTest, AnotherMachinesBlobIsUnreadable) {
  MachineProtection other(tmp.Join("other-machine/machine.key"));
  auto blob = other.Protect(Bytes("from elsewhere"), kEntropy);
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  ASSERT_TRUE(protection_.Protect(Bytes("make our key"), kEntropy).has_value());
  auto plain = protection_.Unprotect(*blob, kEntropy);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().Is(kErrProtectedDataUnreadable)) << plain.error().message();
}

TEST_F(MachineProtectTest, AlteredBlobIsUnreadable) {
  auto good = protection_.Protect(Bytes("secret value"), kEntropy);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  const size_t tag_start = good->size() - kProtectedTagSize;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string_view entropy;
  } cases[] = {
      {"version", [](auto& b) { b[0] = 0x02; }, kEntropy},
      {"nonce", [](auto& b) { b[1] ^= 0x01; }, kEntropy},
      {"ciphertext", [](auto& b) { b[1 + kProtectedNonceSize + 3] ^= 0x80; }, kEntropy},
      {"tag", [&](auto& b) { b[tag_start + 15] ^= 0x01; }, kEntropy},
      {"truncated", [](auto& b) { b.pop_back(); }, kEntropy},
      {"extended", [](auto& b) { b.push_back(0); }, kEntropy},
      {"shorter than any blob", [](auto& b) { b.resize(kProtectedOverhead - 1); }, kEntropy},
      {"empty", [](auto& b) { b.clear(); }, kEntropy},
      {"other entropy", [](auto&) {}, "entropy for the tests only?"},
      {"no entropy", [](auto&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = *good;
    c.change(blob);
    auto plain = protection_.Unprotect(blob, c.entropy);
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(plain.error().Is(kErrProtectedDataUnreadable)) << plain.error().message();
  }
}

TEST_F(MachineProtectTest, UnsafeKeyFilesAreRefusedAndLeftAlone) {
  const std::string valid(32, '\x07');
  struct Case {
    const char* name;
    const char* want;
    std::function<void(const KeyPlace&)> make;
  } cases[] = {
      {"symbolic link to a good key", "machine.key: must not be a symbolic link",
       [&](const KeyPlace& t) {
         t.PlantKey("");
         const std::string real = t.KeyDir() + "/real.key";
         ASSERT_TRUE(testing::WriteFile(real, valid).has_value());
         ASSERT_TRUE(testing::ChangeMode(real, 0600).has_value());
         ASSERT_EQ(::unlink(t.KeyPath().c_str()), 0);
         ASSERT_TRUE(testing::MakeSymlink(real, t.KeyPath()).has_value());
       }},
      {"hard link", "machine.key: must not have hard links",
       [&](const KeyPlace& t) {
         t.PlantKey(valid);
         ASSERT_TRUE(testing::MakeHardLink(t.KeyPath(), t.KeyDir() + "/copy").has_value());
       }},
      {"empty file", "machine.key: must hold exactly 32 bytes",
       [](const KeyPlace& t) { t.PlantKey(""); }},
      {"31 bytes", "machine.key: must hold exactly 32 bytes",
       [](const KeyPlace& t) { t.PlantKey(std::string(31, 'k')); }},
      {"33 bytes", "machine.key: must hold exactly 32 bytes",
       [](const KeyPlace& t) { t.PlantKey(std::string(33, 'k')); }},
      {"group readable", "machine.key: accessible by group or others",
       [&](const KeyPlace& t) {
         t.PlantKey(valid);
         ASSERT_TRUE(testing::ChangeMode(t.KeyPath(), 0640).has_value());
       }},
      {"world readable", "machine.key: accessible by group or others",
       [&](const KeyPlace& t) {
         t.PlantKey(valid);
         ASSERT_TRUE(testing::ChangeMode(t.KeyPath(), 0604).has_value());
       }},
      {"owned by another account", "machine.key: not owned by root",
       [&](const KeyPlace& t) {
         t.PlantKey(valid);
         ASSERT_TRUE(testing::ChangeOwner(t.KeyPath(), testing::kNobodySID).has_value());
       }},
      {"a directory", "machine.key: not a regular file",
       [](const KeyPlace& t) {
         t.PlantKey("");
         ASSERT_EQ(::unlink(t.KeyPath().c_str()), 0);
         ASSERT_TRUE(testing::MakeDirectory(t.KeyPath()).has_value());
         ASSERT_TRUE(testing::ChangeMode(t.KeyPath(), 0700).has_value());
       }},
      {"a FIFO", "machine.key: not a regular file",
       [](const KeyPlace& t) {
         t.PlantKey("");
         ASSERT_EQ(::unlink(t.KeyPath().c_str()), 0);
         ASSERT_EQ(::mkfifo(t.KeyPath().c_str(), 0600), 0);
       }},
      {"directory open to others", "/keys: accessible by group or others",
       [&](const KeyPlace& t) {
         t.PlantKey(valid);
         ASSERT_TRUE(testing::ChangeMode(t.KeyDir(), 0755).has_value());
       }},
      {"directory owned by another account", "/keys: not owned by root",
       [&](const KeyPlace& t) {
         t.PlantKey(valid);
         ASSERT_TRUE(testing::ChangeOwner(t.KeyDir(), testing::kNobodySID).has_value());
       }},
      {"parent directory writable by others", "machine key directory",
       [&](const KeyPlace& t) {
         t.PlantKey(valid);
         ASSERT_TRUE(testing::ChangeMode(t.tmp.path(), 0777).has_value());
       }},
      {"directory is a link", "/keys: must be a real directory",
       [&](const KeyPlace& t) {
         const std::string real = t.tmp.Join("real-keys");
         ASSERT_TRUE(testing::MakeDirectory(real).has_value());
         ASSERT_TRUE(testing::ChangeMode(real, 0700).has_value());
         ASSERT_TRUE(testing::WriteFile(real + "/machine.key", valid).has_value());
         ASSERT_TRUE(testing::ChangeMode(real + "/machine.key", 0600).has_value());
         ASSERT_TRUE(testing::MakeSymlink(real, t.KeyDir()).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyPlace place;  // each case starts from an empty directory of its own
    c.make(place);
    if (HasFatalFailure()) return;
    const std::string key_path = place.KeyPath();
    struct stat before {};
    const bool had_entry = ::lstat(key_path.c_str(), &before) == 0;
    const std::string content = S_ISREG(before.st_mode) ? ReadAll(key_path) : "";
    const MachineProtection protection(key_path);

    auto blob = protection.Protect(Bytes("v"), kEntropy);
    ASSERT_FALSE(blob.has_value());
    EXPECT_TRUE(blob.error().Is(kErrMachineKeyRefused)) << blob.error().message();
    EXPECT_NE(blob.error().message().find(c.want), std::string::npos) << blob.error().message();
    std::vector<uint8_t> some_blob(kProtectedOverhead + 1, 0);
    some_blob[0] = 0x01;
    auto plain = protection.Unprotect(some_blob, kEntropy);
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(plain.error().Is(kErrMachineKeyRefused)) << plain.error().message();

    // Never replaced or rewritten.
    struct stat after {};
    ASSERT_EQ(::lstat(key_path.c_str(), &after) == 0, had_entry);
    if (had_entry) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(ReadAll(key_path), content);
      }
    }
  }
}

TEST_F(MachineProtectTest, KeyPathMustBeAbsoluteInADirectory) {
  for (const std::string path : {"machine.key", "keys/machine.key", "/machine.key", "/"}) {
    SCOPED_TRACE(path);
    auto blob = MachineProtection(path).Protect(Bytes("v"), kEntropy);
    ASSERT_FALSE(blob.has_value());
    EXPECT_TRUE(blob.error().Is(kErrMachineKeyRefused)) << blob.error().message();
  }
}

TEST_F(MachineProtectTest, DefaultKeyLivesOutsideTheDataDirectory) {
  EXPECT_EQ(MachineProtection().key_path(), "/etc/corvane/machine.key");
}

}  // namespace
}  // namespace corvane::platform
