/*
 * Checks AdapterDNSServers through real files written to temporary directories. A table of
 * configurations covers parsing, address normalisation and skipped values, and compares each
 * result in order. A second test covers the two failures that are easy to stage, a missing file
 * and an oversized one, by a fragment of the error message.
 */
#include "platform/adapter_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(AdapterDNSServers, ReadsNameserverLines) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> want;
  };
  // Skipped values still expect success with a shorter or empty list. For fe80::1%12 the zone is
  // taken as a number unless an interface is called 12, and the fe80::1%lo case relies on the
  // loopback interface having index 1.
  const std::vector<Case> cases = {
      {"plain", "nameserver 192.0.2.53\nnameserver 2001:db8::53\n", {"192.0.2.53", "2001:db8::53"}},
      {"comments, options and blanks",
       "# generated\nsearch example.org\n\n  nameserver\t192.0.2.1  # main\n; nameserver "
       "192.0.2.9\n"
       "options ndots:2\nnameserver 192.0.2.2",
       {"192.0.2.1", "192.0.2.2"}},
      {"CRLF line ends",
       "nameserver 192.0.2.1\r\nnameserver 192.0.2.2\r\n",
       {"192.0.2.1", "192.0.2.2"}},
      {"duplicates kept for the caller",
       "nameserver 192.0.2.1\nnameserver 192.0.2.1\n",
       {"192.0.2.1", "192.0.2.1"}},
      {"site-local IPv6 skipped",
       "nameserver fec0::1\nnameserver feff::1\nnameserver fe80::1%12\n",
       {"fe80::1%12"}},
      {"numeric zone of the loopback interface by name", "nameserver fe80::1%lo\n", {"fe80::1%1"}},
      {"unknown zone or no address skipped",
       "nameserver fe80::1%nosuchif0\nnameserver dns.example\nnameserver 192.0.2.256\n"
       "nameserver 192.0.2.1%3\nnameserver\n",
       {}},
      {"IPv6 in standard text", "nameserver 2001:DB8:0:0::1\n", {"2001:db8::1"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const std::string path = tmp.Join("resolv.conf");
    ASSERT_TRUE(testing::WriteFile(path, c.config));
    base::Result<std::vector<std::string>> got = AdapterDNSServers(path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(AdapterDNSServers, Failures) {
  testing::TempDir tmp;
  base::Result<std::vector<std::string>> got = AdapterDNSServers(tmp.Join("missing"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("cannot open"));

  const std::string big = tmp.Join("big");
  // One byte over the cap, the smallest size that must fail. The content is a single comment line,
  // which would parse to an empty list, so only the size check can reject it.
  ASSERT_TRUE(testing::WriteFile(big, std::string(kMaxResolverConfigBytes + 1, '#')));
  got = AdapterDNSServers(big);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("exceeds size limit"));
}

}  // namespace
}  // namespace corvane::platform
