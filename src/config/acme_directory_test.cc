/*
 * Checks the canonical spelling of ACME directory URLs, the errors for URLs that have none, and
 * the built-in CA table. The first two tests pass raw URLs to normalizedACMEDirectory and compare
 * the whole result or message. The others walk the table and check that lookups match it byte for
 * byte. The preset IDs and their order are written out here a second time, so a change to the
 * table must be repeated here.
 */
#include "config/acme_directory.h"

#include <gtest/gtest.h>

#include <set>

#include "config/identifiers.h"

namespace corvane::config {
namespace {

TEST(NormalizedACMEDirectoryTest, CanonicalSpelling) {
  // The literal with \xc3\xbc is split in two because the following "c" is a hex digit and would
  // otherwise be read as part of the escape.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"https://acme.example.org/directory", "https://acme.example.org/directory"},
      {"HTTPS://ACME.Example.ORG/directory", "https://acme.example.org/directory"},
      {"https://acme.example.org./directory", "https://acme.example.org/directory"},
      {"https://acme.example.org:443/directory", "https://acme.example.org/directory"},
      {"https://acme.example.org:00443/directory", "https://acme.example.org/directory"},
      {"https://acme.example.org:8443/directory", "https://acme.example.org:8443/directory"},
      {"https://acme.example.org:08443/directory", "https://acme.example.org:8443/directory"},
      {"https://acme.example.org:/directory", "https://acme.example.org/directory"},
      {"https://acme.example.org", "https://acme.example.org/"},
      {"https://acme.example.org/", "https://acme.example.org/"},
      {"https://acme.example.org/Directory", "https://acme.example.org/Directory"},  // path kept
      {"https://acme.example.org/a%2Fb", "https://acme.example.org/a%2Fb"},
      {"https://acme.example.org/a b", "https://acme.example.org/a%20b"},
      {"https://b\xc3\xbc"
       "cher.example/dir",
       "https://xn--bcher-kva.example/dir"},
      {"https://localhost:14000/dir", "https://localhost:14000/dir"},
      {"https://192.0.2.1/dir", "https://192.0.2.1/dir"},
      {"https://[2001:DB8:0::1]/dir", "https://[2001:db8::1]/dir"},
      {"https://[2001:db8::1]:443/dir", "https://[2001:db8::1]/dir"},
      {"https://[2001:db8::1]:8443/dir", "https://[2001:db8::1]:8443/dir"},
      {"https://[::ffff:192.0.2.1]/dir", "https://192.0.2.1/dir"},
      {"https://acme-v02.api.letsencrypt.org/directory",
       "https://acme-v02.api.letsencrypt.org/directory"},
  };
  for (const auto& c : cases) {
    auto got = normalizedACMEDirectory(c.in);
    // The assertion leaves the test before *got is read on a failure. Its message is evaluated
    // only when it fails, so error() is not called on a success.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The kHTTPSRequired rows are refused before host and port are examined: another scheme, a query,
// a user name, or no scheme at all. Among the ports, the long run of nines must be rejected rather
// than wrap around to a number in range. The host rows cover an underscore, a wildcard, an IPv6
// zone and a lone dot.
TEST(NormalizedACMEDirectoryTest, Errors) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://acme.example.org/dir", kHTTPSRequired},
      {"https://acme.example.org/dir?x=1", kHTTPSRequired},
      {"https://user@acme.example.org/dir", kHTTPSRequired},
      {"acme.example.org", kHTTPSRequired},
      {"https://acme.example.org:0/dir", kInvalidACMEDirectoryPort},
      {"https://acme.example.org:70000/dir", kInvalidACMEDirectoryPort},
      {"https://acme.example.org:65536/dir", kInvalidACMEDirectoryPort},
      {"https://acme.example.org:99999999999999999999/dir", kInvalidACMEDirectoryPort},
      {"https://acme_ca.example.org/dir", kInvalidACMEDirectoryHost},
      {"https://acme*.example.org/dir", kInvalidACMEDirectoryHost},
      {"https://[fe80::1%25eth0]/dir", kInvalidACMEDirectoryHost},
      {"https://./dir", kInvalidACMEDirectoryHost},
  };
  for (const auto& c : cases) {
    auto got = normalizedACMEDirectory(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
  // 65535 is the highest valid port; together with the 65536 row above it fixes the boundary from
  // both sides.
  auto max = normalizedACMEDirectory("https://acme.example.org:65535/dir");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(*max, "https://acme.example.org:65535/dir");
}

TEST(ACMEPresetsTest, TableOrderAndShape) {
  const std::string_view ids[] = {"letsencrypt-staging",
                                  "letsencrypt-production",
                                  "zerossl",
                                  "sslcom-ecc",
                                  "sslcom-rsa",
                                  "actalis",
                                  "google-production",
                                  "google-staging",
                                  "digicert-us",
                                  "digicert-eu",
                                  "digicert-jp",
                                  "sectigo-dv",
                                  "sectigo-ov",
                                  "globalsign-atlas"};
  const auto presets = ACMEPresets();
  // This must stop the test on a mismatch, because the loop below uses the preset index to read
  // ids.
  ASSERT_EQ(presets.size(), std::size(ids));
  std::set<std::string_view> directories;
  for (size_t i = 0; i < presets.size(); ++i) {
    const ACMEPreset& p = presets[i];
    EXPECT_EQ(p.ID, ids[i]);
    // Only the two Let's Encrypt presets work without an EAB key, so a new preset without one
    // needs a change here.
    EXPECT_EQ(p.EABRequired, !p.ID.starts_with("letsencrypt-")) << p.ID;
    EXPECT_TRUE(HTTPS(p.Directory).has_value()) << p.ID;
    // insert() reports false for a duplicate. Directories must be unique because a lookup returns
    // the first match, which would leave a later duplicate unreachable.
    EXPECT_TRUE(directories.insert(p.Directory).second) << p.ID;
    // Sources only for the CAs with regional or per-service directory pages.
    const bool sourced =
        p.ID.starts_with("digicert-") || p.ID.starts_with("sectigo-") || p.ID == "globalsign-atlas";
    EXPECT_EQ(!p.Source.empty(), sourced) << p.ID;
    if (sourced) {
      EXPECT_TRUE(HTTPS(p.Source).has_value()) << p.ID;
    }
  }
  EXPECT_EQ(presets[0].Name, "Let's Encrypt \xe2\x80\x94 staging (test certificates)");
  EXPECT_EQ(presets[1].Name, "Let's Encrypt \xe2\x80\x94 production");
  EXPECT_EQ(presets[6].Name, "Google Trust Services \xe2\x80\x94 production");
  EXPECT_EQ(presets[7].Name, "Google Trust Services \xe2\x80\x94 staging (test certificates)");
  EXPECT_EQ(presets[8].Name, "DigiCert \xe2\x80\x94 US");
  EXPECT_EQ(presets[9].Name, "DigiCert \xe2\x80\x94 EU");
  EXPECT_EQ(presets[10].Name, "DigiCert \xe2\x80\x94 Japan");
  EXPECT_EQ(presets[11].Name, "Sectigo \xe2\x80\x94 DV");
  EXPECT_EQ(presets[12].Name, "Sectigo \xe2\x80\x94 OV");
  EXPECT_EQ(presets[13].Name, "GlobalSign Atlas \xe2\x80\x94 EMEA");
  // The three regional DigiCert presets cite the same page.
  EXPECT_EQ(presets[9].Source, presets[8].Source);
  EXPECT_EQ(presets[10].Source, presets[8].Source);
}

// One extra slash, a trailing space, a changed letter case or an explicit :443 is enough to miss.
// That includes the upper-case host and the :443 form, which normalizedACMEDirectory would rewrite
// to the matching URL.
TEST(ACMEPresetsTest, MatchedByteForByte) {
  struct Case {
    std::string_view directory;
    std::string_view want;  // preset ID, empty for none
  } cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "letsencrypt-production"},
      {"https://acme-staging-v02.api.letsencrypt.org/directory", "letsencrypt-staging"},
      {"https://acme.zerossl.com/v2/DV90", "zerossl"},
      {"https://acme.sectigo.com/v2/OV", "sectigo-ov"},
      {"https://acme-v02.api.letsencrypt.org/directory/", ""},
      {"https://ACME-v02.api.letsencrypt.org/directory", ""},
      {"https://acme-v02.api.letsencrypt.org:443/directory", ""},
      {"https://acme-v02.api.letsencrypt.org/directory ", ""},
      {"https://acme.zerossl.com/v2/dv90", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto preset = ACMEPresetForDirectory(c.directory);
    if (c.want.empty()) {
      EXPECT_FALSE(preset.has_value()) << c.directory;
    } else {
      // Stops here on a miss, since the lines below read through the optional.
      ASSERT_TRUE(preset.has_value()) << c.directory;
      EXPECT_EQ(preset->ID, c.want);
      EXPECT_EQ(preset->Directory, c.directory);
    }
  }
  // Each preset must be found through its own directory and come back as itself, which fails if an
  // earlier entry has the same URL.
  for (const ACMEPreset& p : ACMEPresets()) {
    EXPECT_EQ(ACMEPresetForDirectory(p.Directory)->ID, p.ID);
  }
}

// Staging counts as Let's Encrypt as well as production, and the comparison is as strict as the
// preset lookup: a trailing slash or an upper-case host gives false.
TEST(ACMEPresetsTest, LetsEncrypt) {
  EXPECT_TRUE(LetsEncrypt("https://acme-v02.api.letsencrypt.org/directory"));
  EXPECT_TRUE(LetsEncrypt("https://acme-staging-v02.api.letsencrypt.org/directory"));
  EXPECT_FALSE(LetsEncrypt("https://acme-v02.api.letsencrypt.org/directory/"));
  EXPECT_FALSE(LetsEncrypt("https://ACME-v02.api.letsencrypt.org/directory"));
  EXPECT_FALSE(LetsEncrypt("https://acme.zerossl.com/v2/DV90"));
  EXPECT_FALSE(LetsEncrypt(""));
}

}  // namespace
}  // namespace corvane::config
