/*
 * Checks how the values given for a template's fields become typed variables or are refused, down
 * to the exact error wording. Most tests walk a table in which a row holds an input, an expected
 * text and usually an ok flag; the expected text is JSON for a row that passes and the error
 * message for one that fails. Checks of a single field use the one built by Field(), while checks
 * of a whole set of values use the template from VariablesTpl(). Both helpers build a new value on
 * each call, so no test alters another's input.
 */
#include "workflowcreate/variables.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/json/reader.h"

namespace corvane::workflowcreate {
namespace {

namespace json = base::json;
using workflow::TemplateField;

// The name "f" and the label "Label F" are quoted in the expected messages below, so changing
// either breaks those strings.
TemplateField Field(std::string type, std::string rule = {}, bool required = false) {
  TemplateField f = workflow::makeField("f", "Label F", std::move(type), required);
  f.rule = std::move(rule);
  // Reads f.type because the parameter was moved from above and its content can no longer be
  // relied on.
  if (f.type == "choice") f.choices = {{.value = "a", .label = "A"}, {.value = "b", .label = "B"}};
  return f;
}

// Gives each field its own treatment: path is required and bound to a rule, port has the default
// 443, pass is a secret and note is local-only. The indexes below depend on the order of this
// list, and the message for an unknown field is expected to name path, port and note in the same
// order.
workflow::Template VariablesTpl() {
  workflow::Template t;
  t.id = "tpl";
  t.fields = {workflow::makeField("path", "Directory", "path", true),
              workflow::makeField("port", "Port", "integer", false, json::Value::Int(443)),
              workflow::makeField("pass", "Password", "secret", false),
              workflow::makeField("note", "Note", "string", false)};
  t.fields[0].rule = "absolute-path";
  // StringVariables accepts a value for this field and TypedVariables refuses it; both tables rely
  // on the flag.
  t.fields[3].local_only = true;
  return t;
}

// Takes value() without a check, so pass it only text known to be valid JSON, such as the literals
// in the tables.
json::Value Parse(std::string_view text) { return json::Parse(text).value(); }

TEST(FindTemplateTest, KnownAndUnknown) {
  // Expected ids are read from the catalog itself, so adding a bundled template does not break
  // this test.
  const std::vector<workflow::Template> catalog = workflow::Catalog();
  ASSERT_FALSE(catalog.empty());
  auto found = FindTemplate(catalog.front().id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, catalog.front().id);

  auto unknown = FindTemplate("nope");
  ASSERT_FALSE(unknown.has_value());
  const std::string& msg = unknown.error().message();
  std::vector<std::string> ids;
  for (const auto& t : catalog) ids.push_back(t.id);
  // The message must list the ids in sorted order, whatever order the catalog has.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(msg,
            fmt::format("unknown template \"nope\"; bundled templates: {}", fmt::join(ids, ", ")));
}

// Text input is read leniently: blanks around it are dropped and boolean words match in any case,
// so " OFF " gives false. Integers cover the signed 64-bit range: -9223372036854775808 passes, and
// 9223372036854775808, one past the largest value, is refused. A blank optional string becomes ""
// but a blank integer is an error. A tab inside a string is kept.
TEST(CoerceStringTest, Table) {
  const struct {
    const char* type;
    const char* text;
    const char* want;  // JSON of the result, or the error text
    bool ok;
  } cases[] = {
      {"boolean", "Yes", "true", true},
      {"boolean", " OFF ", "false", true},
      {"boolean", "1", "true", true},
      {"boolean", "y", "field f must be true or false", false},
      {"integer", " 42 ", "42", true},
      {"integer", "+7", "7", true},
      {"integer", "-9223372036854775808", "-9223372036854775808", true},
      {"integer", "9223372036854775808", "field f must be a whole number", false},
      {"integer", "4.0", "field f must be a whole number", false},
      {"integer", "+-4", "field f must be a whole number", false},
      {"integer", "", "field f must be a whole number", false},
      {"string", "  x\ty  ", "\"x\\ty\"", true},
      {"string", "   ", "\"\"", true},
  };
  for (const auto& c : cases) {
    auto got = CoerceString(c.text, Field(c.type));
    if (c.ok) {
      // ASSERT ends the test on a wrong row, which keeps the next line from dereferencing a failed
      // result. The text after << is evaluated only on failure, so error() is not called on a
      // success.
      ASSERT_TRUE(got.has_value()) << c.type << " " << c.text << ": " << got.error().message();
      // Compares parsed values rather than text, so the type counts too: the number 42 does not
      // pass for the string "42".
      EXPECT_EQ(*got, Parse(c.want)) << c.type << " " << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.type << " " << c.text;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // The single blank is trimmed to nothing before the required check, so it counts as empty. This
  // message carries the label as well as the name.
  auto empty = CoerceString(" ", Field("string", "", true));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "field f (Label F) must not be empty");
}

// JSON input is held to its type: the string "4" is no integer, though the number 4.0 is taken as
// 4 because it has no fraction. The range is narrower than for text, since 3000000000 lies above
// 2147483647 and is refused. Control characters, including a tab and U+0085, are errors here,
// while CoerceString lets a tab through.
TEST(CheckTypedTest, Table) {
  const struct {
    const char* type;
    const char* json;
    const char* want;
    bool ok;
  } cases[] = {
      {"boolean", "true", "true", true},
      {"boolean", "\"true\"", "field f must be a boolean", false},
      {"integer", "4.0", "4", true},
      {"integer", "-2147483648", "-2147483648", true},
      {"integer", "4.5", "field f must be a whole number", false},
      {"integer", "3000000000", "field f must be a whole number", false},
      {"integer", "\"4\"", "field f must be a whole number", false},
      {"integer", "null", "field f must be a whole number", false},
      {"string", "\" x \"", "\"x\"", true},
      {"string", "5", "field f must be a string", false},
      {"string", "\"a\\tb\"", "field f contains control characters", false},
      {"string", "\"a\\u0085b\"", "field f contains control characters", false},
  };
  for (const auto& c : cases) {
    auto got = checkTyped(Parse(c.json), Field(c.type));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, Parse(c.want)) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(CheckTextTest, LengthCountsCodePoints) {
  std::string text;
  for (int i = 0; i < 1024; ++i) text += "\xc3\xa9";  // 1024 code points, 2048 bytes
  EXPECT_TRUE(checkText(text, Field("string")).has_value());
  // One more single-byte letter makes 1025 code points. The text before it passed with 2048 bytes,
  // which shows that bytes are not what is counted.
  text += "e";
  auto s = checkText(text, Field("string"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "field f is longer than 1024 characters");
}

// An empty text and a ${...} reference both pass the fingerprint rule, and a rule name that is not
// known accepts the text. The path rows expect a host with POSIX paths, so C:\certs fails even
// when the platform given is windows.
TEST(CheckRuleTest, Table) {
  // Exactly 64 digits, the length of a SHA-256 value in hexadecimal; upper case must be accepted.
  const std::string hex(64, 'A');
  const struct {
    const char* rule;
    std::string text;
    const char* platform;
    const char* err;  // empty: accepted
  } cases[] = {
      {"", "anything", "windows", ""},
      {"sha256-hex", "", "windows", ""},
      {"sha256-hex", "${variables.x}", "windows", ""},
      {"sha256-hex", hex, "windows", ""},
      {"sha256-hex", "AB:CD", "windows",
       "setting \"f\": a SHA-256 fingerprint is 64 hexadecimal digits without colons"},
      {"absolute-path", "/etc/ssl", "linux", ""},
      {"absolute-path", "C:\\certs", "linux", "setting \"f\": Label F must be an absolute path"},
      // The agent's own platform is this host, whose rule decides: the workflow reads the path
      // here when it runs.
      {"absolute-path", "/srv/certs", "windows", ""},
      {"absolute-path", "//srv/certs", "windows", ""},
      {"absolute-path", "C:\\certs", "windows", "setting \"f\": Label F must be an absolute path"},
      {"absolute-path", "c:/certs", "windows", "setting \"f\": Label F must be an absolute path"},
      {"absolute-path", "\\\\server\\share", "windows",
       "setting \"f\": Label F must be an absolute path"},
      {"absolute-path", "certs/web", "windows", "setting \"f\": Label F must be an absolute path"},
      {"keystore-alias", "web-1", "windows", ""},
      {"keystore-alias", "Web", "windows",
       "setting \"f\": alias must be a simple keystore alias (lowercase letters, digits, _ or -)"},
      {"host-name", "10.0.0.1", "windows", ""},
      {"unknown-rule", "x", "windows", ""},
  };
  for (const auto& c : cases) {
    auto s = CheckRule(c.text, c.platform, Field("string", c.rule));
    if (*c.err == '\0') {
      EXPECT_TRUE(s.has_value()) << c.rule << " " << c.text << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.rule << " " << c.text;
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
  // Refusals of the shared checks keep their words behind the setting's name.
  for (const char* rule : {"file-name", "keystore-name", "host-name"}) {
    // One text that the three rules must all refuse. Only the start of the message is compared, so
    // the wording of the shared checks can change without breaking this loop.
    auto s = CheckRule("a/b:c", "windows", Field("string", rule));
    ASSERT_FALSE(s.has_value()) << rule;
    EXPECT_TRUE(s.error().message().starts_with("setting \"f\": ")) << s.error().message();
  }
}

// A choice is matched by its value in exact case: "a" passes, but its label "A" does not. For a
// credential, "local" passes with the flag false, a platform: reference needs the flag to be true,
// and other text such as "hunter2" is refused even then.
TEST(CheckTypedTextTest, ChoicesAndCredentials) {
  EXPECT_TRUE(checkTypedText("a", false, Field("choice")).has_value());
  EXPECT_FALSE(checkTypedText("A", false, Field("choice")).has_value());
  EXPECT_TRUE(checkTypedText("local", false, Field("credential")).has_value());
  const std::string platform = "platform:6f1c2d3e-1234-4abc-8def-0123456789ab";
  EXPECT_FALSE(checkTypedText(platform, false, Field("credential")).has_value());
  EXPECT_TRUE(checkTypedText(platform, true, Field("credential")).has_value());
  EXPECT_FALSE(checkTypedText("hunter2", true, Field("credential")).has_value());
}

// Values arrive as text and are trimmed and typed, so " 8443 " becomes the number 8443. A field
// left out takes its default if it has one, as port does with 443; pass and note have none and
// leave no key in the result.
TEST(StringVariablesTest, Table) {
  const struct {
    const char* what;
    std::map<std::string, std::string> values;
    const char* want;  // JSON of the variables, or the error text
    bool ok;
  } cases[] = {
      {"defaults", {{"path", "/x"}}, R"({"path":"/x","port":443})", true},
      {"rule judged by the host",
       {{"path", "D:\\x"}},
       "setting \"path\": Directory must be an absolute path",
       false},
      {"all set",
       {{"path", " /x "}, {"port", " 8443 "}, {"note", "a\tb"}},
       R"({"path":"/x","port":8443,"note":"a\tb"})",
       true},
      {"required missing", {}, "field path (Directory) is required: --set path=VALUE", false},
      {"rule",
       {{"path", "relative"}},
       "setting \"path\": Directory must be an absolute path",
       false},
      {"unknown",
       {{"nope", "1"}},
       "template tpl has no field \"nope\"; fields: path, port, note",
       false},
      {"secret",
       {{"pass", "x"}},
       "field pass is a secret and cannot be set on the command line; set it afterwards with: "
       "corvane secret set workflow WORKFLOW-ID:pass",
       false},
  };
  for (const auto& c : cases) {
    auto got = StringVariables(c.values, VariablesTpl());
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(json::Value::MakeObject(*got), Parse(c.want)) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.want) << c.what;
    }
  }
}

// Secret and local-only fields are refused even when the value is empty. Where several names are
// wrong, byte order decides which is reported: {"zz":1,"note":"x"} fails on note, because n sorts
// before z, and not on zz or on the missing path.
TEST(TypedVariablesTest, Table) {
  const struct {
    const char* what;
    const char* values;
    const char* platform;
    const char* want;
    bool ok;
  } cases[] = {
      {"defaults, empty platform is the agent's own", R"({"path":"/x"})", "",
       R"({"path":"/x","port":443})", true},
      {"windows is judged by the host", R"({"path":"C:\\x"})", "windows",
       "setting \"path\": Directory must be an absolute path", false},
      {"linux path", R"({"path":"/x","port":4.0})", "linux", R"({"path":"/x","port":4})", true},
      {"windows path on linux", R"({"path":"C:\\x"})", "linux",
       "setting \"path\": Directory must be an absolute path", false},
      {"tab refused", R"({"path":"/x\ty"})", "linux", "field path contains control characters",
       false},
      {"local-only even empty", R"({"path":"/x","note":""})", "linux",
       "field note is set only by a local administrator on this agent and cannot be assigned",
       false},
      {"secret even empty", R"({"pass":"","path":"/x"})", "linux",
       "field pass is a secret and cannot be assigned; the agent generates it", false},
      {"names checked in byte order", R"({"zz":1,"note":"x"})", "linux",
       "field note is set only by a local administrator on this agent and cannot be assigned",
       false},
      {"required", R"({})", "linux", "field path (Directory) is required", false},
  };
  for (const auto& c : cases) {
    // The parsed value is a temporary that lives to the end of this statement, long enough for the
    // call to read its object.
    auto got = TypedVariables(Parse(c.values).object(), c.platform, VariablesTpl());
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(json::Value::MakeObject(*got), Parse(c.want)) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::workflowcreate
