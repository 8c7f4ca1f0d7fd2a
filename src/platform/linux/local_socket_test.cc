#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/access_list.h"
#include "platform/linux/host.h"
#include "platform/local_endpoint.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::ChangeMode;
using testing::ChangeOwner;
using testing::MakeDirectory;
using testing::MakeSymlink;
using testing::TempDir;
using testing::WriteFile;

TEST(LocalEndpointPathTest, Mapping) {
  struct Case {
    std::string endpoint;
    std::string want;  // empty: invalid
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\corvane-agent", "/run/CorvaneAgent/corvane-agent.sock"},
      {"\\\\.\\PIPE\\corvane-agent", "/run/CorvaneAgent/corvane-agent.sock"},
      {"\\\\.\\pipe\\broker-1234", "/run/CorvaneAgent/broker-1234.sock"},
      {"/tmp/x/agent.sock", "/tmp/x/agent.sock"},
      {"/tmp//x/./agent.sock", "/tmp/x/agent.sock"},
      {"\\\\.\\pipe\\", ""},
      {"\\\\.\\pipe\\..", ""},
      {"\\\\.\\pipe\\a/b", ""},
      {"\\\\.\\pipe\\a\\b", ""},
      {"\\\\.\\pipe\\" + std::string(201, 'a'), ""},
      {std::string("\\\\.\\pipe\\a\0b", 12), ""},
      {"\\\\server\\pipe\\corvane-agent", ""},
      {"corvane-agent", ""},
      {"relative/agent.sock", ""},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = LocalEndpointPath(c.endpoint);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.endpoint;
      EXPECT_EQ(got.error().message(), "invalid pipe endpoint") << c.endpoint;
    } else {
      ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A relative socket path is taken from the working directory; every other form is left for
// LocalEndpointPath to judge.
TEST(LocalEndpointPathTest, RelativePathsAreTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here(cwd);
  struct Case {
    std::string endpoint;
    std::string want;
  };
  const Case cases[] = {
      {"agent.sock", here + "/agent.sock"},
      {"./run/../agent.sock", here + "/agent.sock"},
      {"run/agent.sock", here + "/run/agent.sock"},
      {"/tmp/x/agent.sock", "/tmp/x/agent.sock"},
      {"/tmp//x/agent.sock", "/tmp//x/agent.sock"},
      {"\\\\.\\pipe\\corvane-agent", "\\\\.\\pipe\\corvane-agent"},
      {"\\\\server\\pipe\\corvane-agent", "\\\\server\\pipe\\corvane-agent"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = AbsoluteLocalEndpoint(c.endpoint);
    ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.endpoint;
  }
}

// Reads until the end of the stream.
std::string ReadAll(Connection& connection) {
  std::string data;
  char buffer[256];
  for (;;) {
    auto n = connection.Read(buffer);
    if (!n || *n == 0) return data;
    data.append(buffer, *n);
  }
}

TEST(LocalSocketTest, ExchangeAndPeerProcess) {
  TempDir tmp;
  const std::string endpoint = tmp.Join("agent.sock");
  auto listener = ListenLocal(endpoint, "D:P");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ((*listener)->path(), endpoint);
  struct stat st {};
  ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  auto client = DialLocal(base::Context::Background(), endpoint);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server.has_value()) << server.error().message();

  ASSERT_TRUE((*client)->Write("ping"));
  char buffer[16];
  auto n = (*server)->Read(buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buffer, *n), "ping");
  // Both ends live in this process: each sees it as its peer.
  EXPECT_EQ((*client)->PeerProcessID(), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ((*server)->PeerProcessID(), static_cast<uint32_t>(::getpid()));

  // A large answer is written whole while the other side reads it.
  const std::string big(1 << 20, 'x');
  std::thread writer([&] {
    EXPECT_TRUE((*server)->Write(big));
    EXPECT_TRUE((*server)->Close());
  });
  EXPECT_EQ(ReadAll(**client), big);
  writer.join();
}

TEST(LocalSocketTest, DeadlinesAndClose) {
  TempDir tmp;
  auto listener = ListenLocal(tmp.Join("agent.sock"), "");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto client = DialLocal(base::Context::Background(), tmp.Join("agent.sock"));
  ASSERT_TRUE(client.has_value());
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server.has_value());

  char buffer[8];
  (*server)->SetReadDeadline(std::chrono::steady_clock::now());
  auto timed_out = (*server)->Read(buffer);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(kErrTimeout));

  // A write that cannot finish before its deadline (nobody reads) gives up.
  (*server)->SetWriteDeadline(std::chrono::steady_clock::now());
  auto stuck = (*server)->Write(std::string(16 << 20, 'z'));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_TRUE(stuck.error().Is(kErrTimeout));

  // Close on another thread wakes a read that waits without a deadline.
  (*server)->SetReadDeadline(std::nullopt);
  std::thread closer([&] { EXPECT_TRUE((*server)->Close()); });
  auto closed = (*server)->Read(buffer);
  closer.join();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(kErrClosed));
  EXPECT_TRUE((*server)->Close());  // again: nothing happens
  EXPECT_TRUE((*server)->Write("x").error().Is(kErrClosed));
  // The client sees the end of the stream, and writing to a closed peer is an error, not SIGPIPE.
  // (after what the timed-out write got through).
  const std::string rest = ReadAll(**client);
  EXPECT_EQ(rest.find_first_not_of('z'), std::string::npos);
  auto lost = (*client)->Write(std::string(1 << 20, 'y'));
  EXPECT_FALSE(lost.has_value());

  std::thread stopper([&] { (*listener)->Close(); });
  auto accepted = (*listener)->Accept();
  stopper.join();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_TRUE(accepted.error().Is(kErrClosed));
  // A closed listener refuses new clients instead of leaving them waiting.
  EXPECT_FALSE(DialLocal(base::Context::Background(), tmp.Join("agent.sock")).has_value());
}

TEST(LocalSocketTest, ReplacesStaleSocket) {
  TempDir tmp;
  const std::string endpoint = tmp.Join("agent.sock");
  {
    auto first = ListenLocal(endpoint, "");
    ASSERT_TRUE(first.has_value()) << first.error().message();
  }
  // Nobody listens on the leftover: dialling fails at once, and says so by its identity.
  auto refused = DialLocal(base::Context::Background(), endpoint);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrNotListening)) << refused.error().message();
  EXPECT_TRUE(LocalEndpointPresent(endpoint));

  auto second = ListenLocal(endpoint, "");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto client = DialLocal(base::Context::Background(), endpoint);
  EXPECT_TRUE(client.has_value());
}

TEST(LocalSocketTest, LiveSocketIsNeverTaken) {
  TempDir tmp;
  const std::string endpoint = tmp.Join("agent.sock");
  auto first = ListenLocal(endpoint, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto second = ListenLocal(endpoint, "");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kErrEndpointServed)) << second.error().message();
  EXPECT_EQ(second.error().message(),
            "pipe endpoint " + endpoint + ": another agent is serving this endpoint");
  // The first listener still serves its clients.
  auto client = DialLocal(base::Context::Background(), endpoint);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  (void)(*first)->Accept();  // the second's probe
  auto accepted = (*first)->Accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  ASSERT_TRUE((*client)->Write("x"));
  char byte = 0;
  auto got = (*accepted)->Read({&byte, 1});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(byte, 'x');
}

TEST(LocalSocketTest, CloseRemovesTheSocketOnlyWhileItIsItsOwn) {
  TempDir tmp;
  const std::string endpoint = tmp.Join("agent.sock");
  auto first = ListenLocal(endpoint, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  (*first)->Close();
  struct stat st {};
  EXPECT_NE(::lstat(endpoint.c_str(), &st), 0);

  // Another listener took the name after this one's file went away: its socket stays.
  auto old = ListenLocal(endpoint, "");
  ASSERT_TRUE(old.has_value()) << old.error().message();
  ASSERT_EQ(::unlink(endpoint.c_str()), 0);
  auto current = ListenLocal(endpoint, "");
  ASSERT_TRUE(current.has_value()) << current.error().message();
  (*old)->Close();
  ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
  EXPECT_TRUE(DialLocal(base::Context::Background(), endpoint).has_value());
}

TEST(LocalSocketTest, RefusesUnsafeEndpoints) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("file.sock"), "keep"));
  ASSERT_TRUE(MakeDirectory(tmp.Join("dir.sock")));
  ASSERT_TRUE(MakeSymlink(tmp.Join("elsewhere"), tmp.Join("link.sock")));
  for (const char* name : {"open", "sticky", "foreign", "group"}) {
    ASSERT_TRUE(MakeDirectory(tmp.Join(name)));
  }
  ASSERT_TRUE(ChangeMode(tmp.Join("open"), 0777));
  ASSERT_TRUE(ChangeMode(tmp.Join("sticky"), 01777));
  ASSERT_TRUE(ChangeOwner(tmp.Join("foreign"), testing::kNobodySID));
  ASSERT_TRUE(ChangeOwner(tmp.Join("group"), "S-1-5-18", testing::kNogroupSID));
  ASSERT_TRUE(ChangeMode(tmp.Join("group"), 0775));

  struct Case {
    std::string endpoint;
    bool untrusted;  // refused as an untrusted directory rather than for the entry
  };
  const Case cases[] = {
      {tmp.Join("file.sock"), false},        {tmp.Join("dir.sock"), false},
      {tmp.Join("link.sock"), false},        {tmp.Join("open/agent.sock"), true},
      {tmp.Join("sticky/agent.sock"), true}, {tmp.Join("foreign/agent.sock"), true},
      {tmp.Join("group/agent.sock"), true},
  };
  for (const Case& c : cases) {
    auto got = ListenLocal(c.endpoint, "");
    ASSERT_FALSE(got.has_value()) << c.endpoint;
    EXPECT_EQ(got.error().Is(kErrUntrustedOwner), c.untrusted)
        << c.endpoint << ": " << got.error().message();
  }
  // Nothing that was refused was touched.
  struct stat st {};
  ASSERT_EQ(::lstat(tmp.Join("file.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::lstat(tmp.Join("link.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The socket is bound through the directory's descriptor, so a path longer than a socket address
// can hold still works.
TEST(LocalSocketTest, LongPath) {
  TempDir tmp;
  std::string dir = tmp.path();
  for (int i = 0; i < 3; ++i) {
    dir += "/" + std::string(60, 'd');
    ASSERT_TRUE(MakeDirectory(dir));
  }
  const std::string endpoint = dir + "/agent.sock";
  ASSERT_GT(endpoint.size(), 108u);
  auto listener = ListenLocal(endpoint, "");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto client = DialLocal(base::Context::Background(), endpoint);
  EXPECT_TRUE(client.has_value()) << client.error().message();
}

// A listener whose queue is full is a pipe with every instance busy: a client waits for a free
// place until its context ends.
TEST(LocalSocketTest, DialWaitsWhileQueueIsFull) {
  TempDir tmp;
  const std::string path = tmp.Join("busy.sock");
  host::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // A backlog of 0 holds one connection; the next finds the queue full.
  auto first = DialLocal(base::Context::Background(), path);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto [canceled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto refused = DialLocal(canceled, path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::kErrCanceled)) << refused.error().message();

  std::optional<base::Result<std::unique_ptr<LocalConnection>>> waited;
  std::thread client([&] { waited = DialLocal(base::Context::Background(), path); });
  host::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  client.join();
  ASSERT_TRUE(waited->has_value()) << waited->error().message();
}

TEST(LocalSocketTest, DialFailsAtOnceWithoutEndpoint) {
  TempDir tmp;
  for (const char* name : {"none.sock", "none/x.sock"}) {
    auto missing = DialLocal(base::Context::Background(), tmp.Join(name));
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_TRUE(missing.error().Is(kErrNotExist)) << missing.error().message();
    EXPECT_FALSE(LocalEndpointPresent(tmp.Join(name)));
  }
  // A file that is no socket is no endpoint.
  ASSERT_TRUE(WriteFile(tmp.Join("plain"), "x").has_value());
  EXPECT_FALSE(LocalEndpointPresent(tmp.Join("plain")));
  EXPECT_FALSE(DialLocal(base::Context::Background(), "not absolute").has_value());
}

}  // namespace
}  // namespace corvane::platform
