#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/test_support.h"
#include "remote/answer.h"
#include "remote/certificate.h"
#include "remote/redactor.h"
#include "testing/pki.h"

namespace corvane::remote {
namespace {

using ::testing::HasSubstr;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran Exec(std::string program, std::vector<std::string> args, std::vector<std::string> env = {}) {
  platform::CappedSink out(1 << 20), err(1 << 20);
  auto run = platform::RunProgram(base::Context::Background(),
                                  {.program = std::move(program),
                                   .args = std::move(args),
                                   .env = std::move(env),
                                   .stdout_sink = &out,
                                   .stderr_sink = &err});
  Ran r;
  if (run && run->status.exited) r.code = run->status.code;
  r.out = out.data();
  r.err = err.data();
  return r;
}

Certificate MakeBundle(const testing::Chain& chain) {
  const std::string key = chain.leaf.key().PKCS8PEM();
  auto c = NewCertificate(testing::ChainPEM({chain.leaf, chain.intermediate}), Bytes(key), {});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

class PKCS12Test : public ::testing::TestWithParam<testing::KeyType> {
 protected:
  testing::Chain chain_ =
      testing::MakeChain({.dns_names = {"www.example.test"}, .key_type = GetParam()});
  Certificate cert_ = MakeBundle(chain_);
  platform::testing::TempDir dir_;
};

TEST_P(PKCS12Test, LegacyProfileReadByOpenSSLAndPython) {
  Redactor redactor;
  auto a = cert_.PKCS12(&redactor);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_EQ(a->passphrase.size(), 48u);
  EXPECT_EQ(redactor.ScrubString(a->passphrase.view()), "[redacted]");
  const std::string file = dir_.Join("a.p12");
  ASSERT_TRUE(platform::testing::WriteFile(file, a->archive.view()).has_value());
  const std::string pass = "P12PASS=" + std::string(a->passphrase.view());

  Ran info = Exec("/usr/bin/openssl",
                  {"pkcs12", "-info", "-noout", "-in", file, "-passin", "env:P12PASS"}, {pass});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_THAT(info.err, HasSubstr("MAC: sha1, Iteration 1"));
  EXPECT_THAT(info.err, HasSubstr("MAC length: 20, salt length: 8"));
  EXPECT_THAT(info.err,
              HasSubstr("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"));
  EXPECT_THAT(info.err, HasSubstr("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, "
                                  "Iteration 2048"));

  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.serialization import pkcs12, Encoding
data = open(sys.argv[1], 'rb').read()
key, cert, extra = pkcs12.load_key_and_certificates(data, sys.argv[2].encode())
sys.stdout.write(cert.public_bytes(Encoding.PEM).decode())
sys.stdout.write('extra=%d\n' % len(extra))
sys.stdout.write('match=%s\n' % (key.public_key().public_numbers() == cert.public_key().public_numbers()))
)";
  Ran py = Exec("/usr/bin/python3",
                {"-c", script, file, std::string(a->passphrase.view())});
  ASSERT_EQ(py.code, 0) << py.err;
  EXPECT_THAT(py.out, HasSubstr(chain_.leaf.PEM()));
  EXPECT_THAT(py.out, HasSubstr("extra=0"));
  EXPECT_THAT(py.out, HasSubstr("match=True"));

  auto b = cert_.PKCS12(nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->passphrase.view(), b->passphrase.view());
}

INSTANTIATE_TEST_SUITE_P(Keys, PKCS12Test,
                         ::testing::Values(testing::KeyType::kECP256, testing::KeyType::kRSA2048),
                         [](const auto& info) {
                           return info.param == testing::KeyType::kRSA2048 ? "RSA" : "EC";
                         });

TEST(PKCS12KeyTest, KeyFormsAndErrors) {
  testing::Chain chain = testing::MakeChain({.dns_names = {"a.test"}});
  const std::string pem = chain.leaf.PEM();
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {chain.leaf.key().PKCS8PEM(), ""},
      {chain.leaf.key().TraditionalPEM(), ""},
      {"-----BEGIN nothing", "the private key is not PEM"},
      {"raw bytes, wrapped as DER", "the private key format is not supported"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "the private key format is not supported"},
  };
  for (const auto& tc : cases) {
    auto c = NewCertificate(pem, Bytes(tc.key), {});
    ASSERT_TRUE(c.has_value());
    auto a = c->PKCS12(nullptr);
    EXPECT_EQ(a ? "" : a.error().message(), tc.error);
  }
}

}  // namespace
}  // namespace corvane::remote
