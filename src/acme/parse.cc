/*
 * Turns the JSON bodies and header values of ACME answers into typed values, and refusals into
 * errors. A resource parser gets a JSON object from ParseObject and copies members out through a
 * Reader, which remembers the first fault and reports it in Done, so Done has to be asked before
 * the result is used. Refused answers take another path: ProblemFromAnswer gathers what body,
 * status and headers say, and AnswerError makes the message from that. Header values that cannot
 * be used yield an empty or zero result, not an error. No state outlives a call.
 */
#include "acme/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "acme/client.h"
#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cloud/http_date.h"

namespace corvane::acme::internal {
namespace {

using base::Fail;
using base::Result;
using base::json::Kind;
using base::json::Value;

constexpr size_t kMaxNonceBytes = 256;
// Problem details end up in logs and operator texts; a CA cannot make them arbitrarily long.
constexpr size_t kMaxDetailInMessage = 512;

// The padding sign '=' is not in the set, so padded base64url text is refused.
bool IsBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Reads one resource document; `what` names it in errors ("order", "authorization").
Result<Value> ParseObject(std::string_view body, std::string_view what) {
  auto value = base::json::Parse(body);
  if (!value) {
    return Fail(base::Error::Wrapping(
        fmt::format("ACME {} answer is not JSON: {}", what, value.error().message()),
        value.error()));
  }
  if (!value->is_object()) return Fail(fmt::format("ACME {} answer is not a JSON object", what));
  return std::move(*value);
}

// Typed member readers: a member of the wrong kind is an error naming it; a missing or null
// member leaves the target unchanged.
class Reader {
 public:
  // The object is held by reference and must outlive the Reader; `what` is copied because Wrong
  // needs it for later messages.
  Reader(const Value& object, std::string_view what) : object_(object), what_(what) {}

  void String(std::string_view key, std::string& out) {
    const Value* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Wrong(key, "a string");
    out = v->text();
  }
  void Bool(std::string_view key, bool& out) {
    const Value* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_bool()) return Wrong(key, "a boolean");
    out = v->bool_value();
  }
  void Strings(std::string_view key, std::vector<std::string>& out) {
    const Value* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key, "an array of strings");
    // A present array replaces what the target held. If a later item is not a string, the items
    // before it stay in the target, so the result counts only once Done succeeds.
    out.clear();
    for (const Value& item : v->items()) {
      if (!item.is_string()) return Wrong(key, "an array of strings");
      out.push_back(item.text());
    }
  }
  // Null stands both for an absent member and for one of the wrong kind; the second also records a
  // fault, so the caller skips the member and learns the difference from Done.
  const Value* Object(std::string_view key) {
    const Value* v = Member(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Wrong(key, "an object");
      return nullptr;
    }
    return v;
  }
  const Value* Array(std::string_view key) {
    const Value* v = Member(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      Wrong(key, "an array");
      return nullptr;
    }
    return v;
  }
  // Keeps the first fault and drops later ones, so parsing may run on after a bad member and the
  // message still names the earliest problem found.
  void Fault(std::string text) {
    if (fault_.empty()) fault_ = std::move(text);
  }
  // The identity lets callers recognise a malformed answer without comparing message texts.
  base::Status Done() const {
    if (fault_.empty()) return base::Ok();
    return Fail(base::Error(fault_).WithIdentity(kErrUnexpectedAnswer));
  }

 private:
  const Value* Member(std::string_view key) const {
    const Value* v = object_.Find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Wrong(std::string_view key, std::string_view kind) {
    Fault(fmt::format("ACME {} answer is malformed: {} is not {}", what_, key, kind));
  }

  const Value& object_;
  std::string what_;
  std::string fault_;
};

// Reads with its own Reader, so the message speaks of the identifier, and hands a fault to
// `parent`. The caller therefore needs to check only its own Done; the returned value may be half
// filled when there was a fault.
Identifier ReadIdentifier(Reader& parent, const Value& v) {
  Identifier id{.type = ""};
  Reader r(v, "identifier");
  r.String("type", id.type);
  r.String("value", id.value);
  if (auto st = r.Done(); !st) parent.Fault(st.error().message());
  return id;
}

// Reads leniently: Done is not asked, so a type or detail of the wrong kind just stays empty. A
// damaged problem document thus does not fail the order or challenge that carries it.
Problem ReadProblem(const Value& v) {
  Problem p;
  Reader r(v, "problem");
  r.String("type", p.type);
  r.String("detail", p.detail);
  if (const Value* status = v.Find("status"); status != nullptr && status->is_number()) {
    // A number outside 100 to 599, such as 1000, leaves the default status; the range also makes
    // the cast to int lossless.
    if (auto n = status->AsInt64(); n && *n >= 100 && *n <= 599) p.status = static_cast<int>(*n);
  }
  if (const Value* subs = v.Find("subproblems"); subs != nullptr && subs->is_array()) {
    for (const Value& item : subs->items()) {
      if (!item.is_object()) continue;
      Subproblem sub;
      Reader sr(item, "subproblem");
      sr.String("type", sub.type);
      sr.String("detail", sub.detail);
      if (const Value* id = item.Find("identifier"); id != nullptr && id->is_object()) {
        // A fault in the identifier goes to `sr`, whose Done is not asked either, so the
        // subproblem is kept with whatever could be read.
        sub.identifier = ReadIdentifier(sr, *id);
      }
      p.subproblems.push_back(std::move(sub));
    }
  }
  return p;
}

// Does not demand a status; ParseChallenge adds that check for a challenge fetched by itself,
// while ParseAuthorization accepts challenges without one.
Challenge ReadChallenge(Reader& parent, const Value& v) {
  Challenge c;
  Reader r(v, "challenge");
  r.String("url", c.url);
  r.String("type", c.type);
  r.String("status", c.status);
  r.String("token", c.token);
  r.String("validated", c.validated);
  // An "error" that is not an object is a fault of the challenge, whereas wrong members inside it
  // are ignored by ReadProblem.
  if (const Value* err = r.Object("error")) c.error = ReadProblem(*err);
  if (auto st = r.Done(); !st) parent.Fault(st.error().message());
  return c;
}

// A CA's text as it may stand in an error message, which reaches terminals and the system
// journal: cut to kMaxDetailInMessage bytes without splitting a character, its C0 controls and
// DEL shown as spaces (a detail's line breaks read as word breaks), and whatever else a terminal
// would obey or the journal keep as data (C1 controls, noncharacters, invalid bytes) as
// base::Visible's escapes.
std::string Printable(std::string_view text) {
  size_t cut = 0;
  while (cut < text.size()) {
    size_t size = 0;
    base::DecodeRune(text.substr(cut), size);
    // The limit counts bytes of the input, before escaping. With 511 one-byte characters and then
    // a two-byte one, 511 + 2 is over 512, so the cut stays at 511. The loop relies on DecodeRune
    // reporting a size of at least 1, even for an invalid byte; with 0 it would not advance.
    if (cut + size > kMaxDetailInMessage) break;
    cut += size;
  }
  std::string spaced(text.substr(0, cut));
  for (char& c : spaced) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, compare below
    // 0x20 and be overwritten, destroying every multi-byte character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // Escaping comes after the cut and the spacing: an escape is not cut in half, and line breaks
  // are already spaces. The result can be longer than the limit, as a three-byte noncharacter
  // becomes a six-character escape.
  std::string out = base::Visible(spaced);
  if (cut < text.size()) out += "...";
  return out;
}

// Scheme, host and port of an https URL, the scheme matched in any case; empty for any other text.
// The result is a view into `url`, so it lives no longer than that text.
std::string_view Origin(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !base::EqualFoldASCII(url.substr(0, kScheme.size()), kScheme))
    return {};
  size_t end = url.find_first_of("/?#", kScheme.size());
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

}  // namespace

base::Duration ParseRetryAfter(std::string_view text, base::Time now) {
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  // Only a value made entirely of digits counts as seconds. Without this test from_chars would
  // read "1.5" as 1; now it goes on to the date parser, fails there and yields zero.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // On overflow from_chars leaves `seconds` at 0, so the error code has to be tested as well as
    // the value. The cap of 30 days is 2592000 seconds: "8640000" is cut to it, and anything that
    // passes fits the cast and the multiplication below.
    if (ec == std::errc::result_out_of_range ||
        seconds > static_cast<uint64_t>(kMaxRetryAfter.Seconds())) {
      return kMaxRetryAfter;
    }
    return base::kSecond * static_cast<int64_t>(seconds);
  }
  // A date equal to `now` counts as past and gives zero. At 12:00:00, a date of 12:01:30 on the
  // same day gives 90 seconds.
  if (auto at = cloud::ParseHTTPDate(text); at && at->After(now)) {
    return std::min(at->Sub(now), kMaxRetryAfter);
  }
  return {};
}

bool ValidNonce(std::string_view nonce) {
  // The empty test is needed because all_of is true for an empty range. The alphabet leaves out
  // CR, LF and spaces.
  return !nonce.empty() && nonce.size() <= kMaxNonceBytes &&
         std::all_of(nonce.begin(), nonce.end(), IsBase64URLChar);
}

std::string ResolveURL(std::string_view target, std::string_view base_url) {
  target = base::TrimSpace(target);
  if (!Origin(target).empty()) return std::string(target);
  // A target starting with "//" names another host, not a path on this one, so it must not be
  // joined to the origin.
  if (target.starts_with("/") && !target.starts_with("//")) {
    std::string_view origin = Origin(base_url);
    if (!origin.empty()) return std::string(origin) + std::string(target);
  }
  return {};
}

// Walks each header from one '<' to the next, so one header may carry several links. Target and
// parameters are views into the header; only a resolved URL is copied out.
std::vector<std::string> LinkTargets(const platform::HttpHeaders& headers, std::string_view rel,
                                     std::string_view base_url) {
  std::vector<std::string> out;
  for (const std::string& header : headers.Values("Link")) {
    std::string_view rest = header;
    while (true) {
      size_t open = rest.find('<');
      if (open == std::string_view::npos) break;
      size_t close = rest.find('>', open);
      // A '<' without its '>' ends the scan of this header; links found before it are kept and the
      // next header is still read.
      if (close == std::string_view::npos) break;
      std::string_view target = rest.substr(open + 1, close - open - 1);
      rest.remove_prefix(close + 1);
      // The parameters run to the next link; quoted values may hold commas.
      size_t end = 0;
      bool quoted = false;
      while (end < rest.size() && (quoted || rest[end] != ',')) {
        if (rest[end] == '"') quoted = !quoted;
        end++;
      }
      std::string_view params = rest.substr(0, end);
      // The separating comma stays at the front of `rest`; the next search for '<' passes over it.
      rest.remove_prefix(end);
      bool match = false;
      while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view param = base::TrimSpace(params.substr(0, semi));
        // The remainder is advanced before any `continue` below, otherwise a skipped parameter
        // would loop forever. The text begins with the ';' after the target, so the first piece is
        // usually empty and is skipped for having no '='.
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (!base::EqualFoldASCII(base::TrimSpace(param.substr(0, eq)), "rel")) continue;
        std::string_view value = base::TrimSpace(param.substr(eq + 1));
        // The length test keeps a lone quote, which is both front and back, from making the length
        // size() - 2 wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        // A rel value may name several relation types separated by spaces.
        while (!value.empty()) {
          size_t space = value.find(' ');
          if (base::EqualFoldASCII(value.substr(0, space), rel)) match = true;
          value = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
        }
      }
      // A flag rather than a push inside the loop, so a link that names the relation twice is
      // listed once.
      if (match) {
        std::string url = ResolveURL(target, base_url);
        if (!url.empty()) out.push_back(std::move(url));
      }
    }
  }
  return out;
}

// A body that is not a JSON object leaves the type empty, which is how AnswerError recognises an
// answer without a problem document.
Problem ProblemFromAnswer(const platform::HttpResponse& answer, std::string_view method,
                          std::string_view url, base::Time now) {
  Problem p;
  if (auto value = base::json::Parse(answer.body.view()); value && value->is_object()) {
    // Replaces the whole Problem, so the fields taken from the answer and the request have to be
    // set after it.
    p = ReadProblem(*value);
  }
  // The answer's status is authoritative for the transport's view of the refusal.
  p.status = answer.status;
  p.retry_after = ParseRetryAfter(answer.headers.Get("Retry-After"), now);
  p.method = std::string(method);
  p.url = std::string(url);
  return p;
}

// Chooses the text by whether the problem has a type. Both texts are complete before `problem` is
// moved into the payload, because they read its fields.
base::Error AnswerError(Problem problem) {
  std::string text;
  if (problem.type.empty()) {
    std::string what = problem.status >= 300 && problem.status < 400
                           ? "redirect answer not followed"
                           : "answer carries no ACME problem document";
    text = fmt::format("{} :: {} {} :: {}", problem.status, problem.method,
                       base::Visible(problem.url), what);
    // Only this branch adds the identity; a refusal with a type is a proper ACME answer and is
    // told apart by its payload.
    return base::Error::WithPayload(std::move(text), std::move(problem))
        .WithIdentity(kErrUnexpectedAnswer);
  }
  text = fmt::format("ACME {} {} refused with {} (HTTP {})", problem.method,
                     base::Visible(problem.url), Printable(problem.type), problem.status);
  if (!problem.detail.empty()) text += ": " + Printable(problem.detail);
  return base::Error::WithPayload(std::move(text), std::move(problem));
}

Result<Directory> ParseDirectory(std::string_view body) {
  auto value = ParseObject(body, "directory");
  if (!value) return Fail(value.error());
  Directory d;
  Reader r(*value, "directory");
  r.String("newNonce", d.new_nonce);
  r.String("newAccount", d.new_account);
  r.String("newOrder", d.new_order);
  r.String("newAuthz", d.new_authz);
  r.String("revokeCert", d.revoke_cert);
  r.String("keyChange", d.key_change);
  r.String("renewalInfo", d.renewal_info);
  if (const Value* meta = r.Object("meta")) {
    Reader m(*meta, "directory");
    m.String("termsOfService", d.meta.terms_of_service);
    m.String("website", d.meta.website);
    m.Strings("caaIdentities", d.meta.caa_identities);
    m.Bool("externalAccountRequired", d.meta.external_account_required);
    if (const Value* profiles = m.Object("profiles")) {
      for (const auto& member : profiles->object().members()) {
        // A profile whose description is not a string keeps its name, with an empty description.
        d.meta.profiles[member.key] = member.value.is_string() ? member.value.text() : "";
      }
    }
    // The inner Reader ends with this block, so its fault must be returned here; it is therefore
    // reported ahead of a fault in the outer members.
    if (auto st = m.Done(); !st) return Fail(st.error());
  }
  if (auto st = r.Done(); !st) return Fail(st.error());
  // Comes after Done, so a newNonce of the wrong kind is reported as such and not as missing. The
  // other URLs may stay empty.
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return Fail("ACME directory names no newNonce, newAccount or newOrder URL");
  }
  return d;
}

Result<Account> ParseAccount(std::string_view body) {
  Account a;
  // Some CAs answer an existing account with an empty body.
  if (base::TrimSpace(body).empty()) return a;
  auto value = ParseObject(body, "account");
  if (!value) return Fail(value.error());
  Reader r(*value, "account");
  r.String("status", a.status);
  r.Strings("contact", a.contact);
  r.Bool("termsOfServiceAgreed", a.terms_of_service_agreed);
  r.String("orders", a.orders);
  // Read past the Reader because any JSON kind is accepted and kept as JSON text; the null test
  // that Member would make is therefore repeated here.
  if (const Value* eab = value->Find("externalAccountBinding"); eab != nullptr && !eab->is_null()) {
    a.external_account_binding = base::json::Write(*eab);
  }
  if (auto st = r.Done(); !st) return Fail(st.error());
  return a;
}

Result<Order> ParseOrder(std::string_view body) {
  auto value = ParseObject(body, "order");
  if (!value) return Fail(value.error());
  Order o;
  Reader r(*value, "order");
  r.String("status", o.status);
  r.String("expires", o.expires);
  r.String("profile", o.profile);
  r.String("replaces", o.replaces);
  r.Strings("authorizations", o.authorizations);
  r.String("finalize", o.finalize);
  r.String("certificate", o.certificate);
  if (const Value* ids = r.Array("identifiers")) {
    for (const Value& item : ids->items()) {
      if (!item.is_object()) {
        r.Fault("ACME order answer is malformed: identifiers is not an array of objects");
        break;
      }
      // A malformed identifier does not stop the loop; its fault waits in `r` and fails the order
      // at Done.
      o.identifiers.push_back(ReadIdentifier(r, item));
    }
  }
  if (const Value* err = r.Object("error")) o.error = ReadProblem(*err);
  if (auto st = r.Done(); !st) return Fail(st.error());
  // An absent or null status ends here, while {"status":1} has already failed in Done with the
  // more exact message.
  if (o.status.empty()) return Fail("ACME order answer names no status");
  return o;
}

Result<Authorization> ParseAuthorization(std::string_view body) {
  auto value = ParseObject(body, "authorization");
  if (!value) return Fail(value.error());
  Authorization a;
  Reader r(*value, "authorization");
  r.String("status", a.status);
  r.String("expires", a.expires);
  r.Bool("wildcard", a.wildcard);
  if (const Value* id = r.Object("identifier")) a.identifier = ReadIdentifier(r, *id);
  if (const Value* challenges = r.Array("challenges")) {
    for (const Value& item : challenges->items()) {
      if (!item.is_object()) {
        r.Fault("ACME authorization answer is malformed: challenges is not an array of objects");
        break;
      }
      // One malformed challenge fails the whole authorization, since its fault lands in `r`.
      a.challenges.push_back(ReadChallenge(r, item));
    }
  }
  if (auto st = r.Done(); !st) return Fail(st.error());
  if (a.status.empty()) return Fail("ACME authorization answer names no status");
  return a;
}

Result<Challenge> ParseChallenge(std::string_view body) {
  auto value = ParseObject(body, "challenge");
  if (!value) return Fail(value.error());
  // Reads no member itself; it serves as the parent that ReadChallenge reports its fault to.
  Reader r(*value, "challenge");
  Challenge c = ReadChallenge(r, *value);
  if (auto st = r.Done(); !st) return Fail(st.error());
  if (c.status.empty()) return Fail("ACME challenge answer names no status");
  return c;
}

Result<RenewalInfo> ParseRenewalInfo(std::string_view body) {
  auto value = ParseObject(body, "renewal information");
  if (!value) return Fail(value.error());
  RenewalInfo info;
  Reader r(*value, "renewal information");
  std::string start, end;
  if (const Value* window = r.Object("suggestedWindow")) {
    Reader w(*window, "renewal information");
    w.String("start", start);
    w.String("end", end);
    if (auto st = w.Done(); !st) return Fail(st.error());
  }
  r.String("explanationURL", info.explanation_url);
  if (auto st = r.Done(); !st) return Fail(st.error());
  // One test covers a missing window, a missing start and a missing end, since all of them leave a
  // string empty.
  if (start.empty() || end.empty()) {
    return Fail("ACME renewal information answer names no suggested window");
  }
  auto s = base::ParseTime(start);
  auto e = base::ParseTime(end);
  if (!s || !e) return Fail("ACME renewal information answer has an unreadable suggested window");
  info.window_start = *s;
  info.window_end = *e;
  return info;
}

}  // namespace corvane::acme::internal
