/*
 * Checks how a CA record is validated, normalised and summarised, and how its root certificate is
 * read, compared and fingerprinted. The fixture takes one valid record from a fake CA; its tests
 * copy that record, change something and look at the result, while the test of an expired CA
 * builds certificates with dates of its own. Failures are compared by their whole text, and an
 * empty text means success, so rewording an error in the checked code means changing it here too.
 */
#include "privateca/ca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/bind.h"
#include "base/strings.h"
#include "certificates/parse.h"
#include "privateca/test_fixtures.h"
#include "testing/fake_private_ca.h"
#include "testing/pki.h"

namespace corvane::privateca {
namespace {

using fixtures::ErrorText;
using fixtures::kNow;
using fixtures::RecordOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Start of validity of the old root below. With its 3650 days the root runs to the end of 2029, so
// it covers the issuing certificate that starts on 1 March 2024.
const base::Time kDay0 = base::Time::Date(2020, 1, 1);

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Goes through the PEM text to get the parsed type that Fingerprint takes, so expected values come
// from the certificate itself and not from the record under test.
certificates::Certificate Parsed(const testing::Cert& cert) {
  auto certs = certificates::Parse(cert.PEM());
  EXPECT_TRUE(certs.has_value());
  return certs->front();
}

// GoogleTest builds a new fixture for each test, so a change to valid_ cannot reach another test.
// The members depend on their order: valid_ is made from fake_, and id_ from valid_.
class CATest : public ::testing::Test {
 protected:
  testing::FakePrivateCA fake_{{.now = kNow}};
  CA valid_ = RecordOf(fake_);
  const std::string id_ = valid_.ID;
};

TEST_F(CATest, PublishedRecordValidates) {
  // Validate writes to the record it checks, so it runs on a copy and valid_ keeps the published
  // values.
  CA ca = valid_;
  ASSERT_EQ(ErrorText(ca.Validate()), "");
  EXPECT_EQ(ca.FingerprintSHA256, Fingerprint(Parsed(fake_.issuing())));
}

// Each row changes a valid record and names the text Validate must return. As the rest of the
// record stays valid, the text shows which rule was hit; a row that breaks two rules shows which
// of them comes first.
TEST_F(CATest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(CA&)> change;
    std::string want;
  };
  const std::string other_root = testing::MakeCA("Other Root").PEM();
  // Limits are tested on both sides, such as 200 and 201 label characters or 825 and 826 days, so
  // moving a bound by one fails a row. The NUL label passes its length of 3 explicitly, because
  // the string would otherwise end after "a" and be a valid label. The self-successor row uses the
  // upper-case ID to show that letter case does not hide a CA that points to itself.
  const std::vector<Case> cases = {
      {"id", [](CA& c) { c.ID = "not-a-uuid"; }, "CA id is not a UUID"},
      {"nil id", [](CA& c) { c.ID = "00000000-0000-0000-0000-000000000000"; },
       "CA id is not a UUID"},
      {"upper-case id", [](CA& c) { c.ID = Upper(c.ID); }, ""},
      {"label 200", [](CA& c) { c.Label = std::string(200, 'l'); }, ""},
      {"label 201", [](CA& c) { c.Label = std::string(201, 'l'); }, "CA label is invalid"},
      {"label line feed", [](CA& c) { c.Label = "a\nb"; }, "CA label is invalid"},
      {"label NUL", [](CA& c) { c.Label = std::string("a\0b", 3); }, "CA label is invalid"},
      {"mode", [](CA& c) { c.Mode = "Subordinate"; }, "CA mode is unknown"},
      {"mode before status",
       [](CA& c) {
         // Mode and status are both wrong here, and the expected text is the one for the mode, so
         // the mode has to be checked first.
         c.Mode = "root";
         c.Status.clear();
       },
       "CA mode is unknown"},
      {"standalone", [](CA& c) { c.Mode = "standalone"; }, ""},
      {"empty status", [](CA& c) { c.Status.clear(); }, "CA status is invalid"},
      {"status 33", [](CA& c) { c.Status = std::string(33, 's'); }, "CA status is invalid"},
      {"subject 65", [](CA& c) { c.SubjectCN = std::string(65, 's'); },
       "CA subject or CRL URL is invalid"},
      {"CRL URL space", [](CA& c) { c.CRLURL = "http://crl.test/a b"; },
       "CA subject or CRL URL is invalid"},
      {"CRL URL 2049", [](CA& c) { c.CRLURL = std::string(2049, 'u'); },
       "CA subject or CRL URL is invalid"},
      {"CRL URL empty", [](CA& c) { c.CRLURL.clear(); }, ""},
      {"validity 0", [](CA& c) { c.MaxValidityDays = 0; }, "CA maximum validity is out of range"},
      {"validity 825", [](CA& c) { c.MaxValidityDays = 825; }, ""},
      {"validity 826", [](CA& c) { c.MaxValidityDays = 826; },
       "CA maximum validity is out of range"},
      {"200 constraints",
       [](CA& c) {
         // The limit is on the sum of the lists: 100 permitted DNS names and 100 excluded IP
         // ranges make 200, which is still accepted.
         c.NameConstraints.PermittedDNS.resize(100, "example.test");
         c.NameConstraints.ExcludedIP.resize(100, "10.0.0.0/8");
       },
       ""},
      {"201 constraints",
       [](CA& c) {
         // The same 200 entries plus one in a third list make 201. No single list holds more than
         // 100, so a limit applied to each list separately would miss this.
         c.NameConstraints.PermittedDNS.resize(100, "example.test");
         c.NameConstraints.ExcludedIP.resize(100, "10.0.0.0/8");
         c.NameConstraints.ExcludedDNS.push_back("bad.test");
       },
       "CA name constraints exceed the limit"},
      {"generation -1", [](CA& c) { c.Generation = -1; }, "CA generation is out of range"},
      {"generation 32767", [](CA& c) { c.Generation = 32767; }, ""},
      {"generation 32768", [](CA& c) { c.Generation = 32768; }, "CA generation is out of range"},
      {"successor is self", [](CA& c) { c.SuccessorCAID = Upper(c.ID); },
       "CA rotation link is invalid"},
      {"predecessor not a UUID", [](CA& c) { c.PredecessorCAID = "previous"; },
       "CA rotation link is invalid"},
      {"successor", [](CA& c) { c.SuccessorCAID = "0B2E4C6A-1D3F-4A5B-8C7D-9E0F1A2B3C4D"; }, ""},
      {"not issuing, no PEM",
       [](CA& c) {
         // "disabled" is a well-formed status that does not issue, so Validate accepts the record
         // before it would read the three PEM texts, all of them empty here.
         c.Status = "disabled";
         c.CertificatePEM = c.ChainPEM = c.RootPEM = "";
       },
       ""},
      {"active, no PEM", [](CA& c) { c.CertificatePEM.clear(); }, "CA certificate is invalid"},
      {"retiring, no PEM",
       [](CA& c) {
         // A retiring CA still issues, so unlike the disabled one above it must have a readable
         // certificate.
         c.Status = "retiring";
         c.CertificatePEM.clear();
       },
       "CA certificate is invalid"},
      {"certificate is a leaf", [](CA& c) { c.CertificatePEM = testing::MakeCert({}).PEM(); },
       "CA certificate is invalid"},
      {"two certificates", [](CA& c) { c.CertificatePEM += c.RootPEM; },
       "CA certificate is invalid"},
      {"fingerprint of another certificate",
       [](CA& c) { c.FingerprintSHA256 = std::string(64, 'a'); },
       "CA fingerprint does not match its certificate"},
      {"empty chain", [](CA& c) { c.ChainPEM.clear(); }, "CA chain is invalid"},
      {"unreadable root", [](CA& c) { c.RootPEM = "garbage"; },
       "the CA root certificate is invalid"},
      {"two roots", [](CA& c) { c.RootPEM += c.RootPEM; },
       "CA root is not a self-signed CA certificate"},
      {"root is not self-signed", [](CA& c) { c.RootPEM = c.CertificatePEM; },
       "CA root is not a self-signed CA certificate"},
      {"wrong root", [&](CA& c) { c.RootPEM = other_root; },
       "CA root does not sign the issuing CA chain"},
  };
  for (const Case& c : cases) {
    // The row's change and Validate both modify the record, so each row starts from a new copy.
    CA ca = valid_;
    c.change(ca);
    EXPECT_EQ(ErrorText(ca.Validate()), c.want) << c.name;
  }
}

// Covers three effects in turn: upper-case values are folded, missing values are filled from the
// certificate, and folding persists after a failure.
TEST_F(CATest, NormalisesInPlace) {
  CA upper = valid_;
  upper.FingerprintSHA256 = Upper(upper.FingerprintSHA256);
  upper.SuccessorCAID = "0B2E4C6A-1D3F-4A5B-8C7D-9E0F1A2B3C4D";
  upper.PredecessorCAID = "1C2E4C6A-1D3F-4A5B-8C7D-9E0F1A2B3C4D";
  ASSERT_EQ(ErrorText(upper.Validate()), "");
  EXPECT_EQ(upper.FingerprintSHA256, valid_.FingerprintSHA256);
  EXPECT_EQ(upper.SuccessorCAID, "0b2e4c6a-1d3f-4a5b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(upper.PredecessorCAID, "1c2e4c6a-1d3f-4a5b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(upper.ID, valid_.ID);  // not lower-cased

  CA empty = valid_;
  empty.FingerprintSHA256.clear();
  // A default-constructed time is the zero value that Validate takes as "not given" and replaces
  // with the certificate's own end.
  empty.NotAfter = base::Time();
  ASSERT_EQ(ErrorText(empty.Validate()), "");
  EXPECT_EQ(empty.FingerprintSHA256, valid_.FingerprintSHA256);
  EXPECT_EQ(empty.NotAfter, Parsed(fake_.issuing()).NotAfter());

  // The links are stored in lower case even when a later rule fails.
  CA failing = valid_;
  failing.SuccessorCAID = "0B2E4C6A-1D3F-4A5B-8C7D-9E0F1A2B3C4D";
  // The chain is checked after the links have been lowered, so this record fails late enough to
  // show the stored change.
  failing.ChainPEM.clear();
  EXPECT_EQ(ErrorText(failing.Validate()), "CA chain is invalid");
  EXPECT_EQ(failing.SuccessorCAID, "0b2e4c6a-1d3f-4a5b-8c7d-9e0f1a2b3c4d");
}

// The path is checked at the issuing certificate's start of validity, not at the wall clock.
TEST(CAValidityTest, ExpiredIssuingCAStillValidates) {
  testing::Cert root = testing::MakeCert({.subject = {{"CN", "Old Root"}},
                                          .not_before = kDay0,
                                          .not_after = kDay0.Add(base::kHour * 24 * 3650),
                                          .is_ca = true});
  // Signs with the root above, which it captures by reference, for a validity of 365 days from the
  // given start.
  auto issuing_from = [&](base::Time start) {
    return testing::MakeCert({.subject = {{"CN", "Old Issuing"}},
                              .not_before = start,
                              .not_after = start.Add(base::kHour * 24 * 365),
                              .is_ca = true},
                             &root);
  };
  // Leaves the fingerprint and the end of validity unset, so Validate has to fill them. The
  // issuing certificate also serves as the chain, because an empty chain would be refused.
  auto record = [&](const testing::Cert& issuing, const testing::Cert& anchor) {
    return CA{.ID = "5a7c3e1f-2b4d-4e6f-8a9b-0c1d2e3f4a5b",
              .Mode = "subordinate",
              .Status = "active",
              .MaxValidityDays = 90,
              .CertificatePEM = issuing.PEM(),
              .ChainPEM = issuing.PEM(),
              .RootPEM = anchor.PEM()};
  };
  // Expired a year before the tests' instant.
  testing::Cert expired = issuing_from(base::Time::Date(2024, 3, 1));
  CA ca = record(expired, root);
  EXPECT_EQ(ErrorText(ca.Validate()), "");
  // The record gave no end, so this one comes from the certificate: 365 days after 1 March 2024 is
  // 1 March 2025, as the leap day of 2024 lies before the start.
  EXPECT_EQ(ca.NotAfter, base::Time::Date(2025, 3, 1));

  // A root whose own validity starts after the issuing certificate's fails the path check.
  testing::Cert late_root = testing::MakeCert({.subject = {{"CN", "Old Root"}},
                                               .not_before = base::Time::Date(2024, 6, 1),
                                               .not_after = kDay0.Add(base::kHour * 24 * 3650),
                                               .is_ca = true,
                                               .key = root.key()});
  // The late root has the name and key of the old one, so the issuing certificate's signature
  // still matches it. Only the dates differ: the path is checked one minute into 1 March 2024, and
  // this root starts on 1 June.
  CA late = record(expired, late_root);
  EXPECT_EQ(ErrorText(late.Validate()), "CA root does not sign the issuing CA chain");
}

// Sets the lenient Root, which takes the first of several certificates, against the strict
// ParseRoot, which refuses the same text.
TEST_F(CATest, RootOperations) {
  CA two = valid_;
  // The second certificate is appended, so the CA's own root stays first and is the one that Root
  // returns.
  two.RootPEM += testing::MakeCA("Second").PEM();
  auto root = two.Root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(Fingerprint(*root), Fingerprint(Parsed(fake_.root())));
  EXPECT_EQ(ErrorText(ParseRoot(two.RootPEM)), "the root PEM must contain exactly one certificate");
  // The two halves of the rule fail separately: the issuing certificate is a CA but signed by the
  // root, and the next one is self-signed but not a CA.
  EXPECT_EQ(ErrorText(ParseRoot(valid_.CertificatePEM)),
            "the root PEM is not a self-signed CA certificate");
  EXPECT_EQ(ErrorText(ParseRoot(testing::MakeCert({.subject = {{"CN", "self leaf"}}}).PEM())),
            "the root PEM is not a self-signed CA certificate");
  EXPECT_EQ(ErrorText(ParseRoot("  \n" + valid_.RootPEM + "\n\n  ")), "");

  // SameRoot looks at the first certificate only, so the extra one in `two` makes no difference.
  EXPECT_TRUE(SameRoot(valid_, two));
  CA other = valid_;
  other.RootPEM = testing::MakeCA("Other").PEM();
  EXPECT_FALSE(SameRoot(valid_, other));
  other.RootPEM = "garbage";
  // An unreadable root equals nothing, not even itself; otherwise two broken records would count
  // as sharing a root.
  EXPECT_FALSE(SameRoot(other, other));

  auto description = valid_.RootTrustDescription();
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->subject, "Test Private Root");
  EXPECT_EQ(description->fingerprint, Fingerprint(Parsed(fake_.root())));
  // The description for trust prompts follows ParseRoot, so it fails on the text from which Root
  // could still read a certificate.
  EXPECT_EQ(ErrorText(two.RootTrustDescription()),
            "the root PEM must contain exactly one certificate");
}

TEST_F(CATest, VerifyRootFingerprint) {
  const std::string fp = Fingerprint(Parsed(fake_.root()));
  const std::string upper = Upper(fp);
  EXPECT_EQ(ErrorText(VerifyRootFingerprint(valid_.RootPEM, "  " + upper + " \n")), "");
  // Dropping one character leaves 63 hexadecimal digits, which is a format error and not a
  // mismatch.
  EXPECT_EQ(ErrorText(VerifyRootFingerprint(valid_.RootPEM, fp.substr(1))),
            "the expected root fingerprint must be 64 hexadecimal characters (SHA-256)");
  // The length is right here but "g" is not a hexadecimal digit, so counting characters alone
  // would not be enough.
  EXPECT_EQ(ErrorText(VerifyRootFingerprint(valid_.RootPEM, std::string(64, 'g'))),
            "the expected root fingerprint must be 64 hexadecimal characters (SHA-256)");
  // Well formed but wrong, so it passes the format check and reaches the comparison, whose text
  // must show both values.
  const std::string wrong(64, 'a');
  EXPECT_EQ(ErrorText(VerifyRootFingerprint(valid_.RootPEM, wrong)),
            "the CA root does not match the reviewed fingerprint (expected " + wrong +
                ", the platform publishes " + fp + "); review the CA again before trusting it");
  // The root is read before the fingerprint is looked at.
  EXPECT_EQ(ErrorText(VerifyRootFingerprint("", "short")),
            "the root PEM must contain exactly one certificate");

  const auto der = fake_.root().DER();
  EXPECT_TRUE(fingerprintEqual(der, " " + upper + "\t"));
  EXPECT_FALSE(fingerprintEqual(der, wrong));
  // An empty fingerprint matches nothing here, whereas Validate takes an empty one in the record
  // as missing and fills it.
  EXPECT_FALSE(fingerprintEqual(der, ""));
  EXPECT_EQ(ErrorText(anchorName(id_)), "");
  EXPECT_EQ(ErrorText(anchorName("..\\root")), "CA id is not a UUID");
}

TEST_F(CATest, DisplayNameAndSummary) {
  CA ca = valid_;
  // A label of white space counts as none, so the subject name is shown instead.
  ca.Label = "   ";
  EXPECT_EQ(ca.DisplayName(), "Test Issuing CA");
  // Trimming only decides whether there is a label; the text itself comes back with its spaces.
  ca.Label = " Edge CA ";
  EXPECT_EQ(ca.DisplayName(), " Edge CA ");
  EXPECT_TRUE(ca.Active());
  EXPECT_TRUE(ca.Issues());
  ca.Status = "retiring";
  EXPECT_FALSE(ca.Active());
  EXPECT_TRUE(ca.Issues());
  // Status is compared with regard to case, so "Active" is an unknown status and does not issue.
  ca.Status = "Active";
  EXPECT_FALSE(ca.Issues());

  Summary s = valid_.Summary();
  EXPECT_EQ(s.ID, valid_.ID);
  EXPECT_EQ(s.DisplayName(), "Test Private CA");
  EXPECT_EQ(s.RootSubject, "Test Private Root");
  EXPECT_EQ(s.RootFingerprint, Fingerprint(Parsed(fake_.root())));
  const std::string text = base::json::Marshal(s);
  EXPECT_THAT(text, HasSubstr(R"("root_fingerprint_sha256":")"));
  EXPECT_THAT(text, Not(HasSubstr("PEM")));
  // The published record names no successor, and an empty link is left out of the JSON instead of
  // being written as an empty string.
  EXPECT_THAT(text, Not(HasSubstr("successor_ca_id")));

  CA broken = valid_;
  broken.RootPEM.clear();
  // Summary cannot fail: with an unreadable root it leaves the root fields empty, and the JSON
  // then omits them.
  Summary without_root = broken.Summary();
  EXPECT_EQ(without_root.RootSubject, "");
  EXPECT_THAT(base::json::Marshal(without_root), Not(HasSubstr("root_subject")));
}

}  // namespace
}  // namespace corvane::privateca
