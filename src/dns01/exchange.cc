// The network exchange of one DNS query: UDP first, TCP when the answer is truncated.

#include <cstdint>
#include <optional>

#include "base/build_settings.h"
#include "dns01/lookup.h"
#include "platform/adapter_dns.h"
#include "platform/dns_transport.h"
#include "platform/random.h"

namespace corvane::dns01 {

// Sends a copy of `query` under a fresh ID, so the caller's own ID is ignored. An answer with an
// error code such as NXDOMAIN is still a success here; the caller must look at rcode.
base::Result<Message> NetworkExchange(const base::Context& ctx, const Message& query,
                                      std::string_view server) {
  Message sent = query;
  uint8_t id[2];
  if (base::Status random = platform::RandomBytes(id); !random) {
    return base::Fail(random.error());
  }
  // Bytes 0x12 and 0x34 give 0x1234. An unpredictable ID makes blindly forged answers unlikely to
  // match.
  sent.id = static_cast<uint16_t>((id[0] << 8) | id[1]);
  base::Result<std::string> wire = EncodeQuery(sent);
  if (!wire) return base::Fail(wire.error());

  // Decodes each candidate once; the transport keeps the first one that answers our question.
  std::optional<Message> answer;
  auto accept = [&](std::string_view bytes) {
    base::Result<Message> decoded = Decode(bytes);
    if (!decoded || !decoded->response || decoded->question_type != sent.question_type ||
        !SameName(decoded->question_name, sent.question_name)) {
      return false;
    }
    answer = std::move(*decoded);
    return true;
  };
  base::Result<std::string> got =
      platform::ExchangeDatagram(ctx, server, *wire, kExchangeLimit, accept);
  if (!got) return base::Fail(got.error());
  // `answer` is set here, because the exchange succeeds only with bytes that accept took.
  if (answer->truncated) {
    // Clears the partial answer first; if TCP then fails, its error is returned and not the
    // cut-off records.
    answer.reset();
    got = platform::ExchangeStream(ctx, server, *wire, kExchangeLimit, accept);
    if (!got) return base::Fail(got.error());
  }
  return std::move(*answer);
}

std::vector<std::string> PublicResolvers() {
  return {build::kPublicResolvers.begin(), build::kPublicResolvers.end()};
}

std::string ServerAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:53";
  return std::string(host) + ":53";
}

base::Result<std::vector<std::string>> deviceResolversFrom(std::string_view path) {
  base::Result<std::vector<std::string>> hosts = platform::AdapterDNSServers(path);
  if (!hosts) return base::Fail(hosts.error().Wrap("read adapter DNS settings"));
  std::vector<std::string> servers;
  for (const std::string& host : *hosts) {
    std::string server = ServerAddress(host);
    // Compares finished addresses and keeps the first of any duplicates, so the configured order
    // survives.
    if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
      servers.push_back(std::move(server));
    }
  }
  return servers;
}

base::Result<std::vector<std::string>> DeviceResolvers() {
  return deviceResolversFrom(platform::kResolverConfigPath);
}

}  // namespace corvane::dns01
