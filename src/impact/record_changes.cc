// The sections of the configuration change review for records that name outside endpoints and
// files: ACME accounts, DNS-01 delegations, TLS monitors, certificate file monitors (and removed
// ones whose stored password is deleted), CRL monitors, legacy file targets and store monitors.
// Each describes a record that is new or whose watched target changed.
#include "base/strings.h"
#include "config/accessors.h"
#include "impact/describe.h"
#include "impact/review.h"
#include "platform/host_path.h"

namespace corvane::impact {

namespace {

// The first word of a review text. The argument is the current record with the same ID, and null
// means that there is none.
template <class T>
std::string_view Verb(const T* old) {
  return old == nullptr ? "Add" : "Change";
}

// Visits each proposed record that is new or differs from the current one of its ID by `differs`.
template <class T, class Differs, class Visit>
void ForChanged(const std::vector<T>& cur, const std::vector<T>& next, Differs differs,
                Visit visit) {
  // Only the current list is indexed; the proposed list is walked in its own order, which sets the
  // order of the visits. A record found only in the current list is never visited, so a caller
  // that must report removals needs a pass of its own.
  const ByID<T> current = IndexByID(cur);
  for (const T& proposed : next) {
    const T* old = Find(current, proposed.id);
    // The null test has to come first, since differs dereferences the current record. A new record
    // is therefore visited whatever its fields hold.
    if (old != nullptr && !differs(*old, proposed)) continue;
    visit(proposed, old);
  }
}

// The target as shown to the reader. The alias appears only together with a keytool path, and both
// paths are cleaned for display.
std::string FileMonitorTarget(const config::FileMonitor& monitor) {
  if (monitor.keytool.empty()) return cleanPath(monitor.path);
  return fmt::format("{} using {} with alias {}", cleanPath(monitor.path),
                     cleanPath(monitor.keytool), monitor.alias);
}

}  // namespace

// Decides by the last extension of the base name, so "site.pfx.bak" is judged by ".bak". The file
// itself is not opened.
bool passwordProtectedFile(std::string_view path) {
  const std::string_view name = platform::PathBaseName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The substring starts at the dot, so the names compared below include it; lowering the case
  // lets ".P12" match.
  const std::string extension = base::ToLowerUnicode(name.substr(dot));
  return extension == ".jks" || extension == ".p12" || extension == ".pfx";
}

void reviewAccounts(const config::Config& cur, const config::Config& next, Review& review) {
  ForChanged(
      cur.accounts, next.accounts,
      [](const config::Account& a, const config::Account& b) {
        // Any one of these five fields makes a change. A field added to the text below must be
        // added here too, or its edits go unreported.
        return a.directory != b.directory || a.eab_key_id != b.eab_key_id ||
               a.email != b.email || a.terms_agreed != b.terms_agreed || a.source != b.source;
      },
      [&](const config::Account& account, const config::Account* old) {
        // The last two placeholders receive a whole phrase with its leading comma or nothing, so
        // an account without them leaves no stray punctuation.
        review.add("account", account.id,
                   "{} ACME account {} using directory {}, contact {}, terms agreed {}{}{}",
                   Verb(old), account.id, account.directory, account.email, account.terms_agreed,
                   account.eab_key_id.empty() ? "" : ", EAB key ID " + account.eab_key_id,
                   config::Platform(account) ? ", managed by the Corvane platform" : "");
      });
}

void reviewDelegations(const config::Config& cur, const config::Config& next, Review& review) {
  ForChanged(
      cur.delegations, next.delegations,
      [](const config::Delegation& a, const config::Delegation& b) {
        return a.domain != b.domain || a.api_base != b.api_base ||
               a.cname_target != b.cname_target;
      },
      [&](const config::Delegation& d, const config::Delegation* old) {
        review.add("delegation", d.id, "{} DNS delegation endpoint {} for {} (ID {}, CNAME {})",
                   Verb(old), d.api_base, d.domain, d.id, d.cname_target);
      });
}

void reviewMonitors(const config::Config& cur, const config::Config& next, Review& review) {
  ForChanged(
      cur.monitors, next.monitors,
      [](const config::Monitor& a, const config::Monitor& b) {
        // The host is compared exactly, so a change of letter case alone is reported, unlike the
        // source of a CRL monitor.
        return a.host != b.host || a.port != b.port;
      },
      [&](const config::Monitor& m, const config::Monitor* old) {
        review.add("monitor", m.id, "{} TLS monitor {} targeting {}:{}", Verb(old), m.id, m.host,
                   m.port);
      });
}

void reviewFileMonitors(const config::Config& cur, const config::Config& next, Review& review) {
  ForChanged(
      cur.file_monitors, next.file_monitors,
      [](const config::FileMonitor& a, const config::FileMonitor& b) {
        // The stored spellings are compared, not the cleaned ones: rewriting /certs/a.pem as
        // /certs//a.pem counts as a change although the text shows the same path. An alias counts
        // even when no keytool is set.
        return a.path != b.path || a.keytool != b.keytool || a.alias != b.alias;
      },
      [&](const config::FileMonitor& m, const config::FileMonitor* old) {
        review.add("file-monitor", m.id, "{} certificate file monitor {} targeting {}", Verb(old),
                   m.id, FileMonitorTarget(m));
      });
  // A monitor of a keystore or PKCS#12 file may have a stored password, which goes with it.
  const ByID<config::FileMonitor> proposed = IndexByID(next.file_monitors);
  // This second pass walks the current list, because ForChanged does not see removed monitors. Its
  // lines follow those for added and changed ones.
  for (const config::FileMonitor& old : cur.file_monitors) {
    if (!passwordProtectedFile(old.path)) continue;
    const config::FileMonitor* kept = Find(proposed, old.id);
    // The ID must survive with a file type that still takes a password. A move from .pfx to .p12
    // gives just the change line, while a move from .pfx to .pem gives the change line and this
    // removal.
    if (kept != nullptr && passwordProtectedFile(kept->path)) continue;
    review.add("file-monitor", old.id,
               "Remove password-protected certificate file monitor {} targeting {} and "
               "permanently delete any stored password",
               old.id, cleanPath(old.path));
  }
}

void reviewCRLMonitors(const config::Config& cur, const config::Config& next, Review& review) {
  ForChanged(
      cur.crl_monitors, next.crl_monitors,
      [](const config::CrlMonitor& a, const config::CrlMonitor& b) {
        // Letter case is ignored across the whole source, path included.
        return !EqualFold(a.source, b.source);
      },
      [&](const config::CrlMonitor& m, const config::CrlMonitor* old) {
        review.add("crl-monitor", m.id, "{} CRL distribution point monitor {} reading {}",
                   Verb(old), m.id, m.source);
      });
}

void reviewLegacyFiles(const config::Config& cur, const config::Config& next, Review& review) {
  // An emptied list gives no line. Order matters to same, so a mere reordering is reported as
  // well.
  if (next.files.empty() || same(cur.files, next.files)) return;
  std::vector<std::string> paths;
  paths.reserve(next.files.size());
  for (const std::string& path : next.files) paths.push_back(cleanPath(path));
  // Any difference lists all the proposed paths, not just the new ones: dropping one of three
  // files names the two that stay.
  for (const std::string& line : Pack("Add legacy certificate file targets ", paths, ", ")) {
    // The text goes in as an argument, so braces in a path are not read as placeholders.
    review.add("file-monitor", "legacy-files", "{}", line);
  }
}

void reviewStores(const config::Config& cur, const config::Config& next, Review& review) {
  ForChanged(
      cur.stores, next.stores,
      [](const config::Store& a, const config::Store& b) {
        // The names go through same, which respects their order; the other fields are compared
        // directly.
        return a.location != b.location || a.name != b.name ||
               a.template_name != b.template_name || !same(a.names, b.names);
      },
      [&](const config::Store& store, const config::Store* old) {
        review.add("store", store.id, "{} certificate store monitor {} targeting {}\\{}{}",
                   Verb(old), store.id, store.location, store.name,
                   store.template_name.empty() ? "" : " template " + store.template_name);
        // The names follow as separate items under the same kind and ID whenever the store is
        // reported, even if just its template changed. Pack returns nothing for an empty list, so
        // a store without names has the first item alone.
        for (const std::string& line :
             Pack(fmt::format("Certificate store monitor {} matches names ", store.id),
                  store.names, ", ")) {
          review.add("store", store.id, "{}", line);
        }
      });
}

}  // namespace corvane::impact
