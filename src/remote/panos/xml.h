// The PAN-OS answer reader: a small element tree decoded by expat, and XML text escaping for the
// values the driver places in XML. A DOCTYPE is refused (no entity can be declared), and the
// input is bounded by the session's answer limit; nesting is bounded too.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::remote::panos {

struct XMLNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the element's own character data, not its children's
  std::vector<XMLNode> children;

  // The first child named `name`, or null.
  const XMLNode* Child(std::string_view name) const;
  // The value of attribute `name`, or "".
  std::string Attribute(std::string_view name) const;
  // The character data of the element and all its descendants, in document order.
  std::string AllText() const;
};

// The document's root element; an error for anything that is not one well-formed XML document.
base::Result<XMLNode> ParseXML(std::string_view text);

// `s` as XML character data: "&", "<", ">", and both quotes escaped.
std::string EscapeXML(std::string_view s);

}  // namespace corvane::remote::panos
