#include "platform/linux/account_sources.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/strings.h"

namespace corvane::platform::host {
namespace {

// The databases the C library knows: a line for any of them whose actions it cannot read makes it
// refuse the whole file, whichever database the line is for.
constexpr std::array<std::string_view, 17> kKnownDatabases = {
    "aliases",    "ethers",   "group",    "group_compat", "gshadow",       "hosts",
    "initgroups", "netgroup", "networks", "passwd",       "passwd_compat", "protocols",
    "publickey",  "rpc",      "services", "shadow",       "shadow_compat"};

bool ActionWordChar(char c) { return c != '\0' && !CSpace(c) && c != '=' && c != ']'; }

// The C library's reading of a database's sources and actions: false where it refuses them.
bool ParseSources(std::string_view s, NameServiceConf::Line& line) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && CSpace(s[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i == s.size()) return true;
    const size_t start = i;
    while (i < s.size() && !CSpace(s[i]) && s[i] != '[') ++i;
    if (i == start) return true;  // a "[" where a source belongs ends the list
    line.sources.emplace_back(s.substr(start, i - start));
    skip_space();
    if (i == s.size() || s[i] != '[') continue;
    line.actions = true;
    ++i;
    skip_space();
    do {
      if (i < s.size() && s[i] == '!') ++i;
      size_t word = i;
      while (i < s.size() && ActionWordChar(s[i])) ++i;
      const std::string_view status = s.substr(word, i - word);
      if (!base::EqualFoldASCII(status, "success") && !base::EqualFoldASCII(status, "unavail") &&
          !base::EqualFoldASCII(status, "notfound") && !base::EqualFoldASCII(status, "tryagain")) {
        return false;
      }
      skip_space();
      if (i == s.size() || s[i] != '=') return false;
      ++i;
      skip_space();
      word = i;
      while (i < s.size() && ActionWordChar(s[i])) ++i;
      const std::string_view action = s.substr(word, i - word);
      if (!base::EqualFoldASCII(action, "return") && !base::EqualFoldASCII(action, "continue") &&
          !base::EqualFoldASCII(action, "merge")) {
        return false;
      }
      skip_space();
    } while (i < s.size() && s[i] != ']');
    if (i == s.size()) return false;
    ++i;
  }
}

// The C library's strtoul on a field, as its file parsers take ids: leading white space and a sign
// allowed, a value past 32 bits clamped. The position after the number, or nothing without digits.
std::optional<size_t> ParseId(std::string_view s, size_t i, uint32_t& value) {
  size_t p = i;
  while (p < s.size() && CSpace(s[p])) ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    negative = s[p] == '-';
    ++p;
  }
  const size_t digits = p;
  uint64_t v = 0;
  bool overflow = false;
  while (p < s.size() && base::IsDigit(s[p])) {
    const uint64_t d = uint64_t(s[p] - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
    ++p;
  }
  if (p == digits) return std::nullopt;
  // strtoul answers ULONG_MAX on overflow whatever the sign, and negates a value that fits.
  if (overflow) {
    v = UINT64_MAX;
  } else if (negative) {
    v = v == 0 ? 0 : UINT64_MAX - v + 1;
  }
  value = v > 0xffffffffu ? 0xffffffffu : uint32_t(v);
  return p;
}

// The text up to the next ":" (or the end), and the position after that ":".
std::string_view Field(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && s[i] != ':') ++i;
  std::string_view field = s.substr(start, i - start);
  if (i < s.size()) ++i;
  return field;
}

// An id field: the number, then ":" or the end of the line; `maybe_empty` for compat entries,
// whose id may be left out (0).
std::optional<uint32_t> IdField(std::string_view s, size_t& i, bool maybe_empty) {
  if (maybe_empty && i == s.size()) return std::nullopt;
  uint32_t value = 0;
  std::optional<size_t> end = ParseId(s, i, value);
  if (!end) {
    if (!maybe_empty) return std::nullopt;
    value = 0;
    end = i;
  }
  if (*end < s.size() && s[*end] != ':') return std::nullopt;
  i = *end < s.size() ? *end + 1 : *end;
  return value;
}

// The C library's list of names: entries between commas (or up to `terminator`), each without
// its leading white space, empty ones left out.
std::vector<std::string_view> NameList(std::string_view s, size_t& i, char terminator) {
  std::vector<std::string_view> names;
  while (i < s.size()) {
    if (s[i] == terminator) {
      ++i;
      break;
    }
    while (i < s.size() && CSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != terminator && s[i] != ',') ++i;
    if (i > start) names.emplace_back(s.substr(start, i - start));
    if (i < s.size()) {
      const char end = s[i++];
      if (end == terminator) break;
    }
  }
  return names;
}

// A line as the C library's parsers see it: up to its newline, and up to a NUL byte, where the
// C string they work on ends.
std::string_view ParsedPart(std::string_view line) {
  return line.substr(0, std::min(line.find('\n'), line.find('\0')));
}

bool Compat(std::string_view name) {
  return !name.empty() && (name.front() == '+' || name.front() == '-');
}

bool RuleTokenChar(char c, bool user_field) {
  if (base::IsASCIIAlnum(c) || c == '*' || c == '_' || c == '-') return true;
  return user_field && (c == '.' || c == '/' || c == ':');
}

// The tokens pam_group reads from a field: runs of its name characters.
std::vector<std::string> RuleTokens(std::string_view field, bool user_field) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < field.size()) {
    if (!RuleTokenChar(field[i], user_field)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < field.size() && RuleTokenChar(field[i], user_field)) ++i;
    tokens.emplace_back(field.substr(start, i - start));
  }
  return tokens;
}

// Every number under `key` in `object`, with duplicates.
void CollectIds(const base::json::Value& object, std::string_view key, std::vector<uint32_t>& to,
                bool& bad) {
  if (!object.is_object()) return;
  for (const base::json::Member& m : object.object().members()) {
    if (m.key != key) continue;
    auto id = m.value.AsUint64();
    if (!id || *id > 0xfffffffeu) {
      bad = true;
      continue;
    }
    to.push_back(uint32_t(*id));
  }
}

void CollectNames(const base::json::Value& object, std::string_view key,
                  std::vector<std::string>& to) {
  if (!object.is_object()) return;
  for (const base::json::Member& m : object.object().members()) {
    if (m.key != key || !m.value.is_array()) continue;
    for (const base::json::Value& item : m.value.items()) {
      if (item.is_string()) to.push_back(item.text());
    }
  }
}

// The record's sections that a machine may read in place of its top level: each per-machine
// entry and each binding.
std::vector<const base::json::Value*> MachineSections(const base::json::Value& record) {
  std::vector<const base::json::Value*> sections;
  for (const base::json::Member& m : record.object().members()) {
    if (m.key == "perMachine" && m.value.is_array()) {
      for (const base::json::Value& item : m.value.items()) sections.push_back(&item);
    } else if (m.key == "binding" && m.value.is_object()) {
      for (const base::json::Member& b : m.value.object().members()) sections.push_back(&b.value);
    }
  }
  return sections;
}

std::optional<base::json::Value> RecordObject(std::string_view json) {
  auto value = base::json::Parse(json);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> NameOf(const base::json::Value& record, std::string_view key) {
  const base::json::Value* name = record.Find(key);
  if (name == nullptr || !name->is_string() || name->text().empty()) return std::nullopt;
  return name->text();
}

void SortUnique(std::vector<uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

bool CSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

NameServiceConf ParseNameServiceConf(std::string_view text) {
  NameServiceConf conf;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    line = line.substr(0, line.find('\0'));
    size_t i = 0;
    while (i < line.size() && CSpace(line[i])) ++i;
    const size_t name_start = i;
    while (i < line.size() && !CSpace(line[i]) && line[i] != ':') ++i;
    if (i == line.size() || i == name_start) continue;
    const std::string_view name = line.substr(name_start, i - name_start);
    while (i < line.size() && (CSpace(line[i]) || line[i] == ':')) ++i;
    if (std::find(kKnownDatabases.begin(), kKnownDatabases.end(), name) == kKnownDatabases.end()) {
      continue;
    }
    NameServiceConf::Line parsed;
    parsed.terminated = terminated;
    if (!ParseSources(line.substr(i), parsed)) {
      // A last line without a newline is one the C library does not read at all.
      if (terminated && conf.invalid.empty()) conf.invalid = std::string(line);
      continue;
    }
    if (name == "passwd") conf.passwd.push_back(std::move(parsed));
    if (name == "group") conf.group.push_back(std::move(parsed));
    if (name == "gshadow") conf.gshadow.push_back(std::move(parsed));
    if (name == "initgroups") conf.initgroups.push_back(std::move(parsed));
  }
  return conf;
}

std::vector<std::string> NameServiceConf::PossibleSources(std::string_view database) const {
  auto lines_of = [&](std::string_view db) -> const std::vector<Line>& {
    if (db == "passwd") return passwd;
    if (db == "gshadow") return gshadow;
    if (db == "initgroups") return initgroups;
    return group;
  };
  std::vector<std::string> sources;
  auto add = [&](const std::vector<Line>& lines) {
    for (const Line& line : lines) {
      for (const std::string& s : line.sources) {
        if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
      }
    }
  };
  const std::vector<Line>& lines = lines_of(database);
  add(lines);
  // A last line without a newline is the only line for the database to a C library that reads
  // it; to this one the database has no line and takes its fallback.
  const bool fallback =
      std::all_of(lines.begin(), lines.end(), [](const Line& l) { return !l.terminated; });
  if (fallback) {
    if (database == "gshadow" || database == "initgroups") {
      for (const std::string& s : PossibleSources("group")) {
        if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
      }
    } else if (std::find(sources.begin(), sources.end(), "files") == sources.end()) {
      sources.push_back("files");
    }
  }
  return sources;
}

std::optional<NameServiceConf::Line> NameServiceConf::TakenLine(std::string_view database) const {
  const std::vector<Line>& lines = database == "passwd"       ? passwd
                                   : database == "gshadow"    ? gshadow
                                   : database == "initgroups" ? initgroups
                                                              : group;
  std::optional<Line> taken;
  for (const Line& line : lines) {
    if (line.terminated) taken = line;
  }
  return taken;
}

bool NameServiceConf::Ambiguous(std::string_view database) const {
  const std::vector<Line>& lines = database == "passwd"       ? passwd
                                   : database == "gshadow"    ? gshadow
                                   : database == "initgroups" ? initgroups
                                                              : group;
  return std::any_of(lines.begin(), lines.end(), [](const Line& l) { return !l.terminated; });
}

std::optional<std::string_view> LookupLine(std::string_view line) {
  line = ParsedPart(line);
  size_t i = 0;
  while (i < line.size() && CSpace(line[i])) ++i;
  if (i == line.size() || line[i] == '#') return std::nullopt;
  return line.substr(i);
}

std::optional<PasswdLine> ParsePasswdLine(std::string_view line) {
  line = ParsedPart(line);
  size_t i = 0;
  PasswdLine entry;
  entry.name = Field(line, i);
  // A compat entry ("+name", "-name") is never what a look-up returns.
  if (Compat(entry.name)) return std::nullopt;
  Field(line, i);  // password
  const std::optional<uint32_t> uid = IdField(line, i, false);
  if (!uid) return std::nullopt;
  const std::optional<uint32_t> gid = IdField(line, i, false);
  if (!gid) return std::nullopt;
  entry.uid = *uid;
  entry.gid = *gid;
  return entry;
}

std::optional<GroupLine> ParseGroupLine(std::string_view line) {
  line = ParsedPart(line);
  size_t i = 0;
  GroupLine entry;
  entry.name = Field(line, i);
  const bool compat = Compat(entry.name);
  if (i == line.size() && compat) return entry;  // a compat name and nothing after: gid 0
  entry.password = Field(line, i);
  const std::optional<uint32_t> gid = IdField(line, i, compat);
  if (!gid) return std::nullopt;
  entry.gid = *gid;
  entry.members = NameList(line, i, '\0');
  return entry;
}

std::optional<GroupShadowLine> ParseGroupShadowLine(std::string_view line) {
  line = ParsedPart(line);
  size_t i = 0;
  GroupShadowLine entry;
  entry.name = Field(line, i);
  if (i == line.size() && Compat(entry.name)) return entry;
  entry.password = Field(line, i);
  entry.administrators = NameList(line, i, ':');
  entry.members = NameList(line, i, '\0');
  return entry;
}

bool LockedGroupPassword(std::string_view password) {
  return password.empty() || password.front() == '!' || password.front() == '*' || password == "x";
}

GroupRules ParseGroupRules(std::string_view text) {
  GroupRules out;
  if (text.find('\0') != std::string_view::npos) {
    out.unreadable = "it holds a NUL byte";
    return out;
  }
  // pam_group reads a field of at most this many bytes from where the last one ended; past it, it
  // drops the field and what follows on the line.
  constexpr size_t kFieldBuffer = 1000;
  struct Token {
    std::string text;
    enum { kField, kLine, kEnd } end;
  };
  std::vector<Token> tokens;
  {
    std::string field;
    bool comment = false, on_space = true;
    size_t since = 0;  // bytes read since the last field ended
    auto finish = [&](decltype(Token::end) end) {
      while (!field.empty() && field.back() == ' ') field.pop_back();
      tokens.push_back({std::move(field), end});
      field.clear();
      on_space = true;
      since = 0;
    };
    for (size_t i = 0; i < text.size(); ++i) {
      if (++since >= kFieldBuffer) {
        out.unreadable = "a field or comment is longer than pam_group reads";
        return out;
      }
      const char c = text[i];
      if (comment && c != '\n') continue;
      switch (c) {
        case '\n':
          comment = false;
          finish(Token::kLine);
          break;
        case ' ':
        case '\t':
          if (!on_space) field.push_back(' ');
          on_space = true;
          break;
        case '!':
          field.push_back('!');
          on_space = true;
          break;
        case '#':
          comment = true;
          break;
        case ';':
          finish(Token::kField);
          break;
        case '\\':
          if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            break;
          }
          [[fallthrough]];
        default:
          field.push_back(c);
          on_space = false;
      }
    }
    // A last line without a newline: pam_group drops its last field; taking it whole reads no
    // fewer rules than pam_group does.
    if (!field.empty()) finish(Token::kEnd);
  }
  int count = 0;
  size_t t = 0;
  auto next = [&]() -> const Token* { return t < tokens.size() ? &tokens[t++] : nullptr; };
  while (const Token* service = next()) {
    if (service->text.empty()) continue;
    ++count;
    if (service->end != Token::kField) continue;
    const Token* tty = next();
    if (tty == nullptr || tty->end != Token::kField) continue;
    const Token* users = next();
    if (users == nullptr || users->end != Token::kField) continue;
    const Token* times = next();
    if (times == nullptr || times->end != Token::kField) continue;
    const Token* groups = next();
    if (groups == nullptr || groups->end == Token::kField) continue;
    out.rules.push_back({count, users->text, RuleTokens(groups->text, false)});
  }
  return out;
}

RuleUsers ParseRuleUsers(std::string_view field) {
  RuleUsers users;
  if (!field.empty() && field.front() == '@') {
    users.kind = RuleUsers::Kind::kNetgroup;
    users.group = std::string(field.substr(1));
    return users;
  }
  if (!field.empty() && field.front() == '%') {
    users.kind = RuleUsers::Kind::kGroupMembers;
    users.group = std::string(field.substr(1));
    return users;
  }
  // A negated name matches every account but that one.
  if (field.find('!') != std::string_view::npos) {
    users.kind = RuleUsers::Kind::kEveryAccount;
    return users;
  }
  for (std::string& token : RuleTokens(field, true)) {
    if (token == "*") {
      users.kind = RuleUsers::Kind::kEveryAccount;
      users.names.clear();
      users.patterns.clear();
      return users;
    }
    (token.find('*') != std::string::npos ? users.patterns : users.names)
        .push_back(std::move(token));
  }
  return users;
}

bool RuleNameMatches(std::string_view pattern, std::string_view name) {
  size_t len = pattern.size();
  size_t i = 0;
  for (; len > 0; ++i, --len) {
    const char a = i < name.size() ? name[i] : '\0';
    if (pattern[i] == a) continue;
    if (pattern[i] != '*') return false;
    --len;
    if (len == 0) return true;
    // The rest of the pattern must end the name; where it is longer than the name pam_group
    // compares bytes before it, which may match, so it counts as a match.
    if (len > name.size()) return true;
    return pattern.substr(i + 1, len) == name.substr(name.size() - len);
  }
  return i >= name.size() && len == 0;
}

std::optional<UserRecord> ParseUserRecord(std::string_view json) {
  const std::optional<base::json::Value> record = RecordObject(json);
  if (!record) return std::nullopt;
  UserRecord user;
  const std::optional<std::string> name = NameOf(*record, "userName");
  if (!name) return std::nullopt;
  user.name = *name;
  bool bad = false;
  CollectIds(*record, "uid", user.uids, bad);
  CollectIds(*record, "gid", user.gids, bad);
  CollectNames(*record, "memberOf", user.member_of);
  for (const base::json::Value* section : MachineSections(*record)) {
    const size_t before = user.uids.size() + user.gids.size() + user.member_of.size();
    CollectIds(*section, "uid", user.uids, bad);
    CollectIds(*section, "gid", user.gids, bad);
    CollectNames(*section, "memberOf", user.member_of);
    if (user.uids.size() + user.gids.size() + user.member_of.size() != before) user.simple = false;
  }
  if (bad || user.uids.empty()) return std::nullopt;
  // Without a gid the user's group is the one with its uid.
  const bool no_gid = record->Find("gid") == nullptr;
  if (no_gid || !user.simple) user.gids.insert(user.gids.end(), user.uids.begin(), user.uids.end());
  SortUnique(user.uids);
  SortUnique(user.gids);
  if (user.uids.size() != 1 || user.gids.size() != 1) user.simple = false;
  return user;
}

std::optional<GroupRecord> ParseGroupRecord(std::string_view json) {
  const std::optional<base::json::Value> record = RecordObject(json);
  if (!record) return std::nullopt;
  GroupRecord group;
  const std::optional<std::string> name = NameOf(*record, "groupName");
  if (!name) return std::nullopt;
  group.name = *name;
  bool bad = false;
  CollectIds(*record, "gid", group.gids, bad);
  CollectNames(*record, "members", group.members);
  CollectNames(*record, "administrators", group.administrators);
  for (const base::json::Value* section : MachineSections(*record)) {
    CollectIds(*section, "gid", group.gids, bad);
    CollectNames(*section, "members", group.members);
    CollectNames(*section, "administrators", group.administrators);
  }
  if (bad || group.gids.empty()) return std::nullopt;
  SortUnique(group.gids);
  group.password = RecordHasGroupPassword(json);
  return group;
}

bool RecordHasGroupPassword(std::string_view json) {
  const std::optional<base::json::Value> record = RecordObject(json);
  // A privileged part that cannot be read may hold anything.
  if (!record) return true;
  std::vector<const base::json::Value*> sections = MachineSections(*record);
  sections.push_back(&*record);
  for (const base::json::Value* section : sections) {
    if (!section->is_object()) continue;
    for (const base::json::Member& m : section->object().members()) {
      if (m.key != "privileged" || !m.value.is_object()) continue;
      std::vector<std::string> hashes;
      CollectNames(m.value, "hashedPassword", hashes);
      for (const std::string& hash : hashes) {
        if (!LockedGroupPassword(hash)) return true;
      }
    }
  }
  return false;
}

bool SystemdUserName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  bool digits = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = base::IsDigit(c);
    if (!base::IsASCIIAlnum(c) && c != '_' && c != '-' && c != '.') return false;
    if (!digit && !(i == 0 && c == '-')) digits = false;
  }
  return !digits;
}

}  // namespace corvane::platform::host
