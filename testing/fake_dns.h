// A small authoritative DNS server on 127.0.0.1 for tests: UDP and TCP on one port chosen by the
// system, records set from the test (NS, A, AAAA, CNAME, TXT), answers with the authoritative
// flag, and scripted faults: a response code per name, truncated UDP answers, answers without the
// authoritative flag. It answers every name it holds and NXDOMAIN for names it does not know;
// a CNAME at the asked name is followed through the records it holds, as a real server does for
// names of its own zones. Tests point a resolver (or pebble's -dnsserver) at Address().
//
// Thread safety: every method may be called from any thread while the server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct FakeDNSQuery {
  std::string name;  // lower case, with trailing dot
  uint16_t type = 0;
  bool tcp = false;
  bool recursion_desired = false;
};

class FakeDNS {
 public:
  // Serves on a port of 127.0.0.1 that the system chooses.
  FakeDNS();
  // Serves on 127.0.0.1:`port` (UDP and TCP), as a program that stands in for a zone's real
  // servers must (resolvers ask them on port 53). Throws std::runtime_error when the port cannot
  // be bound.
  explicit FakeDNS(uint16_t port);
  ~FakeDNS();
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  int port() const;

  // Records; names may be given with or without the trailing dot, in any letter case.
  void AddNS(std::string_view zone, std::string_view host);
  void AddA(std::string_view name, std::string_view address);
  void AddAAAA(std::string_view name, std::string_view address);
  void AddCNAME(std::string_view name, std::string_view target);
  // One TXT record made of these character strings.
  void AddTXT(std::string_view name, std::vector<std::string> strings);
  // Replaces the TXT records at `name` with one single-string record per value (none removes
  // them): what a delegation's values become.
  void SetTXT(std::string_view name, const std::vector<std::string>& values);
  // Removes every record at `name`.
  void Remove(std::string_view name);

  // Every later query for `name` (any type) is answered with this response code and no records;
  // 0 restores normal answers.
  void FailName(std::string_view name, int rcode);
  // Answers over UDP carry the truncated flag and no records; TCP answers are whole.
  void TruncateUDP(bool on);
  // Answers carry the authoritative flag (the default) or not.
  void SetAuthoritative(bool on);

  std::vector<FakeDNSQuery> Queries() const;

  // Stops serving and closes the port; called by the destructor.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
