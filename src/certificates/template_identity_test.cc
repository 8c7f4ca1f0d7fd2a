/*
 * Checks how the two certificate template extensions are decoded, from a table of extension values
 * and the strings expected from them. A TemplateCase is built into a certificate, written as PEM
 * and read back, so its values go through Parse before TemplateIdentity sees them. The outcome is
 * compared twice: as TemplateIdentity returns it and as the Facts of the certificate carry it. An
 * empty expected string stands for an absent or rejected value.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "certificates/facts.h"
#include "certificates/parse.h"
#include "testing/pki.h"

namespace corvane::certificates {
namespace {

namespace pki = corvane::testing;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSequence = 0x30;
// Taken from the test helpers, not from the decoder's own constants, so a case that expects a
// value also fails when the two disagree on an id.
const std::string kNameOID(pki::kTemplateNameOID);
const std::string kInfoOID(pki::kTemplateInformationOID);

// `value` becomes the whole extension value with no wrapping, which lets a case supply a bare
// string, trailing bytes or broken DER.
pki::RawExtension NameExt(Bytes value) { return {kNameOID, false, std::move(value)}; }
pki::RawExtension InfoExt(Bytes value) { return {kInfoOID, false, std::move(value)}; }
Bytes Seq(Bytes content) { return pki::DERElement(kSequence, content); }
Bytes Str(int type, std::string_view s) { return pki::DERString(type, s); }

struct TemplateCase {
  // Becomes part of the gtest name, so it must be unique in the table and hold letters, digits and
  // underscores alone.
  std::string name;
  std::vector<pki::RawExtension> extensions;
  std::string oid;
  std::string template_name;
};

std::vector<TemplateCase> TemplateCases() {
  const Bytes oid1 = pki::DEROID("1.3.6.1.4.1.311.21.8.1.2");
  const Bytes oid2 = pki::DEROID("1.3.6.1.4.1.311.21.8.9.9.9");
  // A well-formed INTEGER: put where a string or an OID belongs, it shows rejection by type rather
  // than by bad encoding.
  const Bytes v100 = pki::DERInteger(100);
  // Several byte cases turn on one detail. `30 81 05` spends a long-form length on 5, which DER
  // requires in short form. `30 05` announces 5 content bytes where 3 follow. An odd BMPString
  // length leaves half of a two-byte unit. The lone surrogate D800 becomes U+FFFD, written EF BF
  // BD; the literal is split after it since `B` would be read as another hex digit. In `06 02 2B
  // 80` the last byte has its continuation bit set, so the OID never ends.
  return {
      {"none", {}, "", ""},
      {"utf8_name", {pki::TemplateNameExtension("WebServer")}, "", "WebServer"},
      {"printable_name",
       {pki::TemplateNameExtension("Web Server (v2)", V_ASN1_PRINTABLESTRING)},
       "",
       "Web Server (v2)"},
      {"ia5_name", {pki::TemplateNameExtension("web@corp", V_ASN1_IA5STRING)}, "", "web@corp"},
      {"t61_name", {pki::TemplateNameExtension("Legacy", V_ASN1_T61STRING)}, "", "Legacy"},
      {"general_name",
       {pki::TemplateNameExtension("General", V_ASN1_GENERALSTRING)},
       "",
       "General"},
      {"numeric_name",
       {pki::TemplateNameExtension("2024 01", V_ASN1_NUMERICSTRING)},
       "",
       "2024 01"},
      {"bmp_name", {pki::TemplateNameExtension("Wébsërver", V_ASN1_BMPSTRING)}, "", "Wébsërver"},
      {"bmp_name_outside_bmp",
       {pki::TemplateNameExtension("Tpl\xF0\x9F\x94\x92", V_ASN1_BMPSTRING)},
       "",
       "Tpl\xF0\x9F\x94\x92"},
      // The form Windows certification authorities write: a bare BMPString.
      {"bare_bmp_string", {NameExt(Str(V_ASN1_BMPSTRING, "WebServer"))}, "", "WebServer"},
      {"bare_utf8_string", {NameExt(Str(V_ASN1_UTF8STRING, "Bare"))}, "", "Bare"},
      {"bare_string_trailing_bytes",
       {NameExt(pki::Concat({Str(V_ASN1_BMPSTRING, "Web"), Bytes{0x00}}))},
       "",
       ""},
      {"last_decodable_name_wins",
       {pki::TemplateNameExtension("First"), pki::TemplateNameExtension("Second")},
       "",
       "Second"},
      {"undecodable_later_name_keeps_earlier",
       {pki::TemplateNameExtension("First"), NameExt(v100)},
       "",
       "First"},
      {"name_sequence_of_two_strings",
       {NameExt(Seq(pki::Concat({Str(V_ASN1_UTF8STRING, "a"), Str(V_ASN1_UTF8STRING, "b")})))},
       "",
       ""},
      {"name_trailing_bytes",
       {NameExt(pki::Concat({pki::TemplateNameExtension("Web").value, Bytes{0x00}}))},
       "",
       ""},
      {"name_not_a_string", {NameExt(Seq(v100))}, "", ""},
      {"name_empty_sequence", {NameExt(Seq({}))}, "", ""},
      {"name_set_instead_of_sequence",
       {NameExt(pki::DERElement(0x31, Str(V_ASN1_UTF8STRING, "Web")))},
       "",
       ""},
      {"name_printable_with_forbidden_character",
       {pki::TemplateNameExtension("web@corp", V_ASN1_PRINTABLESTRING)},
       "",
       ""},
      {"name_utf8_invalid", {pki::TemplateNameExtension("bad\xFF", V_ASN1_UTF8STRING)}, "", ""},
      {"bmp_name_with_terminator",
       {NameExt(Seq(pki::DERElement(0x1E, Bytes{0x00, 'W', 0x00, 'e', 0x00, 'b', 0x00, 0x00})))},
       "",
       "Web"},
      {"bmp_name_unpaired_surrogate",
       {NameExt(Seq(pki::DERElement(0x1E, Bytes{0x00, 'A', 0xD8, 0x00, 0x00, 'B'})))},
       "",
       "A\xEF\xBF\xBD"
       "B"},
      {"name_bmp_odd_length",
       {NameExt(Seq(pki::DERElement(0x1E, Bytes{0x00, 0x41, 0x00})))},
       "",
       ""},
      {"name_long_form_length",
       {NameExt(Bytes{0x30, 0x81, 0x05, 0x0C, 0x03, 'W', 'e', 'b'})},
       "",
       ""},
      {"name_truncated", {NameExt(Bytes{0x30, 0x05, 0x0C, 0x03, 'W'})}, "", ""},
      {"info",
       {pki::TemplateInformationExtension("1.3.6.1.4.1.311.21.8.1.2")},
       "1.3.6.1.4.1.311.21.8.1.2",
       ""},
      {"info_oid_only", {InfoExt(Seq(oid1))}, "1.3.6.1.4.1.311.21.8.1.2", ""},
      {"info_versions_not_read",
       {InfoExt(Seq(pki::Concat({oid1, Bytes{0xFF, 0xFF}})))},
       "1.3.6.1.4.1.311.21.8.1.2",
       ""},
      {"info_first_element_not_oid", {InfoExt(Seq(pki::Concat({v100, oid1})))}, "", ""},
      {"info_trailing_bytes", {InfoExt(pki::Concat({Seq(oid1), Bytes{0x05, 0x00}}))}, "", ""},
      {"info_not_sequence", {InfoExt(pki::DERElement(0x31, oid1))}, "", ""},
      {"info_bare_oid", {InfoExt(oid1)}, "", ""},
      {"info_empty_sequence", {InfoExt(Seq({}))}, "", ""},
      {"info_malformed_oid", {InfoExt(Seq(Bytes{0x06, 0x02, 0x2B, 0x80}))}, "", ""},
      {"last_decodable_info_wins",
       {InfoExt(Seq(oid1)), InfoExt(Seq(oid2)), InfoExt(Seq({}))},
       "1.3.6.1.4.1.311.21.8.9.9.9",
       ""},
      {"both",
       {pki::TemplateInformationExtension("1.3.6.1.4.1.311.21.8.1.2"),
        pki::TemplateNameExtension("WebServer")},
       "1.3.6.1.4.1.311.21.8.1.2",
       "WebServer"},
      {"other_extension_with_template_like_value",
       {{"1.3.6.1.4.1.311.20.3", false, pki::TemplateNameExtension("Other").value}},
       "",
       ""},
  };
}

// gtest finds this by argument-dependent lookup and prints the case name on failure instead of the
// raw bytes of the struct.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

class TemplateIdentityTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateIdentityTest, DecodesTheTemplateExtensions) {
  const TemplateCase& c = GetParam();
  pki::CertOptions o;
  o.extensions = c.extensions;
  auto certs = Parse(pki::MakeCert(o).PEM());
  // Must stop the test here on failure: `front()` below needs a parsed certificate.
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  const auto [oid, name] = TemplateIdentity(certs->front());
  EXPECT_EQ(oid, c.oid);
  EXPECT_EQ(name, c.template_name);
  const Facts f = From(certs->front());
  EXPECT_EQ(f.TemplateOID, c.oid);
  EXPECT_EQ(f.TemplateName, c.template_name);
}

INSTANTIATE_TEST_SUITE_P(Extensions, TemplateIdentityTest, ::testing::ValuesIn(TemplateCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::certificates
