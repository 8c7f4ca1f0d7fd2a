// Checks of the values a workflow template's fields receive: appliance host names, choices and
// appliance credential references. The workflow builder applies them to filled templates, and
// the appliance step and the credential source read credential references through them.
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane::workflow {

// A host name of ASCII letters, digits and inner hyphens (labels of 1 to 63 characters, at most
// 253 bytes in all), or an IPv4 or IPv6 address without brackets or zone.
base::Status CheckHostName(std::string_view value);

// `value` must equal one of `choices` (the values of the field's choices, in order) exactly.
// `field` is the field's name, for the message.
base::Status CheckChoice(std::string_view field, std::span<const std::string> choices,
                         std::string_view value);

// "local", or "platform:" and a credential UUID where platform credentials are allowed (the
// workflow comes from a dashboard assignment, and inside appliance step inputs). Anything else,
// a credential written in place of its reference above all, is refused.
base::Status CheckCredentialReference(std::string_view field, std::string_view value,
                                      bool platform_allowed);

// The text after "platform:" and whether it is a valid UUID; the reference itself and false
// when it does not begin with "platform:".
std::pair<std::string, bool> PlatformCredentialID(std::string_view reference);

}  // namespace corvane::workflow
