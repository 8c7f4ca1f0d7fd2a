/*
 * Builds HTTPS clients with fixed limits and turns each call into either a 200-299 answer or an
 * error text fit to show. NewSession derives the client options from the target's TLS mode and
 * keeps them, since AttachCookieStore and Close each replace the client with one built from those
 * options. Do merges the headers, sends the request and sorts failures by cause. Any other status
 * goes through Detail, which redacts and tidies the body before it enters the error.
 */
#include "remote/session.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "remote/wipe.h"

namespace corvane::remote {
namespace {

// libcurl cannot limit the TCP connection and the TLS handshake apart, so both share one limit,
// the sum of the two.
const base::Duration kConnectTimeout = base::kSecond * 30;
const base::Duration kKeepAlive = base::kSecond * 30;
const base::Duration kHeaderTimeout = base::kSecond * 120;
const base::Duration kIdleLifetime = base::kSecond * 30;
constexpr size_t kMaxIdle = 2;
// Counts decoded code points, not bytes, so accented text gets as much room as plain ASCII.
constexpr size_t kDetailRunes = 300;

bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// Reports Unicode white space, so that Detail also folds no-break and typographic spaces. The
// default branch covers U+2000 to U+200A; the zero-width space U+200B lies just outside and counts
// as text.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

HeaderMap::HeaderMap(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) Set(name, value);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Set(name, base::SecretBuffer(value));
}

// Keeps names unique under ASCII case folding, which Get and Delete rely on. A replaced field
// keeps its place and its first spelling: setting "accept" over "Accept" changes the value alone.
void HeaderMap::Set(std::string_view name, base::SecretBuffer value) {
  for (auto& [n, v] : fields_) {
    if (EqualFold(n, name)) {
      v = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderMap::Delete(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

bool HeaderMap::Has(std::string_view name) const { return Get(name).has_value(); }

std::optional<std::string_view> HeaderMap::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // The view points into the stored buffer, so a later Set or Delete of this name leaves it
    // dangling.
    if (EqualFold(n, name)) return v.view();
  }
  return std::nullopt;
}

// The declared move operations remove the implicit copy, so duplicating a map's values has to be
// asked for here.
HeaderMap HeaderMap::Clone() const {
  HeaderMap out;
  for (const auto& [n, v] : fields_) out.fields_.emplace_back(n, v.Clone());
  return out;
}

HeaderMap JSONHeader() { return HeaderMap{{"Content-Type", "application/json"}}; }

void Response::Clear() { Wipe(Body, "answer body"); }

// Makes everything that can fail before the Session, so a caller gets either a complete session or
// an error. The constructor is private, hence the plain new in this friend function.
base::Result<std::unique_ptr<Session>> NewSession(const Target& target,
                                                  remote::Redactor* redactor) {
  auto options = TLSConfig(target.TLS, target.Host);
  if (!options) return base::Fail(options.error());
  options->connect_timeout = kConnectTimeout;
  options->tcp_keepalive = kKeepAlive;
  options->header_timeout = kHeaderTimeout;
  // No limit on the whole request: the step's context bounds it.
  options->request_timeout = base::Duration::Max();
  options->max_idle_connections = kMaxIdle;
  options->idle_lifetime = kIdleLifetime;
  options->http1_only = true;
  options->use_environment_proxy = false;
  auto client = platform::NewHttpClient(*options);
  if (!client) return base::Fail(client.error());
  std::unique_ptr<Session> s(new Session());
  s->options_ = std::move(*options);
  s->client_ = std::move(*client);
  s->BaseURL = "https://" + target.Address();
  s->Host = target.Host;
  // The owned redactor keeps redactor_ non-null, so Do and Detail use it without a check. A
  // borrowed one must outlive the session.
  if (redactor == nullptr) {
    s->own_redactor_ = std::make_unique<remote::Redactor>();
    redactor = s->own_redactor_.get();
  }
  s->redactor_ = redactor;
  return s;
}

base::Status Session::AttachCookieStore() {
  if (options_.cookie_store) return base::Ok();
  // Works on a copy: if the new client cannot be made, client_ and options_ still match each
  // other. Storing the changed options afterwards means a client made later by Close has the
  // cookie store on too.
  platform::HttpClientOptions options = options_;
  options.cookie_store = true;
  auto client = platform::NewHttpClient(options);
  if (!client) return base::Fail(client.error());
  client_ = std::move(*client);
  options_ = std::move(options);
  return base::Ok();
}

void Session::Close() {
  // The pool's idle connections close with the client; a new one serves any later request.
  auto fresh = platform::NewHttpClient(options_);
  // On failure the old client stays in place, so client_ is not left null for the next Do.
  if (fresh) client_ = std::move(*fresh);
}

base::Result<Response> Session::Do(const base::Context& ctx, std::string_view operation,
                                   std::string_view method, std::string_view path,
                                   const HeaderMap* header,
                                   std::optional<std::span<const uint8_t>> body) {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = BaseURL + std::string(path);
  request.response_limit = kMaxAnswerBytes;
  // An absent body leaves the request's field untouched, while an empty span sets an empty body.
  if (body) request.body = std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
  // The session's fields, then the request's (an equal name replaces), then the User-Agent.
  std::vector<const std::pair<std::string, base::SecretBuffer>*> fields;
  // Gathers pointers rather than copies, so no further copies of secret values are made while
  // merging. A later field takes over the slot of an equal name, so each name is sent once.
  auto add = [&](const std::pair<std::string, base::SecretBuffer>& f) {
    for (auto& existing : fields) {
      if (EqualFold(existing->first, f.first)) {
        existing = &f;
        return;
      }
    }
    fields.push_back(&f);
  };
  for (const auto& f : Header.fields()) add(f);
  if (header != nullptr) {
    for (const auto& f : header->fields()) add(f);
  }
  const std::pair<std::string, base::SecretBuffer> agent{"User-Agent",
                                                         base::SecretBuffer("CorvaneAgent")};
  // Added last so that it wins over a User-Agent set in either map. The pair is a local of Do
  // because fields points at it until the request is built.
  add(agent);
  for (const auto* f : fields) request.secret_headers.push_back({f->first, f->second.span()});

  auto answer = client_->Do(ctx, request);
  if (!answer) {
    const base::Error& e = answer.error();
    if (e.Is(platform::kErrHttpInvalidRequest)) {
      return base::Fail(base::Errorf("{}: invalid request", operation));
    }
    // Checked before the transport causes, because a cancelled request also fails in the transport
    // and would otherwise read as a connection fault.
    if (ctx.Done()) return base::Fail(ctx.Err().error().Wrap(operation));
    if (e.Is(platform::kErrHttpResponseTooLarge) || e.Is(platform::kErrHttpResponseBody)) {
      return base::Fail(
          base::Errorf("{}: the response from {} was unreadable or too large", operation, Host));
    }
    return base::Fail(base::Errorf("{}: the connection to {} failed: {}", operation, Host,
                                   redactor_->ScrubString(platform::HttpFailureReason(e))));
  }
  Response r{.Status = answer->status,
             .Header = std::move(answer->headers),
             .Body = std::move(answer->body)};
  // A redirect such as 302 falls through to the error path like a 404 or 500.
  if (r.Status >= 200 && r.Status <= 299) return r;
  // Detail must read the body before Clear wipes it, as Text is a view into it. The message is
  // then built from api before api is moved into the payload.
  APIError api{.Operation = std::string(operation), .Status = r.Status, .Detail = Detail(r.Text())};
  r.Clear();
  std::string text = base::Errorf("{}: the device answered HTTP {}", operation, api.Status).message();
  if (!api.Detail.empty()) text += ": " + api.Detail;
  return base::Fail(base::Error::WithPayload(std::move(text), std::move(api)));
}

std::string Session::Detail(std::string_view body) const {
  // Redaction comes first, on the raw body: cleaning or cutting beforehand could alter or split a
  // secret so that it no longer matches.
  redact::Redacted redacted = redactor_->Scrub(body);
  if (redacted.withheld > 0 && AnswerWithheld) AnswerWithheld(redacted.withheld);
  std::string& scrubbed = redacted.text;
  std::string cleaned;
  cleaned.reserve(scrubbed.size());
  std::string_view in(scrubbed);
  bool in_invalid = false;
  while (!in.empty()) {
    size_t n = 0;
    char32_t r = base::DecodeRune(in, n);
    // The replacement rune stands both for undecodable bytes and for a real U+FFFD in the text.
    // The real one is exactly the three bytes EF BF BD and is kept as it is.
    const bool invalid = r == base::kReplacementRune && !(n == 3 && in.substr(0, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      // A run of invalid bytes becomes one "?".
      if (!in_invalid) cleaned += '?';
      in_invalid = true;
    } else {
      in_invalid = false;
      if (base::ControlRune(r)) {
        cleaned += ' ';
      } else {
        cleaned.append(in.substr(0, n));
      }
    }
    in.remove_prefix(n);
  }
  // Has to wait until the loop ends, since the loop's view reads from this string.
  base::CleanseString(scrubbed);
  // Fields joined by single spaces.
  std::string out;
  std::string_view rest(cleaned);
  size_t runes = 0;
  // A space is held back until another visible rune follows, which drops leading and trailing
  // white space.
  bool pending_space = false;
  bool cut = false;
  while (!rest.empty()) {
    size_t n = 0;
    char32_t r = base::DecodeRune(rest, n);
    if (IsSpaceRune(r)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        // The separating space counts towards the limit. With 299 letters, two spaces and "yy",
        // the space becomes rune 300 and the first "y" triggers the cut; with 300 letters before
        // the gap, the cut comes here and no space is written.
        if (runes == kDetailRunes) {
          cut = true;
          break;
        }
        out += ' ';
        runes++;
        pending_space = false;
      }
      if (runes == kDetailRunes) {
        cut = true;
        break;
      }
      out.append(rest.substr(0, n));
      runes++;
    }
    rest.remove_prefix(n);
  }
  // The mark comes on top of the 300 runes and appears when visible text was left out, not for
  // trailing white space.
  if (cut) out += "…";
  return out;
}

}  // namespace corvane::remote
