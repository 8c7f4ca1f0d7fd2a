#include "acme/client.h"

namespace corvane::acme {

const base::Error kErrUnexpectedAnswer = base::Error::Sentinel("unexpected ACME answer");
const base::Error kErrNoAccountKey = base::Error::Sentinel("ACME client has no account key");
const base::Error kErrNoAccount = base::Error::Sentinel("ACME account is not registered");
const base::Error kErrNoAuthorityKeyID =
    base::Error::Sentinel("the certificate has no authority key identifier");

struct Client::State {
  ClientOptions options;
  Directory directory;
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(const base::Context&, ClientOptions) {
  return base::Fail("not implemented");
}
const Directory& Client::directory() const { return state_->directory; }
const std::string& Client::directory_url() const { return state_->options.directory_url; }
const AccountKey* Client::key() const {
  return state_->options.key ? &*state_->options.key : nullptr;
}
std::string Client::account_url() const { return state_->options.account_url; }
void Client::set_account_url(std::string url) { state_->options.account_url = std::move(url); }
base::Result<Account> Client::NewAccount(const base::Context&, const NewAccountRequest&) {
  return base::Fail("not implemented");
}
base::Result<Order> Client::NewOrder(const base::Context&, const NewOrderRequest&) {
  return base::Fail("not implemented");
}
base::Result<Order> Client::GetOrder(const base::Context&, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<Authorization> Client::GetAuthorization(const base::Context&, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<Challenge> Client::GetChallenge(const base::Context&, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<Challenge> Client::AnswerChallenge(const base::Context&, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<Order> Client::Finalize(const base::Context&, std::string_view,
                                     std::span<const uint8_t>, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<CertificateChain> Client::GetCertificate(const base::Context&, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<std::vector<CertificateChain>> Client::GetCertificateChains(const base::Context&,
                                                                         std::string_view) {
  return base::Fail("not implemented");
}
base::Status Client::Revoke(const base::Context&, std::span<const uint8_t>, std::optional<int>) {
  return base::Fail("not implemented");
}
base::Result<RenewalInfo> Client::GetRenewalInfo(const base::Context&, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<platform::HttpResponse> Client::PostAsGet(const base::Context&, std::string_view) {
  return base::Fail("not implemented");
}
base::Result<std::string> RenewalInfoID(std::span<const uint8_t>) {
  return base::Fail("not implemented");
}

}  // namespace corvane::acme
