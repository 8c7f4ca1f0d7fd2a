#include "remote/credential.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"

namespace corvane::remote {
namespace {

bool hasAny(const base::SecretBuffer& bytes, std::string_view set) {
  return bytes.view().find_first_of(set) != std::string_view::npos;
}

constexpr std::string_view kLineBreakOrNUL{"\r\n\0", 3};
constexpr std::string_view kColonOrControl{":\r\n\0", 4};

base::Error unknownKind(std::string_view kind) {
  return base::Error(fmt::format("unknown credential kind {}", base::Quote(kind)));
}

}  // namespace

bool ValidCredentialKind(std::string_view kind) {
  return kind == kUsernamePassword || kind == kAPIToken;
}

void Credential::Clear() {
  Username.Clear();
  Password.Clear();
  Token.Clear();
}

base::Status Validate(const Credential* credential) {
  if (credential == nullptr) return base::Fail("the credential is missing");
  const Credential& c = *credential;
  if (c.Kind == kAPIToken) {
    if (c.Token.empty()) return base::Fail("the credential token is empty");
    if (hasAny(c.Token, kLineBreakOrNUL)) {
      return base::Fail("the credential contains a line break or NUL");
    }
    return base::Ok();
  }
  if (c.Kind == kUsernamePassword) {
    if (c.Username.empty() || c.Password.empty()) {
      return base::Fail("the credential needs a username and a password");
    }
    if (hasAny(c.Username, kColonOrControl)) {
      return base::Fail("the credential username contains a colon or a control character");
    }
    if (hasAny(c.Password, kLineBreakOrNUL)) {
      return base::Fail("the credential contains a line break or NUL");
    }
    return base::Ok();
  }
  return base::Fail(unknownKind(c.Kind));
}

base::Result<Credential> ParseLocal(std::string_view kind, std::string_view value) {
  Credential credential;
  if (kind == kAPIToken) {
    credential.Kind = std::string(kAPIToken);
    credential.Token.Append(base::TrimSpace(value));
  } else if (kind == kUsernamePassword) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) {
      return base::Fail("a stored username-password credential is username:password");
    }
    credential.Kind = std::string(kUsernamePassword);
    credential.Username.Append(value.substr(0, colon));
    credential.Password.Append(value.substr(colon + 1));
  } else {
    return base::Fail(unknownKind(kind));
  }
  if (base::Status valid = Validate(&credential); !valid) {
    credential.Clear();
    return base::Fail(std::move(valid.error()));
  }
  return credential;
}

}  // namespace corvane::remote
