/*
 * Checks how a platform URL is put together from a base and a route, and which URLs with a query
 * pass the allow check. The first two tests are tables of inputs and wanted results. The last one
 * runs the real endpoint table through the same functions, so a new entry there is tested without
 * an edit here. Nothing is sent over a network.
 */
#include "cloud/endpoints.h"

#include <gtest/gtest.h>

#include <set>

#include "config/identifiers.h"

namespace corvane::cloud {
namespace {

constexpr std::string_view kUUID = "3f2b8c1e-9d4a-4e6b-8f7c-2a1d0e9b5c43";

// Trailing slashes on the base, one or three, fold into a single separator, while a port and a
// path such as /tenant are kept.
TEST(APITest, JoinsBaseAndRoute) {
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"https://platform.example", "https://platform.example/api/v1/agents/heartbeat"},
      {"https://platform.example/", "https://platform.example/api/v1/agents/heartbeat"},
      {"https://platform.example///", "https://platform.example/api/v1/agents/heartbeat"},
      {"https://platform.example:8443/tenant",
       "https://platform.example:8443/tenant/api/v1/agents/heartbeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(API(c.base, "agents/heartbeat"), c.want) << c.base;
  // A route with a placeholder gets the argument in its place; one without is returned as it
  // stands.
  EXPECT_EQ(Route(kIssuePrivateCAEndpoint, kUUID),
            std::string("private-cas/") + std::string(kUUID) + "/issue");
  EXPECT_EQ(Route(kValidateEndpoint), "auth/me");
}

TEST(AllowedQueryEndpointTest, OnlyTheThreeForms) {
  const std::string o = "https://platform.example";
  const std::string crl = o + "/api/v1/crl-monitors/agent/all";
  const std::string adcs = o + "/api/v1/adcs-templates/agent/all";
  const std::string ignored = o + "/api/v1/trusted-cas/ignored.json";
  const std::string org = std::string(kUUID);
  struct Case {
    std::string url;
    bool want;
  };
  // Neighbouring rows pin the limits: limit=1 and limit=500 pass, 0 and 501 fail, so the range is
  // 1 to 500 inclusive. Both paging keys must be present, in either order. A repeated known key is
  // accepted, but an unknown key refuses the whole URL.
  const Case cases[] = {
      {crl + "?offset=0&limit=500", true},
      {crl + "?limit=500&offset=1000", true},
      {adcs + "?offset=500&limit=1", true},
      {"https://platform.example:8443/api/v1/crl-monitors/agent/all?offset=0&limit=500", true},
      {crl + "?offset=0&limit=500&offset=-1", true},  // the first value of a key counts
      {crl + "?offset=%30&limit=500", true},          // values are unescaped
      {ignored + "?organization=" + org, true},
      {ignored + "?organization=" + org + "&organization=x", true},
      {crl + "?offset=-1&limit=500", false},
      {crl + "?offset=0&limit=0", false},
      {crl + "?offset=0&limit=501", false},
      {crl + "?offset=0&limit=500&x=1", false},
      {crl + "?offset=0", false},
      {crl + "?offset=a&limit=500", false},
      {crl + "?offset=0;limit=500", false},
      {crl + "?offset=%zz&limit=500", false},
      {crl + "?offset=0&limit=500#frag", false},
      {crl + "/?offset=0&limit=500", false},
      {crl, false},
      {ignored + "?organization=not-a-uuid", false},
      {ignored + "?organization=00000000-0000-0000-0000-000000000000", false},
      {ignored + "?organization=" + org + "&offset=0", false},
      {adcs + "?organization=" + org, false},
      {o + "/api/v1/agents/heartbeat?offset=0&limit=500", false},
      {o + "/tenant/api/v1/crl-monitors/agent/all?offset=0&limit=500", false},  // not a bare origin
      {"http://platform.example/api/v1/crl-monitors/agent/all?offset=0&limit=500", false},
      {"https://user:pw@platform.example/api/v1/crl-monitors/agent/all?offset=0&limit=500", false},
      {"https:///api/v1/crl-monitors/agent/all?offset=0&limit=500", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedQueryEndpoint(c.url), c.want) << c.url;
}

// Every route in the table makes a URL that the request path accepts, with its query where it
// has one, so no operation can be refused by the URL rules.
TEST(EndpointTableTest, RoutesPassTheURLRules) {
  const std::set<std::string_view> methods = {"GET", "POST", "PUT", "DELETE"};
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(std::string(e.operation) + " " + std::string(e.route));
    EXPECT_TRUE(methods.contains(e.method));
    EXPECT_GT(e.answer_limit, 0u);
    // 8u << 20 is 8,388,608 bytes, the largest answer an endpoint may allow.
    EXPECT_LE(e.answer_limit, 8u << 20);
    // API puts the slash before the route itself, so a leading one would be doubled.
    EXPECT_FALSE(e.route.starts_with("/"));
    std::string url = API("https://platform.example", Route(e, kUUID));
    if (e.query.empty()) {
      // An endpoint without a query is judged by config::HTTPS alone; the query check must refuse
      // its bare URL.
      EXPECT_TRUE(config::HTTPS(url).has_value()) << url;
      EXPECT_FALSE(allowedQueryEndpoint(url));
    } else {
      std::string query(e.query);
      // Swaps the three characters of <n> for a number. Just the first marker of a kind is
      // replaced, so a template that repeats one would keep it and fail below.
      if (auto at = query.find("<n>"); at != std::string::npos) query.replace(at, 3, "1500");
      if (auto at = query.find("<id>"); at != std::string::npos) query.replace(at, 4, kUUID);
      EXPECT_TRUE(allowedQueryEndpoint(url + "?" + query)) << url << "?" << query;
    }
  }
}

}  // namespace
}  // namespace corvane::cloud
