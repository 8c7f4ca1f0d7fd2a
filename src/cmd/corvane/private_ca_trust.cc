/*
 * Installs a private CA's root into the machine trust store, or removes it, by way of the agent
 * service. trustPrivateCA parses the arguments, runs one of the two flows and reports the outcome
 * as text or JSON. Installing fetches the CA, shows its root and needs approval by fingerprint,
 * flag or prompt before the trust operation is sent; removing sends its operation at once. Every
 * request goes through the call function handed in, and the change to the store is left to the
 * service.
 */
#include "cmd/corvane/private_ca_trust.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "cmd/corvane/confirm.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/render.h"
#include "config/identifiers.h"

namespace corvane::cli {
namespace {

namespace json = base::json;

// Bounds what is kept of an answer typed without a line end.
constexpr size_t kMaxAnswerLine = 4096;

// The answer of `operation` decoded into `result`; a refusal as "code: message".
template <class R>
base::Status callFor(const base::Context& ctx, const CallFunction& call,
                     std::string_view operation, std::string_view payload, R& result,
                     std::string_view invalid) {
  // A failed call keeps its own error text, so callers can tell it from a refusal, which is led by
  // the service's code.
  base::Result<ipc::Response> answer = call(ctx, operation, base::SecretBuffer(payload));
  if (!answer) return base::Fail(answer.error());
  if (!answer->ok) return base::Fail(answer->code + ": " + answer->message);
  // The decoder works on text, so the data is marshalled again first. Absent data and data that
  // does not fit both end in the caller's `invalid` message.
  if (!answer->data || !json::DecodeLenient(json::Marshal(*answer->data), result)) {
    return base::Fail(std::string(invalid));
  }
  return base::Ok();
}

std::string idPayload(std::string_view id, std::optional<std::string_view> fingerprint) {
  json::Object payload;
  payload.Set("id", json::Value::String(std::string(id)));
  // Without a fingerprint the member is left out altogether, not sent as null or as an empty
  // string.
  if (fingerprint) {
    payload.Set("root_fingerprint_sha256", json::Value::String(std::string(*fingerprint)));
  }
  return json::Marshal(json::Value::MakeObject(std::move(payload)));
}

}  // namespace

bool confirmOnTerminal(platform::StandardInput& in, std::ostream& err, std::string_view prompt) {
  // Refuses before prompting when input is not a console, so a "y" piped in does not count as
  // consent.
  if (!in.IsConsole()) return false;
  err << prompt << std::flush;
  std::string line;
  uint8_t byte = 0;
  while (line.size() < kMaxAnswerLine) {
    // Reads one byte at a time so that nothing after the line end is consumed. End of input or a
    // read error also ends the line, and what was typed so far is judged: "y" then end of input is
    // a yes, an immediate end is a no.
    base::Result<size_t> got = in.Read(std::span<uint8_t>(&byte, 1));
    if (!got || *got == 0 || byte == '\n') break;
    line.push_back(static_cast<char>(byte));
  }
  const std::string answer = base::ToLowerASCII(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

base::Result<privateca::CA> fetchPrivateCA(const base::Context& ctx, const CallFunction& call,
                                           std::string_view id) {
  base::Result<ipc::Response> answer =
      call(ctx, "private-ca.get", base::SecretBuffer(idPayload(id, std::nullopt)));
  if (!answer) return base::Fail(answer.error());
  if (!answer->ok) return base::Fail(answer->code + ": " + answer->message);
  privateca::CA ca;
  // An empty root counts as no answer, because the description, the fingerprint check and the
  // approval in installPrivateCA all rest on this PEM.
  if (!answer->data || !json::DecodeLenient(json::Marshal(*answer->data), ca) ||
      ca.RootPEM.empty()) {
    return base::Fail("the service did not return the CA root");
  }
  return ca;
}

base::Result<privateca::TrustResult> callTrust(const base::Context& ctx, const CallFunction& call,
                                               std::string_view operation,
                                               std::string_view payload) {
  privateca::TrustResult result;
  if (base::Status s = callFor(ctx, call, operation, payload, result, "invalid service response");
      !s) {
    return base::Fail(s.error());
  }
  return result;
}

base::Result<privateca::TrustResult> installPrivateCA(const base::Context& ctx,
                                                      const CallFunction& call,
                                                      std::string_view id,
                                                      std::string_view expected, bool yes,
                                                      const Streams& io) {
  base::Result<privateca::CA> ca = fetchPrivateCA(ctx, call, id);
  if (!ca) return base::Fail(ca.error());
  // Describing the root comes first: one that cannot be described stops the install before
  // anything is shown or asked.
  base::Result<privateca::CA::RootDescription> root = ca->RootTrustDescription();
  if (!root) {
    return base::Fail(
        "the CA root published by the platform is not a self-signed CA certificate: " +
        root.error().message());
  }
  // The administrator decides from these lines, so the platform's label and the certificate's
  // name are shown as they are spelt: never obeyed by the terminal, and unable to reorder
  // themselves to read as another name.
  constexpr base::VisibleOptions kDialog{.direction = true};
  // Printed whichever way approval is given, and to standard error, so that standard output holds
  // just the result and stays parseable with JSON output.
  io.err << fmt::format(
      "Corvane Private CA {} ({})\n  root subject:     {}\n  root SHA-256:     {}\n",
      base::Visible(ca->DisplayName(), kDialog), base::Visible(ca->ID, kDialog),
      base::Visible(root->subject, kDialog), root->fingerprint);
  // An expected fingerprint decides alone: a match needs no prompt, and a mismatch fails even when
  // `yes` is set. The prompt appears only when neither was given.
  if (!expected.empty()) {
    if (base::Status same = privateca::VerifyRootFingerprint(ca->RootPEM, expected); !same) {
      return base::Fail(same.error());
    }
  } else if (!yes &&
             !confirmOnTerminal(io.in, io.err,
                                "Install this root into the machine trust store (TLS server and "
                                "client authentication only)? [y/N] ")) {
    return base::Fail("not installed; confirm interactively, or pass --fingerprint " +
                      root->fingerprint + " after reviewing the root out of band (or --yes)");
  }
  // The fingerprint sent is that of the root fetched and displayed above, so the request names the
  // certificate that was approved and not just the CA id.
  return callTrust(ctx, call, "private-ca.trust", idPayload(id, root->fingerprint));
}

base::Result<privateca::TrustResult> untrustPrivateCA(const base::Context& ctx,
                                                      const CallFunction& call,
                                                      std::string_view id,
                                                      std::string_view expected) {
  // No root is fetched or shown here. An empty `expected` becomes an absent fingerprint, and the
  // request then carries the id alone.
  return callTrust(
      ctx, call, "private-ca.untrust",
      idPayload(id, expected.empty() ? std::nullopt : std::optional<std::string_view>(expected)));
}

int trustPrivateCA(const base::Context& ctx, bool untrust, const std::vector<std::string>& args,
                   const CallFunction& call, bool json_output, const Streams& io) {
  std::vector<std::string> rest;
  std::string fingerprint;
  bool missing_value = false;
  bool yes = false;
  // Takes out --fingerprint with the word after it, whatever that word is, before --yes is looked
  // for. In "--fingerprint --yes ID" the value is therefore "--yes", which the hexadecimal check
  // below rejects. When the option is repeated, the last value counts.
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--fingerprint") {
      if (i + 1 >= args.size()) {
        missing_value = true;
        break;
      }
      fingerprint = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  // The predicate also records that the flag was seen. Unknown options stay in `rest`, where they
  // fail the check for exactly one CA id.
  std::erase_if(rest, [&yes](const std::string& arg) {
    if (arg != "--yes") return false;
    yes = true;
    return true;
  });
  const std::string_view verb = untrust ? "untrust" : "trust";
  if (missing_value || rest.size() != 1 || !config::ValidUUID(rest[0])) {
    io.err << "private-ca " << verb
           << " requires the CA id shown by: corvane private-ca list (options: --fingerprint "
              "SHA256"
           << (untrust ? "" : ", --yes") << ")\n";
    return kExitUsage;
  }
  // Normalised before the check, so a digest pasted in capitals or with spaces around it is
  // accepted.
  const std::string expected = base::ToLowerASCII(base::TrimSpace(fingerprint));
  if (!expected.empty() && !config::ValidSHA256Hex(expected)) {
    io.err << "--fingerprint must be the root's SHA-256 as 64 hexadecimal characters\n";
    return kExitUsage;
  }
  base::Result<privateca::TrustResult> result =
      untrust ? untrustPrivateCA(ctx, call, rest[0], expected)
              : installPrivateCA(ctx, call, rest[0], expected, yes, io);
  if (!result) {
    // JSON failures go to standard output as {"ok":false,"message":...}, text ones to standard
    // error; the exit code is the same.
    if (json_output) {
      json::Object failure;
      failure.Set("ok", json::Value::Bool(false));
      failure.Set("message", json::Value::String(result.error().message()));
      io.out << marshalPrinted(json::Value::MakeObject(std::move(failure))) << '\n';
    } else {
      io.err << base::Visible(result.error().message()) << '\n';
    }
    return kExitFailed;
  }
  if (json_output) {
    io.out << marshalPrinted(*result) << '\n';
    return kExitOK;
  }
  // Used only by the two trust messages, and left empty when the service reports no usage
  // restriction.
  const std::string usage =
      result->Usage.empty() ? "" : ", restricted to TLS server and client authentication";
  // These strings come from the service's answer, so they are quoted or made visible before they
  // reach the terminal.
  const std::string subject = base::Quote(result->Subject);
  const std::string fingerprint_shown = base::Visible(result->Fingerprint);
  const std::string store = base::Visible(result->Store);
  // The order matters: the untrust cases come first, so AlreadyTrusted is read only after a trust
  // request. Finding nothing to remove, or a root already present, is still a success with
  // kExitOK.
  if (untrust && result->Removed) {
    io.out << "Root " << subject << " (SHA-256 " << fingerprint_shown << ") removed from " << store
           << ".\n";
  } else if (untrust) {
    io.out << "No trust anchor with SHA-256 " << fingerprint_shown << " is installed (" << store
           << ").\n";
  } else if (result->AlreadyTrusted) {
    io.out << "Root " << subject << " (SHA-256 " << fingerprint_shown
           << ") is already trusted by this machine (" << store << usage << ").\n";
  } else {
    io.out << "Root " << subject << " (SHA-256 " << fingerprint_shown << ") installed into "
           << store << usage << ".\n";
  }
  return kExitOK;
}

}  // namespace corvane::cli
