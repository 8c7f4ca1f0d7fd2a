#include "certificates/inventory.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace corvane::certificates {
namespace {

namespace json = base::json;

Facts Sample() {
  Facts f;
  f.Subject = "www.example.test";
  f.Issuer = "Issuing CA";
  f.Thumbprint = "AB12";
  f.SHA256 = "ab12";
  f.PublicKeySHA256 = "cd34";
  f.SerialNumber = "0F1";
  f.Extensions = {{"2.5.29.19", true, "MAA="}};
  f.NotBefore = base::Time::Date(2026, 3, 1, 12, 0, 0, 999'000'000);
  f.NotAfter = base::Time::Date(2026, 5, 30, 12, 0, 0);
  f.CertificateB64 = "MIIB";
  f.DiscoveryKind = "adcs_template";
  f.AdcsTemplateName = "WebServer";
  return f;
}

TEST(Inventory, HTTPSRow) {
  Facts f = Sample();
  f.Source = "https";
  f.Location = "ignored for https";
  EXPECT_EQ(json::Marshal(Inventory(f, "HOST01", "www.example.test", 8443, "seen by probe")),
            R"({"certificate_b64":"MIIB","computer_name":"HOST01",)"
            R"("extensions":[{"oid":"2.5.29.19","critical":true,"value_b64":"MAA="}],)"
            R"("fingerprint_sha256":"ab12","friendly_name":null,"is_ca":false,)"
            R"("issuer_cn":"Issuing CA","not_after":"2026-05-30T12:00:00Z",)"
            R"("not_before":"2026-03-01T12:00:00Z","notes":"seen by probe","owner":null,)"
            R"("public_key_sha256":"cd34","run_as":null,"serial_number":"0F1",)"
            R"("source_method":"https","store_path":null,"subject_cn":"www.example.test",)"
            R"("target_host":"www.example.test","target_port":8443,"thumbprint":"AB12"})");
}

TEST(Inventory, StoreRowWithTemplateDiscovery) {
  Facts f = Sample();
  f.Source = "local_store";
  f.Location = "LocalMachine/My";
  f.IsCA = true;
  auto row = Inventory(f, "HOST01", "unused.example.test", 443, "");
  EXPECT_EQ(row.size(), 22u);
  EXPECT_TRUE(row.at("target_host").is_null());
  EXPECT_TRUE(row.at("target_port").is_null());
  EXPECT_EQ(row.at("store_path").text(), "LocalMachine/My");
  EXPECT_EQ(row.at("discovery_kind").text(), "adcs_template");
  EXPECT_EQ(row.at("template_name").text(), "WebServer");
  EXPECT_TRUE(row.at("is_ca").bool_value());
  EXPECT_EQ(row.at("notes").text(), "");
}

TEST(Inventory, DiscoveryKindOnlyOffHTTPS) {
  Facts f = Sample();
  f.Source = "file";
  f.DiscoveryKind = "file_scan";
  auto row = Inventory(f, "HOST01", "", 0, "");
  EXPECT_EQ(row.at("discovery_kind").text(), "file_scan");
  EXPECT_EQ(row.count("template_name"), 0u);
  EXPECT_EQ(row.size(), 21u);

  f.DiscoveryKind = "";
  EXPECT_EQ(Inventory(f, "HOST01", "", 0, "").count("discovery_kind"), 0u);

  f.Source = "https";
  f.DiscoveryKind = "adcs_template";
  row = Inventory(f, "HOST01", "h", 1, "");
  EXPECT_EQ(row.count("discovery_kind"), 0u);
  EXPECT_EQ(row.count("template_name"), 0u);
  EXPECT_EQ(row.size(), 20u);
}

TEST(Inventory, LongTextsAreCut) {
  Facts f = Sample();
  f.Source = "local_store";
  f.Subject = std::string(300, 's');
  f.Issuer = std::string(256, 'i');
  std::string location;
  for (int i = 0; i < 401; i++) location += "ö";
  f.Location = location;
  const std::string computer(300, 'c');
  auto row = Inventory(f, computer, "", 0, std::string(5000, 'n'));
  EXPECT_EQ(row.at("subject_cn").text(), std::string(255, 's'));
  EXPECT_EQ(row.at("issuer_cn").text(), std::string(255, 'i'));
  EXPECT_EQ(row.at("computer_name").text(), std::string(255, 'c'));
  EXPECT_EQ(row.at("store_path").text(), location.substr(0, 800));
  EXPECT_EQ(row.at("notes").text().size(), 5000u);  // notes are not cut
}

TEST(Inventory, NoExtensionsIsNull) {
  Facts f = Sample();
  f.Extensions.clear();
  EXPECT_TRUE(Inventory(f, "", "", 0, "").at("extensions").is_null());
}

}  // namespace
}  // namespace corvane::certificates
