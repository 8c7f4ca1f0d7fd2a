// RunProgramAs: a fresh program of another account, its input, output and exit code, and the
// sandbox steps taken before it starts. ClosedLoopbackPort: what dials its port meets a closed
// port, and no other socket can take the port while it is held, whichever reuse options it sets.
#include "platform/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvane::platform::testing {
namespace {

constexpr std::string_view kUser1000 = "S-1-22-1-1000";
constexpr std::string_view kGroup1000 = "S-1-22-2-1000";

base::Result<ProgramOutcome> Shell(std::string script, const ProgramAsOptions& options = {},
                                   std::string_view input = "") {
  return RunProgramAs(kUser1000, kGroup1000, options, {"/bin/sh", "-c", std::move(script)}, input);
}

TEST(RunProgramAsTest, ActsAsTheAccountWithItsGroups) {
  auto plain = Shell("id -u; id -g; id -G");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->exit_code, 0);
  EXPECT_EQ(plain->output, "1000\n1000\n1000\n");
  auto sudo = Shell("id -G", {.groups = {"S-1-22-2-27", "S-1-22-2-44"}});
  ASSERT_TRUE(sudo.has_value()) << sudo.error().message();
  EXPECT_EQ(sudo->output, "1000 27 44\n");
}

TEST(RunProgramAsTest, InputOutputAndExitCode) {
  // More than a pipe holds, both ways.
  std::string big(1 << 20, 'x');
  big += "end";
  auto echoed = RunProgramAs(kUser1000, kGroup1000, {}, {"/bin/cat"}, big);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed->exit_code, 0);
  EXPECT_EQ(echoed->output, big);
  auto code = Shell("printf partial; exit 7");
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(code->exit_code, 7);
  EXPECT_EQ(code->output, "partial");
}

// The program starts clean: no environment, no descriptor of this process but the standard
// streams, no blocked signal.
TEST(RunProgramAsTest, InheritsNothingElse) {
  auto environment = RunProgramAs(kUser1000, kGroup1000, {}, {"/usr/bin/env"});
  ASSERT_TRUE(environment.has_value()) << environment.error().message();
  EXPECT_EQ(environment->output, "");

  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, on purpose
  ASSERT_GE(leaked, 0);
  sigset_t usr1, before;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
  auto clean = Shell(fmt::format(
      "test -e /proc/self/fd/{} && echo leaked; grep '^SigBlk' /proc/self/status", leaked));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  EXPECT_EQ(clean->output, "SigBlk:\t0000000000000000\n");
}

TEST(RunProgramAsTest, SandboxSteps) {
  auto sandboxed = Shell("grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status",
                         {.groups = {}, .seccomp_sandbox = true});
  ASSERT_TRUE(sandboxed.has_value()) << sandboxed.error().message();
  EXPECT_EQ(sandboxed->output, "NoNewPrivs:\t1\nSeccomp:\t2\n");
  auto outside = Shell("readlink /proc/self/ns/user");
  ASSERT_TRUE(outside.has_value()) << outside.error().message();
  auto inside = Shell("readlink /proc/self/ns/user", {.groups = {}, .new_user_namespace = true});
  if (!inside) GTEST_SKIP() << "this host lets no account create a user namespace";
  EXPECT_NE(inside->output, outside->output);
}

// The program runs from a copy every account can reach, wherever it lies (a build folder below a
// home folder of mode 0700): a script too, whose interpreter opens it by its path.
TEST(RunProgramAsTest, AProgramBehindAFolderTheAccountCannotEnter) {
  TempDir tmp;
  const std::string closed = tmp.Join("closed");
  ASSERT_TRUE(MakeDirectory(closed));
  ASSERT_TRUE(ChangeMode(closed, 0700));
  const std::string program = closed + "/say";
  ASSERT_TRUE(WriteFile(program, "#!/bin/sh\necho \"$0\" \"$1\"\n"));
  ASSERT_TRUE(ChangeMode(program, 0755));
  auto ran = RunProgramAs(kUser1000, kGroup1000, {}, {program, "ran"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->output.ends_with("/say ran\n")) << ran->output;
  EXPECT_FALSE(ran->output.starts_with(closed)) << ran->output;
  auto denied = Shell(program + " ran");
  ASSERT_TRUE(denied.has_value()) << denied.error().message();
  EXPECT_NE(denied->exit_code, 0);
}

TEST(RunProgramAsTest, Failures) {
  struct Case {
    std::string_view user, group;
    std::vector<std::string> argv;
    std::string_view error;
  };
  const Case cases[] = {
      {kUser1000, kGroup1000, {}, "no program"},
      {"S-1-5-32-544", kGroup1000, {"/bin/true"}, "principal is not mapped"},
      {kUser1000, "bogus", {"/bin/true"}, "principal is not mapped"},
      {kUser1000, kGroup1000, {"/nonexistent/program"}, "open"},
      // A program the account may not run.
      {kUser1000, kGroup1000, {"/root"}, "execve"},
      {kUser1000, kGroup1000, {"/bin/sh", "-c", "kill -KILL $$"}, "ended by signal 9"},
  };
  for (const Case& c : cases) {
    auto ran = RunProgramAs(c.user, c.group, {}, c.argv);
    ASSERT_FALSE(ran.has_value()) << c.error;
    EXPECT_NE(ran.error().message().find(c.error), std::string::npos) << ran.error().message();
  }
}

// The loopback address of `family`, or its wildcard address.
struct Endpoint {
  int family;
  bool wildcard;
};

// A socket of `family` and `type` with SO_REUSEADDR (`options` bit 1) and SO_REUSEPORT (bit 2);
// -1 with errno when it cannot be opened.
int OpenSocket(int family, int type, int options) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  const int on = 1;
  if ((options & 1) != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if ((options & 2) != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  // A refusal that never came must not block the test for good.
  const timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

sockaddr_storage AddressOf(Endpoint where, int port) {
  sockaddr_storage address{};
  if (where.family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = where.wildcard ? in6addr_any : in6addr_loopback;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(where.wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    a4->sin_port = htons(static_cast<uint16_t>(port));
  }
  return address;
}

socklen_t LengthOf(Endpoint where) {
  return where.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The errno of binding a fresh socket (with the reuse `options`) to `where` at `port`, then
// listening on it for TCP; 0 when both worked.
int BindError(int type, Endpoint where, int port, int options) {
  const int fd = OpenSocket(where.family, type, options);
  if (fd < 0) return errno;
  const sockaddr_storage address = AddressOf(where, port);
  int error = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(where)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    error = errno;
  }
  ::close(fd);
  return error;
}

// The errno a client meets dialling `where` at `port`: for TCP its connection, for UDP the answer
// to a datagram from its connected socket; 0 when nothing refused it.
int DialError(int type, Endpoint where, int port) {
  const int fd = OpenSocket(where.family, type, 0);
  if (fd < 0) return errno;
  const sockaddr_storage address = AddressOf(where, port);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(where)) != 0) {
    error = errno;
  } else if (type == SOCK_DGRAM) {
    char answer[16];
    if (::send(fd, "?", 1, 0) != 1 || ::recv(fd, answer, sizeof(answer), 0) < 0) error = errno;
  }
  ::close(fd);
  return error;
}

TEST(ClosedLoopbackPortTest, RefusesAndCannotBeTaken) {
  constexpr Endpoint kIPv4{AF_INET, false}, kIPv6{AF_INET6, false}, kAnyIPv4{AF_INET, true},
      kAnyIPv6{AF_INET6, true};
  struct Case {
    std::string name;
    int type;
    std::vector<Endpoint> dialled;  // each refused
    std::vector<Endpoint> taken;    // each refused to another socket, whatever its options
  } cases[] = {
      {"tcp", SOCK_STREAM, {kIPv4, kIPv6}, {kIPv4, kIPv6, kAnyIPv4, kAnyIPv6}},
      {"udp", SOCK_DGRAM, {kIPv4}, {kIPv4, kAnyIPv4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.type == SOCK_STREAM ? ClosedLoopbackPort::TCP() : ClosedLoopbackPort::UDP();
    ASSERT_TRUE(held) << held.error().message();
    const int port = held->port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(held->Address(), "127.0.0.1:" + std::to_string(port));
    for (const Endpoint& e : c.dialled) {
      EXPECT_EQ(DialError(c.type, e, port), ECONNREFUSED) << "family " << e.family;
    }
    for (const Endpoint& e : c.taken) {
      for (int options : {0, 1, 2, 3}) {
        EXPECT_EQ(BindError(c.type, e, port, options), EADDRINUSE)
            << "family " << e.family << " wildcard " << e.wildcard << " options " << options;
      }
    }
    // A move hands the port over without letting it go.
    const ClosedLoopbackPort moved = std::move(*held);
    EXPECT_EQ(moved.port(), port);
    EXPECT_EQ(BindError(c.type, kIPv4, port, 0), EADDRINUSE);
    EXPECT_EQ(DialError(c.type, kIPv4, port), ECONNREFUSED);
  }
}

}  // namespace
}  // namespace corvane::platform::testing
