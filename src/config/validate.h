// The gate every configuration passes before the service uses or saves it: when config.json is
// loaded and whenever a proposed change is applied.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace corvane::config {

// Checks the whole document, section by section in a fixed order, and stops at the first rule
// broken; that one error is the result, and its text reaches the operator unchanged.
//
// As the rules pass, the document is brought into its canonical form in place: a version 1
// document is migrated (version 2, managed checks off), the legacy `files` list becomes file
// monitors, absent settings with a default get it, names, domains, CNAME targets, paths, windows
// and CRL sources are normalised, DNS-01 challenge blocks and an explicit report_step_output true
// are removed. A document that fails keeps the changes made before the failure, so the caller
// must discard it.
//
// Reads the file system only where a deployment plan names a program (which must be an
// executable file).
base::Status Validate(Config& config);

}  // namespace corvane::config
