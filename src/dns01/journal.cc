/*
 * Keeps the list of pending challenge values in a file of the state store and derives a comparable
 * text for a delegation. Loading and saving share one field table through the JSON layer, so its
 * two field names are the format on disk. Deriving the identity touches no file and depends on its
 * argument alone.
 */
#include "dns01/journal.h"

#include "base/strings.h"
#include "config/identifiers.h"
#include "config/url.h"

namespace corvane::dns01 {

const base::json::Table<Pending>& Pending::JsonTable() {
  static const base::json::Table<Pending> table{
      base::json::Field("delegation", &Pending::delegation),
      base::json::Field("value", &Pending::value),
  };
  return table;
}

base::Result<std::vector<Pending>> loadJournal(safeio::Store& files) {
  base::Result<std::string> data = files.Read(kJournalName, kMaxJournalBytes);
  if (!data) {
    if (data.error().Is(safeio::kErrNotExist)) return std::vector<Pending>{};
    return base::Fail(data.error());
  }
  std::vector<Pending> entries;
  if (base::Status decoded = base::json::Strict(*data, entries, kMaxJournalBytes); !decoded) {
    return base::Fail(decoded.error());
  }
  return entries;
}

base::Status saveJournal(safeio::Store& files, const std::vector<Pending>& entries) {
  return files.Write(kJournalName, base::json::Marshal(entries));
}

base::Result<std::string> delegationIdentity(const config::Delegation& delegation) {
  const base::Error invalid("invalid DNS delegation identity");
  if (!config::ValidUUID(delegation.id) || !config::HTTPS(delegation.api_base)) {
    return base::Fail(invalid);
  }
  base::Result<config::URL> url = config::ParseURL(delegation.api_base);
  if (!url) return base::Fail(invalid);
  std::string host = base::ToLowerASCII(url->Hostname());
  // Runs before the empty check, so a host of just "." is refused as well.
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return base::Fail(invalid);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (const std::string port = url->Port(); !port.empty() && port != "443") host += ":" + port;
  std::string path = url->EscapedPath();
  while (path.ends_with('/')) path.pop_back();
  return base::ToLowerASCII(url->scheme) + "://" + host + path + ":" +
         base::ToLowerASCII(delegation.id);
}

}  // namespace corvane::dns01
