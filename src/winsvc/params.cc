/*
 * Turns a step's loosely typed inputs into the parameter record of one service binding, or into
 * the first error found. Build looks the service up, walks the input table and hands the values
 * the service accepts to ReadInput, which checks them by declared type and stores them; Complete
 * then adds defaults and enforces what the service requires. A reference met on the way sets a
 * shared pending flag, and Complete is skipped because the unresolved value may decide the
 * outcome. BuildParams runs this with no references allowed, ValidateInputs with the caller's
 * predicate.
 */
#include "winsvc/params.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "config/ip_literal.h"
#include "winsvc/names.h"
#include "winsvc/services.h"

namespace corvane::winsvc {
namespace {

using Kind = InputValue::Kind;

// Applies to entries as given, before blanks and repeats are dropped. The error text in NameList
// spells the number out, so the two change together.
constexpr size_t kMaxNames = 16;

// A value that says nothing: an empty list, false, or blank text. Null, 0 and true say something.
bool Unset(const InputValue& v) {
  switch (v.kind) {
    case Kind::kTexts:
      return v.texts.empty();
    case Kind::kList:
      return v.items.empty();
    case Kind::kBool:
      return !v.boolean;
    case Kind::kText:
      return base::TrimSpace(v.text).empty();
    default:
      return false;
  }
}

// Expects trimmed text, which ReadInput supplies. Empty text passes each rule and is stored as is,
// so Complete later treats it like an input that was not given.
base::Status TextRule(std::string_view name, std::string_view text, Params& p) {
  const bool empty = text.empty();
  if (name == "ip") {
    if (!empty && !config::ParseIPLiteral(text)) {
      return base::Fail("ip must be an IP address such as 0.0.0.0");
    }
    p.IP = text;
  } else if (name == "policy") {
    if (!empty && !validName(text, 256)) {
      return base::Fail("policy must be a network policy name of at most 256 characters");
    }
    p.Policy = text;
  } else if (name == "address") {
    if (!empty && text != "*" &&
        !(text.starts_with("IP:") && config::ParseIPLiteral(text.substr(3)))) {
      return base::Fail("address must be * or IP:<address>");
    }
    p.Address = text;
  } else if (name == "instance") {
    if (!empty && !validInstanceName(text)) {
      return base::Fail("instance must be an instance name such as MSSQLSERVER, SSRS or PBIRS");
    }
    p.Instance = text;
  } else if (name == "terminal_name") {
    if (!empty && !validListenerName(text)) {
      return base::Fail("terminal_name must be a Remote Desktop listener name such as RDP-Tcp");
    }
    p.TerminalName = text;
  } else if (name == "connection_broker") {
    if (!empty && !ValidDNSName(text)) {
      return base::Fail("connection_broker must be a DNS host name");
    }
    p.ConnectionBroker = text;
  }
  return base::Ok();
}

void FlagRule(std::string_view name, bool value, Params& p) {
  static constexpr std::pair<std::string_view, std::string_view> kExchange[] = {
      {"exchange_iis", "IIS"}, {"exchange_smtp", "SMTP"}, {"exchange_imap", "IMAP"},
      {"exchange_pop", "POP"}};
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"rds_gateway", "RDGateway"}, {"rds_web_access", "RDWebAccess"},
      {"rds_redirector", "RDRedirector"}, {"rds_publishing", "RDPublishing"}};
  if (name == "restart") {
    // False is stored too: it is an answer of its own and appears in the JSON, unlike a false
    // service or role flag, which adds nothing.
    p.Restart = value;
    return;
  }
  if (!value) return;
  for (const auto& [input, word] : kExchange) {
    if (input == name) p.ExchangeServices.emplace_back(word);
  }
  for (const auto& [input, word] : kRoles) {
    if (input == name) p.RDSRoles.emplace_back(word);
  }
}

base::Result<int64_t> WholeNumber(std::string_view name, const InputValue& v) {
  if (v.kind == Kind::kInteger) return v.integer;
  if (v.kind != Kind::kNumber) return base::Fail(fmt::format("{} must be a number", name));
  // NaN differs from itself and fails here; infinity passes and is caught by the range test below.
  if (v.number != std::trunc(v.number)) {
    return base::Fail(fmt::format("{} must be a whole number", name));
  }
  // Out-of-range numbers stay out of range without being converted.
  if (v.number < 1 || v.number > 65535) return 0;
  // Within 1 to 65535 the cast is exact. A value such as 1e300 has already become 0, which
  // ReadInput turns into the port range error.
  return static_cast<int64_t>(v.number);
}

// Reads a name list; entries the predicate calls references set `pending` and are skipped.
base::Result<std::vector<std::string>> NameList(std::string_view name, const InputValue& v,
                                                const IsReference& isReference, bool& pending) {
  // Both list shapes become one, so plain texts pass through the same reference, kind and trim
  // steps as mixed values.
  std::vector<InputValue> entries;
  if (v.kind == Kind::kTexts) {
    for (const std::string& t : v.texts) {
      entries.push_back(InputValue{.kind = Kind::kText, .text = t});
    }
  } else if (v.kind == Kind::kList) {
    entries = v.items;
  } else {
    return base::Fail(fmt::format("{} must be a list of names", name));
  }
  std::vector<std::string> kept;
  for (const InputValue& entry : entries) {
    // Asked before the kind check, so the predicate alone decides what a reference looks like. A
    // reference never reaches kept, and so escapes the name rule below but not the count.
    if (isReference && isReference(entry)) {
      pending = true;
      continue;
    }
    if (entry.kind != Kind::kText) {
      return base::Fail(fmt::format("{} must contain only names", name));
    }
    std::string trimmed(base::TrimSpace(entry.text));
    // Blanks and repeats vanish without an error and first-seen order stays: "  Out  ", "Out", ""
    // gives just Out. The comparison is exact, so Out and out are both kept.
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.push_back(std::move(trimmed));
  }
  // Uses entries, not kept: 15 blanks with A and B make 17 and are refused though two names
  // remain.
  if (entries.size() > kMaxNames) {
    return base::Fail(fmt::format("{} lists more than 16 names", name));
  }
  for (const std::string& entry : kept) {
    if (!validName(entry, 64)) {
      return base::Fail(fmt::format("{} entries must be names of at most 64 characters", name));
    }
  }
  return kept;
}

base::Status ReadInput(const Input& input, const InputValue& v, const IsReference& isReference,
                       Params& p, bool& pending) {
  const std::string& name = input.Name;
  if (input.Type == "string") {
    if (v.kind != Kind::kText) return base::Fail(fmt::format("{} must be a string", name));
    return TextRule(name, base::TrimSpace(v.text), p);
  }
  if (input.Type == "boolean") {
    if (v.kind != Kind::kBool) return base::Fail(fmt::format("{} must be true or false", name));
    FlagRule(name, v.boolean, p);
    return base::Ok();
  }
  if (input.Type == "integer") {
    auto n = WholeNumber(name, v);
    if (!n) return base::Fail(n.error());
    // WholeNumber passes integers through unchecked, so -443 and 70000 are caught here.
    if (*n < 1 || *n > 65535) return base::Fail("port must be between 1 and 65535");
    p.Port = *n;
    return base::Ok();
  }
  auto names = NameList(name, v, isReference, pending);
  if (!names) return base::Fail(names.error());
  (name == "send_connectors" ? p.SendConnectors : p.ReceiveConnectors) = std::move(*names);
  return base::Ok();
}

// Must run only when no value is still a reference, because an empty field here counts as not
// given. Services without a restart option keep Restart unset, which leaves the key out of the
// JSON.
base::Status Complete(const Service& service, bool restartGiven, Params& p) {
  if (!restartGiven &&
      std::find(service.Options.begin(), service.Options.end(), "restart") !=
          service.Options.end()) {
    p.Restart = service.RestartDefault;
  }
  const std::string& id = service.ID;
  if (id == "nps" && p.Policy.empty()) {
    return base::Fail("policy (the NPS network policy name) is required");
  }
  if (id == "ssrs") {
    if (p.Instance.empty()) p.Instance = "SSRS";
    if (p.IP.empty()) p.IP = "0.0.0.0";
    // Port 0 can only mean not given, since ReadInput refuses an explicit 0.
    if (p.Port == 0) p.Port = 443;
  }
  if (id == "exchange" && p.ExchangeServices.empty()) {
    return base::Fail("select at least one Exchange service: IIS, SMTP, IMAP or POP");
  }
  if (id == "sql-server" && p.Instance.empty()) p.Instance = "MSSQLSERVER";
  if (id == "winrm-https" && p.Address.empty()) p.Address = "*";
  if (id == "rdp-listener" && p.TerminalName.empty()) p.TerminalName = "RDP-Tcp";
  if (id == "rds-deployment" && p.RDSRoles.empty()) {
    return base::Fail(
        "select at least one Remote Desktop role: RD Gateway, RD Web Access, RD Connection "
        "Broker (redirector or publishing)");
  }
  if (id == "exchange-hybrid" && p.SendConnectors.empty() && p.ReceiveConnectors.empty()) {
    return base::Fail("name at least one send or receive connector for the hybrid binding");
  }
  return base::Ok();
}

base::Result<Params> Build(std::string_view serviceID, const InputMap& inputs,
                           const IsReference& isReference) {
  auto service = Lookup(serviceID);
  if (!service) {
    return base::Fail(fmt::format("service must be one of {}", fmt::join(ServiceIDs(), ", ")));
  }
  Params p;
  p.Service = service->ID;
  bool pending = false;
  bool restartGiven = false;
  // Walking the table instead of the map fixes which error comes first and the order of the words
  // in ExchangeServices and RDSRoles. Names in the map that the table lacks are never looked at.
  for (const Input& input : Inputs()) {
    auto it = inputs.find(input.Name);
    if (it == inputs.end()) continue;
    const InputValue& v = it->second;
    if (std::find(service->Options.begin(), service->Options.end(), input.Name) ==
        service->Options.end()) {
      // Empty lists, false and blank text are dropped, but null and 0 are refused. This runs
      // before the reference test, so a reference in an option of another service is an error even
      // when validating.
      if (Unset(v)) continue;
      return base::Fail(
          fmt::format("{} is not an option of the {} binding", input.Name, service->ID));
    }
    if (input.Name == "restart") restartGiven = true;
    if (isReference && isReference(v)) {
      pending = true;
      continue;
    }
    if (base::Status s = ReadInput(input, v, isReference, p, pending); !s) {
      return base::Fail(s.error());
    }
  }
  if (!pending) {
    if (base::Status s = Complete(*service, restartGiven, p); !s) return base::Fail(s.error());
  }
  return p;
}

}  // namespace

const base::json::Table<Params>& Params::JsonTable() {
  namespace json = base::json;
  // The order here is the key order of the JSON. Field keys are written even when the value is
  // false, as with rollback; Optional keys drop out when the member is empty, 0 or unset.
  static const json::Table<Params> table{
      json::Field("schema", &Params::Schema),
      json::Field("service", &Params::Service),
      json::Field("thumbprint", &Params::Thumbprint),
      json::Field("rollback", &Params::Rollback),
      json::Optional("restart", &Params::Restart),
      json::Optional("exchange_services", &Params::ExchangeServices),
      json::Optional("send_connectors", &Params::SendConnectors),
      json::Optional("receive_connectors", &Params::ReceiveConnectors),
      json::Optional("terminal_name", &Params::TerminalName),
      json::Optional("rds_roles", &Params::RDSRoles),
      json::Optional("connection_broker", &Params::ConnectionBroker),
      json::Optional("instance", &Params::Instance),
      json::Optional("ip", &Params::IP),
      json::Optional("port", &Params::Port),
      json::Optional("policy", &Params::Policy),
      json::Optional("address", &Params::Address),
  };
  return table;
}

base::Result<Params> BuildParams(std::string_view service, std::string_view thumbprint,
                                 bool rollback, const InputMap& inputs) {
  if (!ValidThumbprint(thumbprint)) {
    return base::Fail("thumbprint must be a 40-character SHA-1 certificate thumbprint");
  }
  // An empty std::function tests false, so no value counts as a reference, pending stays false and
  // Complete runs once the inputs pass.
  auto p = Build(service, inputs, nullptr);
  if (!p) return p;
  p->Thumbprint = base::ToUpperASCII(thumbprint);
  p->Rollback = rollback;
  return p;
}

base::Status ValidateInputs(std::string_view service, const InputMap& inputs,
                            const IsReference& isReference) {
  auto p = Build(service, inputs, isReference);
  if (!p) return base::Fail(p.error());
  return base::Ok();
}

}  // namespace corvane::winsvc
