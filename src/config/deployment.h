// Legacy deployment plans: where a certificate is stored after issuance (storage outputs) and
// what is then done to put it in use (installation steps), and which output kinds carry a key
// password.
//
// Paths follow the host's rules (platform/host_path.h): "absolute" and "the same folder" are
// decided there, and where a step names a Windows program file (".exe", ".ps1"), this host asks
// for an absolute path to an executable regular file instead, with the same message.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace corvane::config {

// Checks one plan on its own; the first rule broken gives the whole error (callers add their
// context, "deployment <id>: ..."). Rewrites IIS steps in place as they pass: `site` trimmed of
// white space and `host` in its normalised DNS form, so a valid plan carries canonical names.
// Reads the file system only to check that step programs are executable files.
base::Status Validate(Deployment& deployment);

// True for the kinds whose key is protected by a password secret: jks, pfx, p12, pem, crtkey and
// centralssl.
bool OutputRequiresPassword(std::string_view kind);

// True for the kinds that may be written with an unencrypted key: pem and crtkey.
bool OutputAllowsUnencryptedKey(std::string_view kind);

// Whether this output needs its key password secret: OutputRequiresPassword of its kind, except
// when unencrypted_key is set on a kind that allows it.
bool RequiresPassword(const Output& output);

}  // namespace corvane::config
