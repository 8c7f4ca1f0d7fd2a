// The review of a proposed configuration and the one-time grants of an approved one: the
// follow-up commands that complete the change (storing its new secrets, enabling its new
// certificates) run once without a second dialog.
#include <algorithm>
#include <set>

#include "base/json/bind.h"
#include "base/json/writer.h"
#include "broker/handler.h"
#include "broker/pages.h"
#include "impact/config_changes.h"

namespace corvane::broker {
namespace {

namespace json = base::json;

constexpr std::string_view kFollowUpPrefix = "Then, without asking again: ";
// Output kinds whose files are protected by a password the administrator stores afterwards.
constexpr std::string_view kPasswordOutputs[] = {"pem", "p12", "jks", "pfx", "crtkey", "centralssl"};

// Bytes that don't decode and a configuration that decodes but fails validation get this same
// answer, so the app can't tell the two apart from it.
ipc::Response invalidConfig() {
  return ipc::Response{.ok = false,
                       .code = "invalid",
                       .message = "configuration is invalid",
                       .data = std::nullopt};
}

// The JSON text of a value as the configuration writes it.
template <class T>
std::string encoded(const T& value) {
  json::Writer w;
  json::Encode(value, w);
  return w.Take();
}

// Equal JSON encodings, byte for byte.
template <class T>
bool same(const T& a, const T& b) {
  // Every field the encoder writes takes part in the comparison, and so does list order: outputs
  // {o1, o2} and {o2, o1} count as different.
  return encoded(a) == encoded(b);
}

// The result points into items, so it is valid only while that vector lives unchanged. The first
// match wins if an id occurs twice, and nullptr means the id is absent.
template <class T>
const T* byID(const std::vector<T>& items, std::string_view id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& x) { return x.id == id; });
  return it == items.end() ? nullptr : &*it;
}

// Holds just the two parts of a secret.set payload that form a grant key; the secret value has no
// field here. A missing key leaves its string empty.
struct secretTarget {
  std::string id;
  std::string kind;
  static const json::Table<secretTarget>& JsonTable() {
    static const json::Table<secretTarget> table{
        json::Optional("id", &secretTarget::id),
        json::Optional("kind", &secretTarget::kind),
    };
    return table;
  }
};

}  // namespace

// Returning nullopt means review is completely filled. With a refusal it may be filled only in
// part, so the caller must not use it.
std::optional<ipc::Response> Handler::configImpact(const base::Context& ctx,
                                                   std::string_view payload,
                                                   ConfigReview& review) {
  init();
  base::Result<config::Config> proposed = config::DecodeStrict(payload, config::kMaxConfigBytes);
  if (!proposed) return invalidConfig();
  review.proposed = std::move(*proposed);
  if (!validateConfig(review.proposed)) return invalidConfig();
  ConfigRead current = currentConfig(ctx);
  if (current.refusal) return std::move(current.refusal);
  review.current = std::move(current.config);
  // The revision works as an optimistic lock. A proposal edited from revision 7 while the service
  // already holds revision 8 is refused; otherwise the comparison would present the other editor's
  // changes as being undone by this one.
  if (review.current.revision != review.proposed.revision) {
    return ipc::Response{
        .ok = false,
        .code = "conflict",
        .message = "configuration changed; review the current values and retry the change",
        .data = std::nullopt};
  }
  review.items.clear();
  for (impact::Item& item : impact::ConfigChanges(review.current, review.proposed)) {
    review.items.push_back(std::move(item.Text));
  }
  return std::nullopt;
}

ipc::Response Handler::reviewConfig(const base::Context& ctx, const ipc::Request& request) {
  ConfigReview review;
  if (auto refusal = configImpact(ctx, request.payload.view(), review)) return std::move(*refusal);
  // A proposal without any described change goes straight to the service: no dialog, no grant
  // spent and no follow-ups granted.
  if (review.items.empty()) return forward(ctx, request.command, request.payload, "", {});
  // This has to come before the dialog, since a covered re-enabling is itself a described change
  // and would otherwise be asked about again. forward() spends the grant if the service accepts.
  if (std::string grant = enableGrant(review); !grant.empty()) {
    return forward(ctx, request.command, request.payload, grant, {});
  }
  const std::vector<FollowUp> follow_ups = followUps(review);
  std::vector<std::string> items = std::move(review.items);
  // The follow-up lines go into the same dialog, because approving it also approves them. The same
  // follow_ups list is later handed to forward(), so what was shown and what is granted can't
  // drift apart.
  for (std::string& line : followUpItems(follow_ups)) items.push_back(std::move(line));
  if (auto refusal = reviewRefusal(items)) return std::move(*refusal);
  if (!confirm(ctx, items)) return declined(ctx);
  return forward(ctx, request.command, request.payload, "", follow_ups);
}

// Compares the two configurations by id and makes one entry for each later command. The keys must
// match, character for character, those built by commandGrant() and enableGrant(). For example, a
// new workflow w1 with secret "token" gives "secret.set|workflow|w1:token", which is matched by a
// secret.set with kind "workflow" and id "w1:token".
std::vector<FollowUp> followUps(const ConfigReview& review) {
  const config::Config& cur = review.current;
  const config::Config& next = review.proposed;
  std::vector<FollowUp> out;
  auto add = [&](std::string key, std::string text) {
    out.push_back(FollowUp{.keys = {std::move(key)}, .text = std::move(text)});
  };
  for (const config::Delegation& d : next.delegations) {
    // Only a delegation with a new id gets a follow-up; editing an existing one does not.
    if (byID(cur.delegations, d.id) == nullptr) {
      add("secret.set|dns|" + d.id, "store the DNS credential for delegation " + d.id);
    }
  }
  for (const config::Account& a : next.accounts) {
    if (a.eab_key_id.empty()) continue;
    const config::Account* old = byID(cur.accounts, a.id);
    // A key id that goes from "k1" to "k2" needs a new key, while an unchanged one does not. An
    // account whose key id was removed has already been skipped above.
    if (old == nullptr || old->eab_key_id != a.eab_key_id) {
      add("secret.set|eab|" + a.id,
          "store the external-account-binding key for ACME account " + a.id);
    }
  }
  for (const config::Workflow& w : next.workflows) {
    const config::Workflow* old = byID(cur.workflows, w.id);
    for (const std::string& name : w.secret_refs) {
      // Works per name: a workflow that had "token" and now also lists "pin" gets a follow-up for
      // "pin" alone.
      if (old != nullptr && std::find(old->secret_refs.begin(), old->secret_refs.end(), name) !=
                                old->secret_refs.end()) {
        continue;
      }
      add("secret.set|workflow|" + w.id + ":" + name,
          "store workflow secret " + name + " for workflow " + w.id);
    }
  }
  for (const config::Deployment& plan : next.deployments) {
    const config::Deployment* old = byID(cur.deployments, plan.id);
    // Coarser than the workflow check: any difference in the plan yields a follow-up for each of
    // its password outputs, including outputs that did not change themselves.
    if (old != nullptr && same(*old, plan)) continue;
    for (const config::Output& o : plan.outputs) {
      if (std::find(std::begin(kPasswordOutputs), std::end(kPasswordOutputs), o.kind) ==
          std::end(kPasswordOutputs)) {
        continue;
      }
      add("secret.set|output|" + plan.id + ":" + o.id,
          "store the output password for installation plan " + plan.id + " output " + o.id);
    }
  }
  for (const config::Certificate& c : next.certificates) {
    const config::Certificate* old = byID(cur.certificates, c.id);
    if (old == nullptr) {
      add("enable|" + c.id, "enable certificate " + c.id +
                                " for automatic renewal and issue and deliver it immediately to "
                                "the targets above");
    } else if (old->enabled && !c.enabled) {
      // Covers a certificate that this very change switches off, so that it can be switched on
      // again afterwards. One that was already off and stays off gets no grant.
      add("enable|" + c.id, "re-enable certificate " + c.id + " for automatic renewal");
    }
  }
  return out;
}

std::vector<std::string> followUpItems(const std::vector<FollowUp>& follow_ups) {
  std::vector<std::string> lines;
  std::string joined;
  for (const FollowUp& f : follow_ups) {
    // The 28 characters of the prefix and the 2 of the separator count towards the limit. With 400
    // characters joined, a text of 180 makes 610, so the line is closed and the text starts the
    // next one. A single text is never split, so one that is too long by itself still exceeds 600.
    if (!joined.empty() && kFollowUpPrefix.size() + joined.size() + f.text.size() + 2 > 600) {
      lines.push_back(std::string(kFollowUpPrefix) + joined);
      joined.clear();
    }
    if (!joined.empty()) joined += "; ";
    joined += f.text;
  }
  if (!joined.empty()) lines.push_back(std::string(kFollowUpPrefix) + joined);
  return lines;
}

// Returns a key only if the whole proposal equals the current configuration except for one granted
// certificate going from disabled to enabled. Anything more returns an empty string, and
// reviewConfig() then shows the dialog.
std::string Handler::enableGrant(const ConfigReview& review) {
  init();
  for (const config::Certificate& c : review.proposed.certificates) {
    const config::Certificate* old = byID(review.current.certificates, c.id);
    if (old == nullptr || old->enabled || !c.enabled) continue;
    std::string key = "enable|" + c.id;
    if (!hasGrant(key)) continue;
    config::Config copy;
    // Encoding and decoding again gives a separate copy to modify. A failure here returns no
    // grant, which leads to the dialog rather than past it.
    if (!json::Strict(encoded(review.proposed), copy, config::kMaxConfigBytes * 4)) return "";
    for (config::Certificate& cc : copy.certificates) {
      if (cc.id == c.id) cc.enabled = false;
    }
    // With the flag turned back, nothing else may differ. If a domain was changed too, or a second
    // certificate enabled in the same proposal, the encodings differ and the grant is not used.
    // The revision can't interfere, as configImpact() has already required it to be equal.
    if (same(copy, review.current)) return key;
  }
  return "";
}

std::string Handler::commandGrant(const ipc::Request& request) {
  init();
  if (request.command != "secret.set") return "";
  secretTarget t;
  // An undecodable payload is reset to empty fields and gives the key "secret.set||". followUps()
  // never makes that key, since each of its secret keys names a kind, so the command goes on to
  // the dialog.
  if (!json::DecodeLenient(request.payload.view(), t)) t = {};
  std::string key = "secret.set|" + t.kind + "|" + t.id;
  return hasGrant(key) ? key : "";
}

// Only looks the grant up under mu_. It is removed in forward() after the service has accepted the
// command, so a failed attempt can be repeated.
bool Handler::hasGrant(std::string_view key) {
  init();
  std::lock_guard lock(mu_);
  return !key.empty() && grants_.contains(key);
}

}  // namespace corvane::broker
