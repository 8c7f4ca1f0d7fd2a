// The descriptions of the always-confirmed operations that the broker forwards. Facts that the
// service holds (the assignment, the CA, the configuration) are read from the service rather than
// taken from the caller's payload, and the payload forwarded after an approval is pinned to what
// was shown where the target could change in between.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "assignments/records.h"
#include "base/json/bind.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "broker/handler.h"
#include "broker/pages.h"
#include "config/identifiers.h"
#include "impact/assignment.h"
#include "impact/describe.h"
#include "impact/items.h"
#include "privateca/ca.h"

namespace corvane::broker {
namespace {

namespace json = base::json;

// The revision stays 0 when the payload names none, which describeAssignment takes as "whichever
// revision awaits approval now".
struct approvePayload {
  std::string id;
  int64_t revision = 0;
  // The function-local static is built on the first call and then shared by later ones, so
  // decoding a payload does not rebuild the table.
  static const json::Table<approvePayload>& JsonTable() {
    static const json::Table<approvePayload> table{
        json::Optional("id", &approvePayload::id),
        json::Field("revision", &approvePayload::revision),
    };
    return table;
  }
};

// The fingerprint may be left out while the service can still read the CA. It becomes necessary
// for an untrust once that read fails, because nothing else then identifies the root.
struct trustPayload {
  std::string id;
  std::string root_fingerprint_sha256;
  static const json::Table<trustPayload>& JsonTable() {
    static const json::Table<trustPayload> table{
        json::Optional("id", &trustPayload::id),
        json::Optional("root_fingerprint_sha256", &trustPayload::root_fingerprint_sha256),
    };
    return table;
  }
};

struct targetPayload {
  std::string id;
  static const json::Table<targetPayload>& JsonTable() {
    static const json::Table<targetPayload> table{json::Optional("id", &targetPayload::id)};
    return table;
  }
};

// The keys of every other operation; dns.resolve reads the first four of them. Any secret the
// payload carries (secret.set's value) has no field here and is never kept.
struct commandPayload {
  std::string id;
  // Read only for secret.set, where it selects the wording.
  std::string kind;
  std::string domain;
  std::string api_base;
  std::string target;
  // Read only for assignments.reject; when empty, the description gives the default text that the
  // dashboard shows instead.
  std::string reason;
  std::string certificate_id;
  static const json::Table<commandPayload>& JsonTable() {
    static const json::Table<commandPayload> table{
        json::Optional("id", &commandPayload::id),
        json::Optional("kind", &commandPayload::kind),
        json::Optional("domain", &commandPayload::domain),
        json::Optional("api_base", &commandPayload::api_base),
        json::Optional("target", &commandPayload::target),
        json::Optional("reason", &commandPayload::reason),
        json::Optional("certificate_id", &commandPayload::certificate_id),
    };
    return table;
  }
};

// Reduces decoding to success or failure and drops the error detail. The describers that need a
// valid target refuse on false; those that go on regardless first assign a fresh struct, so
// nothing a failed decode left behind reaches the text.
template <class T>
bool readPayload(const ipc::Request& request, T& out) {
  return static_cast<bool>(json::DecodeLenient(request.payload.view(), out));
}

// The answer's data as the record, when the call returned ok.
template <class T>
bool readAnswer(const base::Result<ipc::Response>& answer, T& out) {
  // The order matters: the result, its ok flag and the presence of data are tested before the data
  // is dereferenced. Data that is not an object, such as [] or 7, is turned away before binding.
  return answer && answer->ok && answer->data && answer->data->is_object() &&
         static_cast<bool>(json::Bind(*answer->data, out));
}

// Builds the payload of a read request, {"id":"..."}, through the JSON writer rather than by
// joining strings, so the ID is written as a JSON string value.
std::string idOnly(std::string_view id) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.EndObject();
  return w.Take();
}

// A refusal carries neither lines nor a pinned payload, so a caller cannot show or forward
// anything from it by mistake.
Impact refuse(std::string code, std::string message) {
  return Impact{.lines = {},
                .pinned = std::nullopt,
                .refusal = ipc::Response{.ok = false,
                                         .code = std::move(code),
                                         .message = std::move(message),
                                         .data = std::nullopt}};
}

Impact invalidTarget() { return refuse("invalid", "command target is invalid"); }

// Takes the lines by value, so a describer's temporary result can be changed in place and handed
// back. Each line gets the prefix, because a line may be read apart from the first one.
std::vector<std::string> prefixed(std::string_view prefix, std::vector<std::string> lines) {
  for (std::string& line : lines) line.insert(0, prefix);
  return lines;
}

// The installation plans a certificate uses: its list, or its single plan when the list is empty.
std::vector<std::string> plansOf(const config::Certificate& c) {
  if (!c.deployment_ids.empty()) return c.deployment_ids;
  if (!c.deployment_id.empty()) return {c.deployment_id};
  return {};
}

// Removes one leading "*." so that a wildcard name compares equal to its base domain:
// "*.a.example" and "a.example" both give "a.example". Delegations are matched by that form.
std::string withoutWildcard(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  return std::string(name);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Routes an operation to the describer that fits the source of its facts. dns.resolve and the
// final fallback use the request alone; the others first read from the service and may return a
// refusal in place of lines. An operation added without its own branch falls through to
// describeCommand.
Impact Handler::commandImpact(const base::Context& ctx, const ipc::Request& request) {
  init();
  const std::string& op = request.command;
  if (op == "dns.resolve") return Impact{.lines = describeDNSResolve(request)};
  if (op == "private-ca.trust" || op == "private-ca.untrust") {
    return describeTrustAnchor(ctx, request);
  }
  if (op == "assignments.approve") return describeAssignment(ctx, request);
  if (op == "acme.revoke" || op == "workflow.preflight" || op == "workflow.delete" ||
      op == "unregister") {
    return describeConfiguredCommand(ctx, request);
  }
  return Impact{.lines = {describeCommand(request)}};
}

// Checks the payload, reads the record from the service, then checks state and revision before
// describing it. Both the text and the pinned payload come from that one read, so they name the
// same revision.
Impact Handler::describeAssignment(const base::Context& ctx, const ipc::Request& request) {
  init();
  approvePayload p;
  // These checks come before the read, so a malformed target costs no call to the service.
  if (!readPayload(request, p) || !config::ValidUUID(p.id) || p.revision < 0) {
    return invalidTarget();
  }
  // ValidUUID also lets upper-case IDs through, so the ID is lowered to give the service one
  // spelling whatever the caller typed.
  const base::Result<ipc::Response> answer =
      read(ctx, "assignments.get", idOnly(base::ToLowerASCII(p.id)));
  if (!answer || !answer->ok) {
    return refuse("unavailable",
                  "the dashboard assignment could not be read for review; refresh the assignment "
                  "list and try again");
  }
  // The service's record; the review reads its assignment, state and kept delegations.
  assignments::AssignmentRecord record;
  // An object without an assignment can still bind and leaves the ID empty. The ID test keeps such
  // an answer from being described as a blank assignment.
  if (!readAnswer(answer, record) || record.assignment.id.empty()) {
    return refuse("unavailable", "the dashboard assignment could not be read for review");
  }
  const assignments::Assignment& a = record.assignment;
  // The state is tested before the revision, so a request for an assignment that was already
  // approved is told so, even if its revision is outdated too.
  if (record.state != "awaiting_approval") {
    return refuse("conflict",
                  "the dashboard assignment is " + record.state + ", not awaiting approval");
  }
  // A nonzero revision is the one the caller looked at. With 2 requested and 3 held by the
  // service, the approval stops here instead of moving on to content the caller has not seen; 0
  // skips the comparison.
  if (p.revision != 0 && p.revision != a.revision) {
    return refuse("conflict",
                  fmt::format("revision {} was reviewed but revision {} of dashboard assignment {} "
                              "now awaits approval; refresh the list and review it again",
                              p.revision, a.revision, a.id));
  }
  Impact impact{.lines = impact::DescribeAssignment(record.kept_dns_delegations, a)};
  // reviewRefusal decides whether the lines are too many or too long for the dialog. Only its
  // message is replaced, by one that names the commands for this assignment and revision; its code
  // stays as returned.
  if (std::optional<ipc::Response> limit = reviewRefusal(impact.lines)) {
    limit->message = fmt::format(
        "this dashboard assignment is too long to review in the approval dialog; approve it from "
        "an elevated prompt (Run as administrator) after reviewing it with: corvane assignments "
        "show {}, then: corvane assignments approve {} --revision {}",
        a.id, a.id, a.revision);
    return Impact{.lines = {}, .pinned = std::nullopt, .refusal = std::move(limit)};
  }
  // Pins the approval to the record that was read, not to the caller's payload. A request with
  // revision 0 that was shown revision 3 is forwarded with 3, so a newer revision published while
  // the dialog is open is not approved in its place.
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(a.id);
  w.Key("revision");
  w.Int(a.revision);
  w.EndObject();
  impact.pinned = w.Take();
  return impact;
}

// Describes installing or removing a CA root from the certificate the service returns. The
// caller's fingerprint serves only as a check against that certificate, except in an untrust whose
// CA can no longer be read, where it is the sole identification.
Impact Handler::describeTrustAnchor(const base::Context& ctx, const ipc::Request& request) {
  init();
  trustPayload p;
  if (!readPayload(request, p) || !config::ValidUUID(p.id)) return invalidTarget();
  const bool untrust = request.command == "private-ca.untrust";
  // The ID is sent as the caller spelled it, and the pinned payload below repeats the same
  // spelling.
  const base::Result<ipc::Response> answer = read(ctx, "private-ca.get", idOnly(p.id));
  if (!answer || !answer->ok) {
    // The platform may no longer list a CA whose root is still installed: its removal can be
    // described from the fingerprint alone, and the caller's payload names exactly that root.
    static const re2::RE2 lowerHex64("^[0-9a-f]{64}$");
    // Lowering first lets the pattern accept either case and gives the text one spelling. A
    // SHA-256 digest has 32 bytes, hence exactly 64 hex digits; 63 would not match and leads to
    // the refusal below.
    const std::string fingerprint = base::ToLowerASCII(p.root_fingerprint_sha256);
    // Only a removal can go on without the certificate. An install would have to show a subject
    // and a root that nobody could read, so it is refused. No payload is pinned here, as the
    // service gave no root to pin.
    if (untrust && re2::RE2::FullMatch(fingerprint, lowerHex64)) {
      return Impact{.lines = {"Remove the trust anchor with SHA-256 fingerprint " + fingerprint +
                              " (Corvane Private CA " + p.id +
                              ") from this computer's Trusted Root Certification Authorities "
                              "store"}};
    }
    return refuse("unavailable",
                  "the CA root could not be read for review; refresh the Private CA list and try "
                  "again");
  }
  privateca::CA ca;
  if (!readAnswer(answer, ca))
    return refuse("unavailable", "the CA root could not be read for review");
  // The description comes from parsing the root itself, so a certificate that is not a self-signed
  // CA stops here, before its subject or fingerprint is shown.
  const base::Result<privateca::CA::RootDescription> root = ca.RootTrustDescription();
  if (!root) {
    return refuse("unavailable",
                  "the CA root published by the platform is not a self-signed CA certificate");
  }
  // Fingerprints are compared without regard to case because callers may send upper-case hex. An
  // empty one means the caller reviewed no particular root, and the root just read is then shown
  // for the first time.
  if (!p.root_fingerprint_sha256.empty() &&
      !base::EqualFoldASCII(p.root_fingerprint_sha256, root->fingerprint)) {
    return refuse("mismatch", "the CA root changed since it was reviewed; review it again");
  }
  // The text always names something: the CA's display name or, when that is empty, the ID from the
  // request.
  std::string name = ca.DisplayName();
  if (name.empty()) name = p.id;
  Impact impact;
  if (untrust) {
    impact.lines = {"Remove root certificate \"" + root->subject + "\" (SHA-256 " +
                    root->fingerprint + ") of Corvane Private CA " + name +
                    " from this computer's Trusted Root Certification Authorities store"};
  } else {
    impact.lines = {
        "Install root certificate \"" + root->subject + "\" of Corvane Private CA " + name +
            " into this computer's Trusted Root Certification Authorities store "
            "(LocalMachine\\Root), restricted to TLS server and client authentication",
        "Root SHA-256 fingerprint: " + root->fingerprint,
        "Every program on this computer will then trust TLS server and client certificates this "
        "CA issues"};
  }
  // The fingerprint is pinned even when the caller sent none. The forwarded command then names the
  // root that was on screen, and a root replaced during the dialog does not inherit the approval.
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(p.id);
  w.Key("root_fingerprint_sha256");
  w.String(root->fingerprint);
  w.EndObject();
  impact.pinned = w.Take();
  return impact;
}

// Reads the configuration once and describes the command from it, so the targets shown are the
// configured ones. A failed read returns its own refusal, and an ID that matches nothing is
// refused as not-found.
Impact Handler::describeConfiguredCommand(const base::Context& ctx, const ipc::Request& request) {
  init();
  ConfigRead current = currentConfig(ctx);
  if (current.refusal) return Impact{.refusal = std::move(current.refusal)};
  const config::Config& cfg = current.config;
  // Handled before the payload is read, because unregistering concerns the whole agent and has no
  // target ID.
  if (request.command == "unregister") {
    return Impact{.lines = {fmt::format("Unregister locally from {} (platform notification is best "
                                        "effort)",
                                        cfg.api_base.empty() ? "[no configured platform endpoint]"
                                                             : cfg.api_base),
                            "Permanently delete the local platform credential, discard all pending "
                            "outbox reports, and reset tenant branding"}};
  }
  // Configuration IDs need not be UUIDs ("web" is one the tests use), so the ID is only required
  // to be present; the exact match below decides whether it exists.
  targetPayload p;
  if (!readPayload(request, p) || p.id.empty()) return invalidTarget();
  if (request.command == "workflow.preflight") {
    for (const config::Workflow& w : cfg.workflows) {
      if (w.id == p.id) {
        return Impact{.lines = prefixed("Run SYSTEM preflight: ", impact::DescribeWorkflow(w))};
      }
    }
    return refuse("not-found", "workflow is not configured");
  }
  // Both remaining commands look their ID up among the certificates. That includes
  // workflow.delete, which is described as the deletion of a certificate lifecycle with whatever
  // only that certificate used.
  for (const config::Certificate& c : cfg.certificates) {
    if (c.id != p.id) continue;
    if (request.command == "acme.revoke") {
      return Impact{.lines =
                        prefixed("Revoke now: ", impact::DescribeCertificate(cfg.accounts, c))};
    }
    return Impact{.lines = certificateDeletionImpact(c, cfg)};
  }
  return refuse("not-found", "certificate is not configured");
}

// Lists what deleting a certificate takes with it. It first gathers what the other certificates
// use, then reports each plan, workflow, account and delegation of this one that is absent from
// those sets. If two certificates share an account, deleting either leaves the account out of the
// list.
std::vector<std::string> certificateDeletionImpact(const config::Certificate& certificate,
                                                   const config::Config& config) {
  std::vector<std::string> lines = prefixed(
      "Delete certificate lifecycle: ", impact::DescribeCertificate(config.accounts, certificate));
  const std::string& id = certificate.id;
  lines.push_back(fmt::format(
      "Delete certificate {} config; request cleanup of all retained jobs, delivery history, "
      "workflow-run history, renewal-check history, and ACME order state (order-{}.json)",
      id, id));
  lines.push_back(fmt::format(
      "Request cleanup of any agent-owned current private key and certificate artifact for "
      "certificate {} (external JKS keys and installed outputs remain)",
      id));

  // What the other certificates still need. Anything found in these sets must not be reported as
  // deleted.
  std::set<std::string, std::less<>> accounts, workflows, plans, names;
  for (const config::Certificate& other : config.certificates) {
    // Without this skip the certificate's own references would count as use by others, and nothing
    // would ever be reported as unused.
    if (other.id == id) continue;
    accounts.insert(other.account_id);
    if (!other.workflow_id.empty()) workflows.insert(other.workflow_id);
    // plansOf returns a fresh vector that lives until the loop ends, so moving strings out of it
    // leaves the configuration untouched.
    for (std::string& plan : plansOf(other)) plans.insert(std::move(plan));
    for (const std::string& name : other.domains) names.insert(withoutWildcard(name));
  }

  const std::vector<std::string> own_plans = plansOf(certificate);
  for (const config::Deployment& plan : config.deployments) {
    // The loop runs over the configured plans, not over the certificate's own list. Lines
    // therefore follow configuration order, and a plan ID with no configured plan behind it adds
    // none.
    if (!contains(own_plans, plan.id) || plans.contains(plan.id)) continue;
    lines.push_back(fmt::format(
        "Delete unused installation plan {} configuration; installed outputs remain", plan.id));
    for (const std::string& line : impact::DescribeDeployment(plan)) {
      lines.push_back(fmt::format("Former installation plan {} targets: {}", plan.id, line));
    }
    // Each output has its own stored secret, named by plan and output ID: output "pfx" of plan
    // "p1" is shown as output:p1:pfx.
    for (const config::Output& output : plan.outputs) {
      lines.push_back("Request cleanup of stored output secret if present: output:" + plan.id +
                      ":" + output.id);
    }
  }

  const std::string& workflow_id = certificate.workflow_id;
  // An empty ID means the certificate has no workflow. The set never holds an empty ID, so without
  // the first test the search would run for one.
  if (!workflow_id.empty() && !workflows.contains(workflow_id)) {
    for (const config::Workflow& w : config.workflows) {
      if (w.id != workflow_id) continue;
      lines.push_back(fmt::format(
          "Delete unused modular workflow {} configuration; its external targets remain unchanged",
          w.id));
      for (const std::string& line : impact::DescribeWorkflow(w)) {
        lines.push_back("Delete stored workflow definition: " + line);
      }
      // Secrets are listed by reference name only, as workflow:<workflow ID>:<name>; their values
      // do not appear.
      for (const std::string& secret : w.secret_refs) {
        lines.push_back("Request cleanup of stored workflow secret: workflow:" + w.id + ":" +
                        secret);
      }
      break;
    }
  }

  // The account goes only with its last certificate. The loop then fetches its details for the
  // text, and an ID without a configured account adds no line.
  if (!accounts.contains(certificate.account_id)) {
    for (const config::Account& a : config.accounts) {
      if (a.id != certificate.account_id) continue;
      lines.push_back(
          fmt::format("Delete unused ACME account {} at {} (contact {}; terms agreed {})", a.id,
                      a.directory, a.email, a.terms_agreed));
      // For an account "org-le" this names the secrets eab:org-le and account:org-le:<directory>
      // and the file account-org-le.json.
      lines.push_back(fmt::format(
          "Request cleanup of account data: secrets eab:{} and account:{}:{}, plus file "
          "account-{}.json",
          a.id, a.id, a.directory, a.id));
      break;
    }
  }

  // A certificate for "a.example" and "*.a.example" yields the single name "a.example". A
  // delegation for that domain is reported unless another certificate covers the domain, with or
  // without the wildcard.
  std::set<std::string, std::less<>> own_names;
  for (const std::string& name : certificate.domains) own_names.insert(withoutWildcard(name));
  // The map groups domains by API but would sort the APIs by name; this list keeps the order in
  // which the configuration first mentions them.
  std::vector<std::string> api_order;
  std::map<std::string, std::vector<std::string>, std::less<>> unused;
  for (const config::Delegation& d : config.delegations) {
    if (!own_names.contains(d.domain) || names.contains(d.domain)) continue;
    // Only the first delegation of an API creates an entry, so each API enters the order once.
    // Delegations via X, Y, X give the order X, Y, with two domains under X and one under Y.
    auto [it, added] = unused.try_emplace(d.api_base);
    if (added) api_order.push_back(d.api_base);
    it->second.push_back(d.domain);
  }
  for (const std::string& api : api_order) {
    // Pack joins the domains with commas and may return several lines. The index always finds an
    // entry, since the order list holds only APIs that were inserted into the map.
    for (std::string& line :
         impact::Pack("Delete unused DNS delegations via " + api + " for ", unused[api], ", ")) {
      lines.push_back(std::move(line));
    }
    lines.push_back("Request cleanup of the stored DNS credentials of those delegations (dns:" +
                    api + ":<delegation ID>)");
  }
  return lines;
}

// Describes an operation from its payload alone, without asking the service. It never refuses: an
// unreadable payload leaves the values in the text empty, and an operation with no wording of its
// own is shown by its name.
std::string describeCommand(const ipc::Request& request) {
  commandPayload p;
  if (!readPayload(request, p)) p = commandPayload{};
  const std::string& op = request.command;
  if (op == "enroll") {
    return "Connect this agent to the Corvane platform at " + p.api_base +
           " using an install token";
  }
  if (op == "register") return "Replace the agent's platform API key for " + p.api_base;
  if (op == "update.install") {
    return "Download and install the latest verified Corvane Agent update now";
  }
  if (op == "acme.reset-order") {
    return "Abandon the pending or failed certificate order for " + p.id +
           " and return it to its last issued certificate (nothing is revoked or deleted at the "
           "certificate authority)";
  }
  // The two wordings differ because the reason is passed on to the dashboard: the approver sees
  // either the text given or the default that takes its place.
  if (op == "assignments.reject") {
    if (!p.reason.empty()) {
      return "Reject dashboard assignment " + p.id +
             " with the reason shown in the dashboard: " + p.reason;
    }
    return "Reject dashboard assignment " + p.id +
           " (the dashboard shows: declined by a local administrator)";
  }
  if (op == "sealing-key.rotate") {
    return "Replace the key platform appliance credentials are sealed to; the Corvane platform "
           "delivers none until the new key is approved on the host page";
  }
  if (op == "private-ca.accept-rotation") {
    return "Move certificate " + p.certificate_id +
           " from its retiring Corvane Private CA to the successor CA; the successor may chain to "
           "a different root, which relying parties must trust before the next renewal";
  }
  // The kind decides what the ID refers to: a delegation, an account, an appliance credential or a
  // monitor, among others. A kind not listed here is shown as received, so the text still tells
  // what the caller asked for.
  if (op == "secret.set") {
    if (p.kind == "dns") return "Set or replace the stored DNS delegation credential for " + p.id;
    if (p.kind == "eab") {
      return "Set or replace the stored ACME external-account-binding secret for account " + p.id;
    }
    if (p.kind == "output") {
      return "Set or replace the stored output encryption password for " + p.id;
    }
    if (p.kind == "remote") {
      return "Set or replace the stored appliance credential " + p.id +
             " that the workflow's remote deployment step logs in with";
    }
    if (p.kind == "workflow") return "Set or replace the stored workflow secret " + p.id;
    if (p.kind == "file-monitor") {
      return "Set or replace the stored certificate-file password for monitor " + p.id;
    }
    return "Set or replace stored secret type " + p.kind + " for " + p.id;
  }
  return "Run " + op;
}

// Works from the request alone, as the delegation being verified need not be configured yet. An
// unreadable payload gives the same four lines with empty values.
std::vector<std::string> describeDNSResolve(const ipc::Request& request) {
  commandPayload p;
  if (!readPayload(request, p)) p = commandPayload{};
  return {"Connect to " + p.api_base + " as SYSTEM to verify a DNS delegation credential",
          "Delegated domain: " + p.domain, "Delegation ID: " + p.id,
          "CNAME target: " +
              (p.target.empty() ? std::string("returned by the delegation API") : p.target)};
}

}  // namespace corvane::broker
