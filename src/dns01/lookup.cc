/*
 * Resolves CNAME chains and checks TXT values against the servers of a zone, one short-lived Call
 * per request. Control runs from CNAME or TXT through records, which gets server addresses from
 * authorities and puts the real question to each of them with query. Finding those addresses goes
 * through recursive, which moves on to local when its first resolvers are unavailable. Errors
 * wrapping errDNSUnavailable steer this: they make the callers try another source, while other
 * errors end the call at once.
 */
#include "dns01/lookup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace corvane::dns01 {

const base::Error errDNSUnavailable = base::Error::Sentinel("DNS service unavailable");

namespace {

// Largest number of NS hosts of one zone that the checks ask.
constexpr size_t kMaxAuthorities = 16;
// CNAME lookups of one chain: seven records resolve, the eighth target fails.
constexpr int kMaxCNAMELookups = 8;

// Wraps the sentinel so that Is(errDNSUnavailable) holds, which tryServers, recursive and records
// test to decide on a fallback. An error built without it ends the call.
base::Error Unavailable(std::string detail) {
  return base::Error::Wrapping(errDNSUnavailable.message() + ": " + detail, errDNSUnavailable);
}

// One public call (CNAME or TXT) with its fallback state: once the recursive resolvers were
// found unavailable, later recursive queries of the call go straight to the device resolvers,
// and the fallback is logged once.
class Call {
 public:
  // Keeps references only, so the lookup and the context must outlive the Call; the public methods
  // use it as a temporary within one expression.
  Call(const DNSLookup& lookup, const base::Context& ctx) : lookup_(lookup), ctx_(ctx) {}

  base::Result<std::string> CNAME(std::string_view name);
  base::Status TXT(std::string_view name, std::string_view value);

 private:
  base::Result<Message> query(std::string_view name, RRType type, const std::string& server,
                              bool recursive);
  base::Result<Message> tryServers(std::string_view name, RRType type,
                                   const std::vector<std::string>& servers);
  base::Result<Message> recursive(std::string_view name, RRType type);
  base::Result<Message> local(std::string_view name, RRType type);
  base::Result<std::vector<std::string>> authorities(std::string_view name);
  base::Result<std::vector<Message>> records(std::string_view name, RRType type);

  const DNSLookup& lookup_;
  const base::Context& ctx_;
  bool localDiscovery_ = false;
  bool loggedFallback_ = false;
};

base::Result<Message> Call::query(std::string_view name, RRType type, const std::string& server,
                                  bool recursive) {
  if (base::Status err = ctx_.Err(); !err) return base::Fail(err.error());
  const Message question = Query(name, type, recursive);
  base::Result<Message> answer = lookup_.Exchange ? lookup_.Exchange(ctx_, question, server)
                                                  : NetworkExchange(ctx_, question, server);
  // Checked again because an exchange cut short by the context also fails: reported as an
  // unreachable server, it would send the callers on to further servers instead of stopping.
  if (base::Status err = ctx_.Err(); !err) return base::Fail(err.error());
  if (!answer)
    return base::Fail(Unavailable(fmt::format("DNS server {} could not be reached", server)));
  // NXDOMAIN counts as a usable answer: authorities needs it to climb to the parent, and CNAME and
  // TXT read it as no record present.
  if (answer->rcode != kRcodeNoError && answer->rcode != kRcodeNXDomain) {
    return base::Fail(
        Unavailable(fmt::format("DNS server {} returned {}", server, RcodeName(answer->rcode))));
  }
  return answer;
}

base::Result<Message> Call::tryServers(std::string_view name, RRType type,
                                       const std::vector<std::string>& servers) {
  if (servers.empty()) return base::Fail(Unavailable("no DNS servers configured"));
  base::Error last = errDNSUnavailable;
  for (const std::string& server : servers) {
    base::Result<Message> answer = query(name, type, server, true);
    if (answer || !answer.error().Is(errDNSUnavailable)) return answer;
    last = std::move(answer.error());
  }
  return base::Fail(std::move(last));
}

base::Result<Message> Call::recursive(std::string_view name, RRType type) {
  if (!localDiscovery_) {
    base::Result<Message> answer =
        tryServers(name, type, lookup_.Servers.empty() ? PublicResolvers() : lookup_.Servers);
    if (answer || !answer.error().Is(errDNSUnavailable)) return answer;
    // Stays set for the rest of the Call, so the wait for dead resolvers is paid once and not for
    // each NS and address query.
    localDiscovery_ = true;
  }
  return local(name, type);
}

// Serves recursive and also records, which asks it for the checked name itself. It leaves
// localDiscovery_ alone, so a use by records does not redirect later discovery.
base::Result<Message> Call::local(std::string_view name, RRType type) {
  if (base::Status err = ctx_.Err(); !err) return base::Fail(err.error());
  base::Result<std::vector<std::string>> servers =
      lookup_.LocalServers ? lookup_.LocalServers() : DeviceResolvers();
  if (!servers) return base::Fail(Unavailable("device DNS configuration could not be read"));
  if (lookup_.Log && !loggedFallback_) {
    lookup_.Log->Info(
        "External DNS unavailable; falling back to device DNS servers (recursive answers may be "
        "cached)",
        {{"domain", name}, {"servers", fmt::format("{}", fmt::join(*servers, ","))}});
    loggedFallback_ = true;
  }
  return tryServers(name, type, *servers);
}

// Finds the closest enclosing zone with NS records and returns one address per NS host. For
// "abc.dns01.example.net." it asks that name, then "dns01.example.net.", and stops there if NS
// records come back.
base::Result<std::vector<std::string>> Call::authorities(std::string_view name) {
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  std::vector<std::string> hosts;
  // The full name first, then each parent, never the root.
  while (!rest.empty() && hosts.empty()) {
    const std::string zone = Qualified(rest);
    base::Result<Message> answer = recursive(zone, RRType::NS);
    if (!answer) return base::Fail(answer.error());
    // The owner must be the zone asked about, since an answer may also carry records of another
    // name, such as the target of a CNAME.
    for (const Record& record : answer->answer) {
      if (record.type == static_cast<uint16_t>(RRType::NS) && SameName(record.name, zone) &&
          !record.data.empty()) {
        hosts.push_back(record.data);
      }
    }
    const size_t dot = rest.find('.');
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // Neither this error nor the next wraps errDNSUnavailable, so records returns them without
  // asking the device resolvers.
  if (hosts.empty()) return base::Fail("authoritative DNS servers could not be discovered");
  if (hosts.size() > kMaxAuthorities) return base::Fail("too many authoritative DNS servers");

  std::vector<std::string> servers;
  for (const std::string& host : hosts) {
    std::string address;
    // AAAA is asked only when A gave no address. The record's owner is not compared, so an address
    // found behind a CNAME is accepted too.
    for (RRType type : {RRType::A, RRType::AAAA}) {
      base::Result<Message> answer = recursive(host, type);
      if (!answer) return base::Fail(answer.error());
      auto found = std::find_if(answer->answer.begin(), answer->answer.end(), [&](const Record& r) {
        return r.type == static_cast<uint16_t>(type) && !r.data.empty();
      });
      if (found != answer->answer.end()) {
        address = found->data;
        break;
      }
    }
    if (address.empty()) {
      return base::Fail(base::Errorf("no public address for authoritative DNS server {}", host));
    }
    servers.push_back(ServerAddress(address));
  }
  return servers;
}

// Returns one message for each authority that answered, plus at most one from the device
// resolvers. On success the list is never empty, since a skipped server brings in the device
// answer; TXT relies on this, as its loop would accept an empty list.
base::Result<std::vector<Message>> Call::records(std::string_view name, RRType type) {
  base::Result<std::vector<std::string>> servers = authorities(name);
  if (!servers) {
    if (!servers.error().Is(errDNSUnavailable)) return base::Fail(servers.error());
    base::Result<Message> answer = local(name, type);
    if (!answer) return base::Fail(answer.error());
    return std::vector<Message>{std::move(*answer)};
  }
  std::vector<Message> answers;
  bool skipped = false;
  for (const std::string& server : *servers) {
    base::Result<Message> answer = query(name, type, server, false);
    if (!answer) {
      if (!answer.error().Is(errDNSUnavailable)) return base::Fail(answer.error());
      skipped = true;
      continue;
    }
    if (!answer->authoritative) {
      return base::Fail(base::Errorf("DNS server {} returned a non-authoritative answer", server));
    }
    answers.push_back(std::move(*answer));
  }
  // One device answer stands in for however many servers were skipped, and it has to match like
  // the others.
  if (skipped) {
    base::Result<Message> answer = local(name, type);
    if (!answer) return base::Fail(answer.error());
    answers.push_back(std::move(*answer));
  }
  return answers;
}

base::Result<std::string> Call::CNAME(std::string_view name) {
  const std::string start = Qualified(name);
  std::string current = start;
  for (int lookup = 1; lookup <= kMaxCNAMELookups; lookup++) {
    base::Result<std::vector<Message>> answers = records(current, RRType::CNAME);
    if (!answers) return base::Fail(answers.error());
    // The outer optional is empty until the first answer is read; the inner one is empty when that
    // answer holds no CNAME. "No CNAME" is thus a result the other servers must share.
    std::optional<std::optional<std::string>> agreed;
    for (const Message& answer : *answers) {
      std::optional<std::string> target;
      for (const Record& record : answer.answer) {
        if (record.type == static_cast<uint16_t>(RRType::CNAME) &&
            SameName(Qualified(record.name), current)) {
          target = record.data;
          break;
        }
      }
      if (!agreed) {
        agreed = target;
      } else if (agreed->has_value() != target.has_value() ||
                 (target && !SameName(**agreed, *target))) {
        return base::Fail("DNS servers disagree on the CNAME; wait for DNS publication");
      }
    }
    if (!agreed || !agreed->has_value()) {
      if (lookup == 1) return base::Fail(base::Errorf("no CNAME is published at {}", start));
      return current;
    }
    // With seven records, lookups 1 to 7 find targets and lookup 8 finds none, so the name is
    // returned above. An eighth target, or a loop, ends here.
    if (lookup == kMaxCNAMELookups) return base::Fail("DNS CNAME chain exceeds eight hops");
    current = Qualified(**agreed);
  }
  return current;  // not reached: the last lookup returns above
}

base::Status Call::TXT(std::string_view name, std::string_view value) {
  base::Result<std::vector<Message>> answers = records(name, RRType::TXT);
  if (!answers) return base::Fail(answers.error());
  const std::string owner = Qualified(name);
  for (const Message& answer : *answers) {
    const bool published =
        std::any_of(answer.answer.begin(), answer.answer.end(), [&](const Record& record) {
          if (record.type != static_cast<uint16_t>(RRType::TXT) ||
              !SameName(Qualified(record.name), owner)) {
            return false;
          }
          // One TXT string holds at most 255 bytes, so a longer value arrives in pieces, which are
          // joined in record order before comparing.
          std::string joined;
          for (const std::string& s : record.strings) joined += s;
          return joined == value;
        });
    if (!published) {
      return base::Fail(base::Errorf(
          "DNS has not published the expected TXT at {} (TXT contents omitted)", name));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> DNSLookup::CNAME(const base::Context& ctx, std::string_view name) const {
  return Call(*this, ctx).CNAME(name);
}

base::Status DNSLookup::TXT(const base::Context& ctx, std::string_view name,
                            std::string_view value) const {
  return Call(*this, ctx).TXT(name, value);
}

}  // namespace corvane::dns01
