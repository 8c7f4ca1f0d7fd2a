/*
 * Supplies default settings for a fixed set of services and translates between a service's kind
 * and the name of its starter script. One constant table backs the list of kinds, the lookup of
 * defaults and the check of script names, so a new entry reaches all three. Callers get copies,
 * never references into the table.
 */
#include "hooks/starters.h"

#include <algorithm>

namespace corvane::hooks {
namespace {

constexpr std::string_view kHookPrefix = "corvane-";
constexpr std::string_view kHookSuffix = ".sh";

// The kind is the lookup key and also the middle part of the script name, so changing one changes
// the name that is recognised.
struct Starter {
  std::string_view kind;
  ServiceDefaults defaults;
};

// Built on first use. The values are positional and must follow the member order of
// ServiceDefaults. Text such as $CORVANE_CERTIFICATE_ID is stored literally and is not expanded
// here.
const std::vector<Starter>& Starters() {
  static const std::vector<Starter> table{
      {"haproxy",
       {"HAProxy", "/etc/haproxy/certs/$CORVANE_CERTIFICATE_ID.pem", "", "", true, false, "root",
        "haproxy", "0640", "", "haproxy -c -f /etc/haproxy/haproxy.cfg", "systemctl reload haproxy",
        {"haproxy"}, "bind :443 ssl crt <file> (or crt <folder>)"}},
      {"caddy",
       {"Caddy", "/etc/caddy/certs/$CORVANE_CERTIFICATE_ID.crt",
        "/etc/caddy/certs/$CORVANE_CERTIFICATE_ID.key", "", false, false, "caddy", "caddy", "0600",
        "0644", "caddy validate --config /etc/caddy/Caddyfile", "systemctl reload caddy",
        {"caddy"}, "tls <certificate> <key> in the site block"}},
      {"traefik",
       {"Traefik", "/etc/traefik/certs/$CORVANE_CERTIFICATE_ID.crt",
        "/etc/traefik/certs/$CORVANE_CERTIFICATE_ID.key", "", false, false, "root", "traefik",
        "0640", "0640", "", "", {},
        "tls.certificates certFile/keyFile in a file-provider configuration; the provider "
        "watches it"}},
      {"litespeed",
       {"LiteSpeed", "/usr/local/lsws/conf/$CORVANE_CERTIFICATE_ID.crt",
        "/usr/local/lsws/conf/$CORVANE_CERTIFICATE_ID.key", "", false, false, "lsadm", "lsadm",
        "0600", "0600",
        "[ ! -x /usr/local/lsws/bin/openlitespeed ] || /usr/local/lsws/bin/openlitespeed -t",
        "/usr/local/lsws/bin/lswsctrl restart", {},
        "certFile, keyFile and certChain 1 in the listener or the virtual host's vhssl block"}},
      {"postfix",
       {"Postfix", "/etc/postfix/corvane-fullchain.pem", "/etc/postfix/corvane-key.pem", "", false,
        false, "root", "root", "0600", "0644", "postfix check", "postfix reload", {},
        "smtpd_tls_chain_files = <key>, <certificate> in main.cf"}},
      {"dovecot",
       {"Dovecot", "/etc/dovecot/corvane-fullchain.pem", "/etc/dovecot/corvane-key.pem", "", false,
        false, "root", "root", "0600", "0600", "doveconf -n >/dev/null", "doveadm reload", {},
        "ssl_cert = <<certificate> and ssl_key = <<key> in the Dovecot configuration"}},
      {"postgresql",
       {"PostgreSQL", "/etc/postgresql/corvane-server.crt", "/etc/postgresql/corvane-server.key",
        "", false, false, "postgres", "postgres", "0600", "0644", "",
        "systemctl reload postgresql", {"postgresql"},
        "ssl_cert_file and ssl_key_file in postgresql.conf"}},
      {"mysql",
       {"MySQL", "/etc/mysql/corvane-cert.pem", "/etc/mysql/corvane-key.pem",
        "/etc/mysql/corvane-ca.pem", false, true, "mysql", "mysql", "0600", "0600", "",
        "mysql --protocol=socket -e \"ALTER INSTANCE RELOAD TLS\"", {"mysql", "mysqld", "mariadb"},
        "ssl_cert, ssl_key and ssl_ca in the [mysqld] section"}},
  };
  return table;
}

// Matches the kind exactly, case included. The pointer stays valid because the table is static and
// never changes.
const Starter* Find(std::string_view kind) {
  const auto& table = Starters();
  auto it = std::find_if(table.begin(), table.end(), [&](const Starter& s) { return s.kind == kind; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> ServiceStarterKinds() {
  std::vector<std::string> kinds;
  for (const Starter& s : Starters()) kinds.emplace_back(s.kind);
  return kinds;
}

std::optional<ServiceDefaults> ServiceDefaultsFor(std::string_view kind) {
  const Starter* s = Find(kind);
  if (s == nullptr) return std::nullopt;
  return s->defaults;
}

// Does not check the kind: "foo" gives "corvane-foo.sh", which StarterKindForHook then does not
// recognise.
std::string StarterHookName(std::string_view kind) {
  return std::string(kHookPrefix) + std::string(kind) + std::string(kHookSuffix);
}

// Undoes StarterHookName for kinds in the table; other scripts, even with the right prefix and
// suffix, give nothing.
std::optional<std::string> StarterKindForHook(std::string_view script) {
  if (!script.starts_with(kHookPrefix) || !script.ends_with(kHookSuffix) ||
      script.size() < kHookPrefix.size() + kHookSuffix.size()) {
    return std::nullopt;
  }
  // For "corvane-caddy.sh", 16 characters less 8 and 3 leave the 5 of "caddy". "corvane-.sh"
  // leaves an empty kind, refused below.
  const std::string_view kind =
      script.substr(kHookPrefix.size(), script.size() - kHookPrefix.size() - kHookSuffix.size());
  if (kind.empty() || Find(kind) == nullptr) return std::nullopt;
  return std::string(kind);
}

}  // namespace corvane::hooks
