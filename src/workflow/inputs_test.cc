/*
 * Runs each input reader over a table of values and compares its answer, success or error, as a
 * single string, so that one column can hold both outcomes. `Show` makes that string, with `Str`
 * and `Join` supplying the text of a successful value. Most tables feed the same value to two
 * related readers, which makes the differences between them visible row by row. The path cases use
 * real files in a temporary directory, and the last test covers the help catalogue through
 * `field`.
 */
#include "workflow/inputs.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/test_support.h"

namespace corvane::workflow {
namespace {

// A reader's answer as one comparable text: "ok:<value>" or "err:<message>".
template <class T, class F>
std::string Show(const base::Result<T>& r, F&& show) {
  // The prefixes keep a value apart from an error with the same wording. `show` is called only on
  // success, so it can rely on having a value.
  return r ? "ok:" + show(*r) : "err:" + r.error().message();
}

std::string Str(const std::string& s) { return s; }
// Serves both list readers. The branch is chosen at compile time because `std::to_string` has no
// overload for a string, so an ordinary `if` would not compile.
std::string Join(const auto& list) {
  std::string out;
  for (const auto& x : list) {
    if (!out.empty()) out += ",";
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
      out += x;
    } else {
      out += std::to_string(x);
    }
  }
  return out;
}

Value List(std::vector<Value> items) { return Value::List(std::move(items)); }

TEST(InputsTest, Required) {
  // The names are deliberately not in alphabetical order: with both missing, the error must name
  // "source", the first in the list.
  auto check = required({"source", "destination"});
  auto none = check(Map{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "source is required");
  // A null value satisfies the check for "source", so the failure moves on to the next name.
  auto one = check(Map{{"source", Value()}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "destination is required");
  EXPECT_TRUE(check(Map{{"source", Value()}, {"destination", Value::Text("")}}));
}

TEST(InputsTest, LiteralStringAndPassword) {
  struct Case {
    Value value;
    // Keeps a missing input apart from one that is present with a null value: the first and last
    // rows hold the same `Value()` and expect different answers.
    bool absent;
    std::string literal;   // literalString of "x"
    std::string password;  // requirePassword with the value as password
  };
  // A reference inside a longer text makes the whole text unknown, while `${}` names nothing and
  // is an ordinary literal. The blank text shows the split between the readers: `literalString`
  // answers it as it is, and only `requirePassword` refuses it.
  const Case cases[] = {
      {Value(), true, "ok:unknown", "err:password is required"},
      {Value::Text("${secrets.pfx}"), false, "ok:unknown", "ok"},
      {Value::Text("pass=${secrets.pfx}"), false, "ok:unknown", "ok"},
      {Value::Text("${}"), false, "ok:${}", "ok"},
      {Value::Text("plain"), false, "ok:plain", "ok"},
      {Value::Text(" \t"), false, "ok: \t", "err:password must not be empty"},
      {Value::Number(3), false, "err:x must be a string", "err:password must be a string"},
      {Value(), false, "err:x must be a string", "err:password must be a string"},
  };
  for (const Case& c : cases) {
    // The value goes into two maps because each reader looks up its own input name, and that name
    // appears in the message.
    Map x, password;
    if (!c.absent) {
      x.emplace("x", c.value);
      password.emplace("password", c.value);
    }
    // Writes "unknown" when no literal is known, so that case cannot be mistaken for a literal
    // that is empty.
    EXPECT_EQ(Show(literalString(x, "x"),
                   [](const LiteralText& l) { return l.known ? l.value : "unknown"; }),
              c.literal)
        << TextForm(c.value);
    auto p = requirePassword(password);
    EXPECT_EQ(p ? "ok" : "err:" + p.error().message(), c.password) << TextForm(c.value);
  }
}

TEST(InputsTest, TextAndInteger) {
  struct Case {
    // No value means the input is left out of the map, which is where the fallback 7 appears.
    std::optional<Value> value;
    std::string text;
    std::string integer;  // fallback 7
  };
  // The number rows sit at the edges: -2^63 is accepted and 2^63 refused, since the largest 64-bit
  // integer is one less. 1.9 and -1.9 both move toward zero. A no-break space counts as blank, and
  // the text "5" is not read as a number.
  const Case cases[] = {
      {std::nullopt, "err:x must be a nonempty string", "ok:7"},
      {Value(), "err:x must be a nonempty string", "err:x must be a number"},
      {Value::Text(" a "), "ok: a ", "err:x must be a number"},
      {Value::Text("\u00a0"), "err:x must be a nonempty string", "err:x must be a number"},
      {Value::Text("5"), "ok:5", "err:x must be a number"},
      {Value::Integer(-4), "err:x must be a nonempty string", "ok:-4"},
      {Value::Number(1.9), "err:x must be a nonempty string", "ok:1"},
      {Value::Number(-1.9), "err:x must be a nonempty string", "ok:-1"},
      {Value::Number(1e300), "err:x must be a nonempty string", "err:x must be a number"},
      {Value::Number(-9223372036854775808.0), "err:x must be a nonempty string",
       "ok:-9223372036854775808"},
      {Value::Number(9223372036854775808.0), "err:x must be a nonempty string",
       "err:x must be a number"},
      {Value::Number(std::numeric_limits<double>::quiet_NaN()), "err:x must be a nonempty string",
       "err:x must be a number"},
      {Value::Bool(true), "err:x must be a nonempty string", "err:x must be a number"},
      {List({}), "err:x must be a nonempty string", "err:x must be a number"},
      {Value::Object({}), "err:x must be a nonempty string", "err:x must be a number"},
      {Value::Time(base::Time::Date(2026, 1, 1)), "err:x must be a nonempty string",
       "err:x must be a number"},
  };
  for (const Case& c : cases) {
    Map m;
    if (c.value) m.emplace("x", *c.value);
    EXPECT_EQ(Show(text(m, "x"), Str), c.text);
    // The expected text answer serves as the label, as the rows have no names.
    EXPECT_EQ(Show(integer(m, "x", 7), [](int64_t n) { return std::to_string(n); }), c.integer)
        << c.text;
  }
}

TEST(InputsTest, Lists) {
  struct Case {
    std::optional<Value> value;
    std::string strings;
    std::string integers;
  };
  // An absent input is an empty list to one reader and an error to the other. A value made with
  // `Texts` holds strings directly and is not a list to `integerList`, so it fails there on its
  // kind and not on its elements. 3010.0 is whole and passes; 1e19 is whole too, but exceeds the
  // 64-bit range.
  const Case cases[] = {
      {std::nullopt, "ok:", "err:value is not a list"},
      {List({}), "ok:", "ok:"},
      {Value::Texts({"a", "b"}), "ok:a,b", "err:value is not a list"},
      {List({Value::Text("a"), Value::Text("b")}), "ok:a,b", "err:value is not an integer"},
      {List({Value::Text("a"), Value::Number(1)}), "err:x must contain strings",
       "err:value is not an integer"},
      {List({Value::Text("a"), Value()}), "err:x must contain strings",
       "err:value is not an integer"},
      {Value::Text("a"), "err:x must be a list", "err:value is not a list"},
      {Value::Number(1), "err:x must be a list", "err:value is not a list"},
      {List({Value::Number(0), Value::Number(3010.0), Value::Integer(-2)}),
       "err:x must contain strings", "ok:0,3010,-2"},
      {List({Value::Number(1.5)}), "err:x must contain strings", "err:value is not an integer"},
      {List({Value::Number(1e19)}), "err:x must contain strings", "err:value is not an integer"},
  };
  for (const Case& c : cases) {
    Map m;
    if (c.value) m.emplace("x", *c.value);
    EXPECT_EQ(Show(stringsInput(m, "x"), [](const auto& l) { return Join(l); }), c.strings);
    // `integerList` takes a pointer to the value and not the map, so an absent case is passed as
    // null.
    EXPECT_EQ(Show(integerList(c.value ? &*c.value : nullptr),
                   [](const auto& l) { return Join(l); }),
              c.integers)
        << c.strings;
  }
}

TEST(InputsTest, Paths) {
  platform::testing::TempDir dir;
  // One entry of each sort that `regular` has to tell apart: a file, a link to it, a directory and
  // a FIFO. The link's target is a good regular file, so its refusal can only come from the link
  // not being followed.
  std::string file = dir.Join("file");
  ASSERT_TRUE(platform::testing::WriteFile(file, "x"));
  ASSERT_TRUE(platform::testing::MakeSymlink(file, dir.Join("link")));
  ASSERT_TRUE(platform::testing::MakeDirectory(dir.Join("sub")));
  ASSERT_TRUE(platform::testing::MakeFifo(dir.Join("fifo")));
  struct Case {
    std::string path;
    std::string absolute;
    std::string regular;
  };
  // A link, a directory, a FIFO and a missing path share this message, so it does not tell which
  // of them was found.
  const std::string bad = "err:x is unavailable or not a regular file";
  // `absolute` succeeds even for the missing path, because it judges the text alone and never
  // looks at the disk. The leading space is kept and makes the path relative. In the untidy path
  // `sub/./..` cancels out, which leaves the plain file.
  const Case cases[] = {
      {"relative/file", "err:x must be absolute", "err:x must be absolute"},
      {" " + file, "err:x must be absolute", "err:x must be absolute"},
      {"", "err:x must be a nonempty string", "err:x must be a nonempty string"},
      {dir.path() + "//sub/./../file", "ok:" + file, "ok:" + file},
      {dir.Join("link"), "ok:" + dir.Join("link"), bad},
      {dir.Join("sub"), "ok:" + dir.Join("sub"), bad},
      {dir.Join("fifo"), "ok:" + dir.Join("fifo"), bad},
      {dir.Join("missing"), "ok:" + dir.Join("missing"), bad},
  };
  for (const Case& c : cases) {
    Map m{{"x", Value::Text(c.path)}};
    EXPECT_EQ(Show(absolute(m, "x"), Str), c.absolute) << c.path;
    EXPECT_EQ(Show(regular(m, "x"), Str), c.regular) << c.path;
  }
}

TEST(InputsTest, TimeInput) {
  struct Case {
    std::optional<Value> value;
    std::string want;
  };
  // The second row carries an offset and a fraction: 14:00:00.5 at +02:00 is 12:00:00.5 in UTC, so
  // both must survive parsing. A date alone or a time without a zone is refused as text, whereas
  // null and a number count as having no date.
  const Case cases[] = {
      {Value::Text("2026-03-01T12:00:00Z"), "ok:2026-03-01T12:00:00Z"},
      {Value::Text("2026-03-01T14:00:00.5+02:00"), "ok:2026-03-01T12:00:00.5Z"},
      {Value::Text("2026-03-01"), "err:certificate date must use RFC3339"},
      {Value::Text("2026-03-01T12:00:00"), "err:certificate date must use RFC3339"},
      {Value::Time(base::Time::Date(2026, 3, 1, 12)), "ok:2026-03-01T12:00:00Z"},
      {Value(), "err:certificate date is required"},
      {Value::Number(1), "err:certificate date is required"},
      {std::nullopt, "err:certificate date is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(timeInput(c.value ? &*c.value : nullptr),
                   [](base::Time t) { return t.Format(); }),
              c.want);
  }
}

TEST(FieldTest, HelpCatalogue) {
  const std::string path_help =
      "Use an absolute path on this computer. References such as ${variables.directory} are "
      "supported.";
  // Each path input must give the same help, so an entry with wording of its own fails here.
  for (const char* name :
       {"destination", "directory", "executable", "keytool", "path", "source", "working_directory"}) {
    EXPECT_EQ(field(name, "path", true).description, path_help) << name;
  }
  Field format = field("format", "string", true);
  EXPECT_TRUE(format.required);
  EXPECT_EQ(format.options, (std::vector<std::string>{"pem", "crtkey", "pfx", "p12", "p7b", "der",
                                                      "centralssl"}));
  EXPECT_EQ(field("mode", "string", false).options, (std::vector<std::string>{"copy", "move"}));
  // Checks the length in place of the text, so any edit to this help that changes its length has
  // to be made here as well.
  EXPECT_EQ(field("arguments", "string[]", false).description.size(), 110u);
  EXPECT_EQ(field("expected_sans", "string[]", false).description,
            field("actual_sans", "string[]", false).description);
  // "Path" and "formats" differ from real entries only by case or one letter, which shows that the
  // lookup is exact. "password" has no entry and is not marked sensitive either, so a kind that
  // takes one must set that itself.
  for (const char* name : {"password", "script", "Path", "formats"}) {
    Field f = field(name, "string", false);
    EXPECT_EQ(f.description, "") << name;
    EXPECT_TRUE(f.options.empty()) << name;
    EXPECT_FALSE(f.sensitive);
  }
}

}  // namespace
}  // namespace corvane::workflow
