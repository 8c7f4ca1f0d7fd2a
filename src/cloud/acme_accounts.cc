#include "cloud/acme_accounts.h"

#include <set>

#include "base/format.h"
#include "base/json/bind.h"
#include "base/utf8.h"
#include "cloud/bounded_list.h"
#include "cloud/endpoints.h"
#include "cloud/errors.h"
#include "config/eab.h"
#include "config/identifiers.h"

namespace corvane::cloud {
namespace {

namespace json = base::json;

constexpr size_t kMaxNameCharacters = 200;
constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxEABKeyIDBytes = 1024;
constexpr size_t kMaxEABHMACBytes = 4096;

// An account as it arrives. The HMAC passes through a string only while the answer is read; every
// copy wipes it when it goes.
struct AccountWire {
  std::string id;
  std::string name;
  std::string directory;
  std::string email;
  bool terms_agreed = false;
  std::string eab_key_id;
  std::string eab_hmac;

  ~AccountWire() { base::CleanseString(eab_hmac); }

  static const json::Table<AccountWire>& JsonTable() {
    static const json::Table<AccountWire> table{
        json::Field("id", &AccountWire::id),
        json::Field("name", &AccountWire::name),
        json::Field("directory", &AccountWire::directory),
        json::Field("email", &AccountWire::email),
        json::Field("terms_agreed", &AccountWire::terms_agreed),
        json::Optional("eab_key_id", &AccountWire::eab_key_id),
        json::Optional("eab_hmac", &AccountWire::eab_hmac),
    };
    return table;
  }
};

// Whether `s` holds a control character, and how many characters it has.
bool HasControl(std::string_view s, size_t* characters = nullptr) {
  size_t count = 0;
  bool control = false;
  while (!s.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, size);
    control = control || base::ControlRune(r);
    s.remove_prefix(size);
    count++;
  }
  if (characters != nullptr) *characters = count;
  return control;
}

}  // namespace

base::Status PlatformACMEAccount::validate() {
  if (!config::ValidID(ID) || !ID.starts_with("org-")) {
    return base::Fail(base::Errorf("account id {} is not a platform account id", base::Quote(ID)));
  }
  size_t characters = 0;
  if (HasControl(Name, &characters) || characters > kMaxNameCharacters) {
    return base::Fail(
        base::Errorf("account {}: the name must be at most 200 characters on one line", ID));
  }
  if (base::Status https = config::HTTPS(Directory); !https) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("account {}: the directory: {}", ID, https.error().message()), https.error()));
  }
  if (Email.empty() || Email.size() > kMaxEmailBytes || Email.find('@') == std::string::npos ||
      HasControl(Email)) {
    return base::Fail(base::Errorf("account {}: a valid contact email is required", ID));
  }
  if (!TermsAgreed) return base::Fail(base::Errorf("account {}: the CA terms are not agreed", ID));
  if (EABKeyID.empty() != EABHMAC.empty()) {
    return base::Fail(base::Errorf(
        "account {}: the EAB key id and HMAC must both be present or both absent", ID));
  }
  if (EABKeyID.size() > kMaxEABKeyIDBytes || HasControl(EABKeyID) ||
      EABHMAC.size() > kMaxEABHMACBytes) {
    return base::Fail(base::Errorf("account {}: the EAB credentials are malformed", ID));
  }
  if (!EABHMAC.empty()) EABHMAC = config::NormalizeEABHMAC(EABHMAC.view());
  return base::Ok();
}

config::Account PlatformACMEAccount::Account() const {
  return config::Account{.id = ID,
                         .name = Name,
                         .directory = Directory,
                         .email = Email,
                         .terms_agreed = TermsAgreed,
                         .eab_key_id = EABKeyID,
                         .source = "platform"};
}

base::Result<std::vector<PlatformACMEAccount>> ACMEAccounts(const Client& client,
                                                            const base::Context& ctx,
                                                            std::string_view base,
                                                            const base::SecretBuffer& key) {
  const Endpoint& endpoint = kACMEAccountsEndpoint;
  std::vector<AccountWire> wire;
  bool too_many = false;
  base::Result<base::Time> answered = client.callLimited(
      ctx, endpoint.method, API(base, Route(endpoint)), key, Input(),
      BoundedList(wire, kMaxPlatformACMEAccounts, too_many), endpoint.retry, endpoint.answer_limit);
  if (!answered) {
    const HTTPError* refused = answered.error().As<HTTPError>();
    if (refused != nullptr && (refused->Status == 403 || refused->Status == 404)) {
      return base::Fail(MakeACMEAccountsUnavailable({.Status = refused->Status}));
    }
    return base::Fail(answered.error());
  }
  if (too_many) {
    return base::Fail("the organization ACME account list exceeds the supported size");
  }
  std::vector<PlatformACMEAccount> accounts;
  accounts.reserve(wire.size());
  std::set<std::string, std::less<>> seen;
  for (AccountWire& w : wire) {
    PlatformACMEAccount account{.ID = std::move(w.id),
                                .Name = std::move(w.name),
                                .Directory = std::move(w.directory),
                                .Email = std::move(w.email),
                                .TermsAgreed = w.terms_agreed,
                                .EABKeyID = std::move(w.eab_key_id),
                                .EABHMAC = base::SecretBuffer::Take(w.eab_hmac)};
    if (base::Status valid = account.validate(); !valid) {
      return base::Fail(base::Error::Wrapping(
          "invalid organization ACME account from Corvane: " + valid.error().message(),
          valid.error()));
    }
    if (!seen.insert(account.ID).second) {
      return base::Fail("duplicate organization ACME account from Corvane: " + account.ID);
    }
    accounts.push_back(std::move(account));
  }
  return accounts;
}

}  // namespace corvane::cloud
