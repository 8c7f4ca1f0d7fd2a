// The appliance credential: the login of a network appliance's management API, held in buffers
// that are wiped when it is cleared or released. Made from a locally stored secret by ParseLocal
// (the secret command checks a value's form with it; the appliance step makes the credential it
// logs in with) and checked by Validate.
//
// A Credential is a plain value owned by one caller; it is move-only, so a secret is never
// copied by accident. The functions here are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace corvane::remote {

// The credential kinds a driver may log in with.
inline constexpr std::string_view kUsernamePassword = "username-password";
inline constexpr std::string_view kAPIToken = "api-token";

// Whether `kind` is one of the two credential kinds.
bool ValidCredentialKind(std::string_view kind);

struct Credential {
  std::string Kind;  // kUsernamePassword or kAPIToken
  base::SecretBuffer Username;
  base::SecretBuffer Password;
  base::SecretBuffer Token;

  // Overwrites the three buffers with zeros and drops them.
  void Clear();
};

// Checks a credential, first failing rule first: absent ("the credential is missing"); an empty
// token ("the credential token is empty"); an empty user name or password ("the credential needs
// a username and a password"); a colon, CR, LF or NUL in the user name ("the credential username
// contains a colon or a control character"); CR, LF or NUL in the password or token ("the
// credential contains a line break or NUL"); any other kind ("unknown credential kind %q").
base::Status Validate(const Credential* credential);

// Turns a stored secret value into a credential: "api-token" takes the value trimmed of
// surrounding white space as its token; "username-password" splits it at the first colon (no
// colon: "a stored username-password credential is username:password"), neither part trimmed;
// any other kind is "unknown credential kind %q". The result must pass Validate; a credential
// that does not is wiped before the error returns. The caller keeps and wipes `value`.
base::Result<Credential> ParseLocal(std::string_view kind, std::string_view value);

}  // namespace corvane::remote
