// The forms in which a program or a peer may print a secret, as a table that every redaction of
// known values is tested against: each text holds one secret in one form, inside other text.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::redact::testing {

// Quotes, a backslash, a slash, a space and markup characters: each escaping changes it.
inline constexpr std::string_view kMarkupSecret = "Qv\"8\\wR/ 5<m>";
// A two-byte, a three-byte and a four-byte character; its base64 forms hold "+" and "-".
inline constexpr std::string_view kWideSecret = "p\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80ss";

struct EncodedForm {
  const char* name;
  std::string_view secret;
  std::string_view form;
};

inline std::vector<EncodedForm> EncodedForms() {
  return {
      {"raw", kMarkupSecret, "Qv\"8\\wR/ 5<m>"},
      {"raw wide", kWideSecret, kWideSecret},
      {"base64", kMarkupSecret, "UXYiOFx3Ui8gNTxtPg=="},
      {"base64 unpadded", kMarkupSecret, "UXYiOFx3Ui8gNTxtPg"},
      {"base64 wide", kWideSecret, "cMOk4oKs8J+YgHNz"},
      {"base64 URL-safe", kWideSecret, "cMOk4oKs8J-YgHNz"},
      {"base64 percent-encoded", kMarkupSecret, "UXYiOFx3Ui8gNTxtPg%3D%3D"},
      {"base64 in a query", kWideSecret, "cMOk4oKs8J%2BYgHNz"},
      {"JSON", kMarkupSecret, R"(Qv\"8\\wR/ 5<m>)"},
      {"JSON with \\/", kMarkupSecret, R"(Qv\"8\\wR\/ 5<m>)"},
      {"JSON HTML-safe", kMarkupSecret, R"(Qv\"8\\wR/ 5\u003cm\u003e)"},
      {"JSON HTML-safe upper", kMarkupSecret, R"(Qv\"8\\wR/ 5\u003Cm\u003E)"},
      {"JSON every character", kMarkupSecret,
       R"(\u0051\u0076\u0022\u0038\u005c\u0077\u0052\u002f\u0020\u0035\u003c\u006d\u003e)"},
      {"JSON non-ASCII", kWideSecret, R"(p\u00e4\u20ac\ud83d\ude00ss)"},
      {"JSON non-ASCII upper", kWideSecret, R"(p\u00E4\u20AC\uD83D\uDE00ss)"},
      {"JSON escaped twice", kMarkupSecret, R"(Qv\\\"8\\\\wR/ 5<m>)"},
      {"JSON escaped twice, HTML-safe", kMarkupSecret,
       R"(Qv\\\"8\\\\wR\\/ 5\\u003cm\\u003e)"},
      {"JSON escaped twice, non-ASCII", kWideSecret, R"(p\\u00e4\\u20ac\\ud83d\\ude00ss)"},
      {"JSON escaped twice, some characters once", kMarkupSecret,
       R"(Qv\\\"8\\\\wR\/ 5\u003Cm\\u003E)"},
      {"percent", kMarkupSecret, "Qv%228%5CwR%2F%205%3Cm%3E"},
      {"percent lower", kMarkupSecret, "Qv%228%5cwR%2f%205%3cm%3e"},
      {"percent space as +", kMarkupSecret, "Qv%228%5CwR%2F+5%3Cm%3E"},
      {"percent every byte", kMarkupSecret, "%51%76%22%38%5C%77%52%2F%20%35%3C%6D%3E"},
      {"percent non-ASCII", kWideSecret, "p%C3%A4%E2%82%AC%F0%9F%98%80ss"},
      {"percent non-ASCII lower", kWideSecret, "p%c3%a4%e2%82%ac%f0%9f%98%80ss"},
      {"hex", kMarkupSecret, "517622385c77522f20353c6d3e"},
      {"hex upper", kMarkupSecret, "517622385C77522F20353C6D3E"},
      {"hex wide", kWideSecret, "70c3a4e282acf09f98807373"},
      {"XML named", kMarkupSecret, "Qv&quot;8\\wR/ 5&lt;m&gt;"},
      {"XML decimal", kMarkupSecret, "Qv&#34;8\\wR/ 5&#60;m&#62;"},
      {"XML decimal leading zeros", kMarkupSecret, "Qv&#0034;8\\wR/ 5&#00000060;m&#062;"},
      {"XML hex", kMarkupSecret, "Qv&#x22;8\\wR/ 5&#X3C;m&#x003e;"},
      {"HTML named", kWideSecret, "p&auml;&euro;&#x1F600;ss"},
      {"HTML decimal", kWideSecret, "p&#228;&#8364;&#128512;ss"},
  };
}

}  // namespace corvane::redact::testing
