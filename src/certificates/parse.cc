#include "certificates/parse.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "certificates/ossl.h"
#include "certificates/pem.h"

namespace corvane::certificates {
namespace {

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

base::Result<std::vector<Certificate>> Parse(std::string_view data) {
  if (data.size() > kMaxPEMInputBytes) return base::Fail("certificate input too large");
  std::vector<Certificate> certs;
  size_t pos = 0;
  for (;;) {
    if (IsBlank(data.substr(pos))) {
      if (certs.empty()) return base::Fail("no certificate");
      return certs;
    }
    auto block = NextPEMBlock(data, pos, "CERTIFICATE");
    if (!block) return base::Fail("invalid PEM certificate");
    if (block->type != "CERTIFICATE") return base::Fail("expected public certificate PEM only");
    auto cert = Certificate::FromDER(block->der);
    if (!cert) return base::Fail(cert.error());
    certs.push_back(std::move(*cert));
    if (certs.size() > kMaxChainCertificates) return base::Fail("chain limit");
    pos = block->end;
  }
}

}  // namespace corvane::certificates
