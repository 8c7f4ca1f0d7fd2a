// Asio serves the sockets (no OS headers here); ldns reads the queries and writes the answers.
#include "testing/fake_dns.h"

#include <utility>  // before Asio, which needs it with g++ 12

// clang-format off
// <stdbool.h> before ldns, which otherwise defines bool, true and false as macros.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)
#include <ldns/ldns.h>
// clang-format on

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Brings names to one form so that they can be compared with ==: "Example.COM" becomes
// "example.com.", and an empty name becomes the root ".".
std::string Canonical(std::string_view name) {
  std::string out = base::ToLowerASCII(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

struct Rec {
  std::string name;  // canonical
  std::string type;  // "A", "NS", ...
  std::string data;  // presentation form of the rdata
};

// Writes a character string as zone-file text, which Push later hands to ldns to parse. Quotes and
// backslashes get a backslash; other bytes outside printable ASCII become three decimal digits, so
// a newline (10) is written \010.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Once the constructor has started the thread, the sockets, udp_buffer and udp_peer are used by
// that thread alone until Stop has joined it, so they need no lock. What tests and the thread
// share is under mu. io is declared first because the sockets are built on it and must be
// destroyed before it.
struct FakeDNS::State {
  asio::io_context io;
  udp::socket udp_socket{io};
  tcp::acceptor acceptor{io};
  std::thread thread;
  int port = 0;
  std::array<char, 65535> udp_buffer{};
  udp::endpoint udp_peer;

  mutable std::mutex mu;
  std::vector<Rec> records;               // guarded by mu
  std::map<std::string, int> fail_names;  // guarded by mu
  bool truncate_udp = false;              // guarded by mu
  bool authoritative = true;              // guarded by mu
  std::vector<FakeDNSQuery> queries;      // guarded by mu
  bool stopped = false;                   // guarded by mu

  void Add(std::string_view name, std::string type, std::string data) {
    std::lock_guard lock(mu);
    records.push_back({Canonical(name), std::move(type), std::move(data)});
  }

  // The wire answer to `query`, or empty text when it cannot be read.
  std::string Answer(std::string_view query, bool over_tcp) {
    // Starts as null so that the error path below can free it whether parsing failed or the packet
    // merely had no question.
    ldns_pkt* in = nullptr;
    if (ldns_wire2pkt(&in, reinterpret_cast<const uint8_t*>(query.data()), query.size()) !=
            LDNS_STATUS_OK ||
        ldns_rr_list_rr_count(ldns_pkt_question(in)) == 0) {
      ldns_pkt_free(in);
      return {};
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(in), 0);
    // The ldns text functions return malloc'ed strings, hence std::free after copying them.
    char* owner_text = ldns_rdf2str(ldns_rr_owner(question));
    const std::string qname = Canonical(owner_text ? owner_text : ".");
    std::free(owner_text);
    const ldns_rr_type qtype = ldns_rr_get_type(question);
    char* type_text = ldns_rr_type2str(qtype);
    const std::string qtype_name = type_text ? type_text : "";
    std::free(type_text);

    ldns_pkt* out = ldns_pkt_new();
    // The client matches an answer to its query by this ID, so it must be echoed.
    ldns_pkt_set_id(out, ldns_pkt_id(in));
    ldns_pkt_set_qr(out, true);
    ldns_pkt_set_opcode(out, ldns_pkt_get_opcode(in));
    ldns_pkt_set_rd(out, ldns_pkt_rd(in));
    // The packet takes ownership of what is pushed into it. The question still belongs to `in`,
    // which is freed separately, so a clone goes in.
    ldns_pkt_push_rr(out, LDNS_SECTION_QUESTION, ldns_rr_clone(question));

    {
      // One lock covers the log entry, the fault settings and the records, so that an answer is
      // built from a single state of them. The query is logged before any fault applies, so failed
      // and truncated queries show up in Queries() too.
      std::lock_guard lock(mu);
      queries.push_back({qname, static_cast<uint16_t>(qtype), over_tcp, ldns_pkt_rd(in)});
      ldns_pkt_set_aa(out, authoritative);
      // A scripted response code wins over truncation. A truncated answer carries no records,
      // which makes a resolver ask again over TCP, where over_tcp is true and the records are
      // sent.
      if (auto fail = fail_names.find(qname); fail != fail_names.end()) {
        ldns_pkt_set_rcode(out, static_cast<uint8_t>(fail->second));
      } else if (truncate_udp && !over_tcp) {
        ldns_pkt_set_tc(out, true);
      } else {
        FillLocked(out, qname, qtype_name);
      }
    }
    ldns_pkt_free(in);
    uint8_t* wire = nullptr;
    size_t size = 0;
    std::string answer;
    // If encoding fails the answer stays empty, as for an unreadable query, and both callers then
    // send nothing.
    if (ldns_pkt2wire(&wire, out, &size) == LDNS_STATUS_OK) {
      answer.assign(reinterpret_cast<const char*>(wire), size);
    }
    std::free(wire);
    ldns_pkt_free(out);
    return answer;
  }

  // Adds the records for `name` and `type` to the answer; called with mu held. A name also counts
  // as known when a record exists below it: with only "_acme-challenge.example.com." stored,
  // "example.com." gets an empty answer without an error code, not NXDOMAIN.
  void FillLocked(ldns_pkt* out, std::string name, const std::string& type) {
    const bool known = std::any_of(records.begin(), records.end(), [&](const Rec& r) {
      return r.name == name || r.name.ends_with("." + name);
    });
    if (!known) {
      ldns_pkt_set_rcode(out, LDNS_RCODE_NXDOMAIN);
      return;
    }
    for (int hop = 0; hop < 8; hop++) {
      std::string next;
      bool matched = false;
      for (const Rec& r : records) {
        if (r.name != name) continue;
        if (r.type == type) {
          Push(out, r);
          // Only the first CNAME of a name is used; `next` being set keeps later ones out.
          matched = true;
        } else if (r.type == "CNAME" && next.empty()) {
          Push(out, r);
          next = Canonical(r.data);
        }
      }
      // Also ends the chain when the CNAME target has no records here: the CNAME is sent alone and
      // the response code stays as it was.
      if (matched || next.empty()) return;
      name = next;
    }
  }

  static void Push(ldns_pkt* out, const Rec& r) {
    ldns_rr* rr = nullptr;
    const std::string text = r.name + " 60 IN " + r.type + " " + r.data;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 60, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(out, LDNS_SECTION_ANSWER, rr);
    }
  }

  // Keeps one receive pending at a time. The handler sends its answer synchronously before it arms
  // the next receive, so the single buffer and peer address are not overwritten while in use. An
  // aborted receive ends the chain, while other errors are skipped and listening goes on.
  void ReceiveUDP() {
    udp_socket.async_receive_from(
        asio::buffer(udp_buffer), udp_peer,
        [this](const boost::system::error_code& ec, size_t size) {
          if (ec == asio::error::operation_aborted) return;
          if (!ec) {
            const std::string answer = Answer(std::string_view(udp_buffer.data(), size), false);
            boost::system::error_code ignored;
            if (!answer.empty()) {
              udp_socket.send_to(asio::buffer(answer), udp_peer, 0, ignored);
            }
          }
          ReceiveUDP();
        });
  }

  // Each pending handler holds a shared_ptr to its connection, which therefore lives as long as an
  // operation is outstanding. It refers to State without owning it; this works because handlers
  // run only on the thread that Stop joins before State is destroyed.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(State& s, tcp::socket sock) : state(s), socket(std::move(sock)) {}
    State& state;
    tcp::socket socket;
    std::array<unsigned char, 2> prefix{};
    std::string body;
    std::string answer;

    void Start() {
      auto self = shared_from_this();
      asio::async_read(socket, asio::buffer(prefix),
                       [self](const boost::system::error_code& ec, size_t) {
                         if (ec) return;
                         // DNS over TCP puts a two-byte, big-endian length before each message:
                         // the bytes 1 and 44 give 1 * 256 + 44 = 300.
                         self->body.resize((size_t{self->prefix[0]} << 8) | self->prefix[1]);
                         asio::async_read(self->socket, asio::buffer(self->body),
                                          [self](const boost::system::error_code& ec2, size_t) {
                                            if (!ec2) self->Reply();
                                          });
                       });
    }
    void Reply() {
      std::string wire = state.Answer(body, true);
      // No new operation is started here, so the last reference to the connection goes away and
      // its socket closes.
      if (wire.empty()) return;
      answer.push_back(static_cast<char>(wire.size() >> 8));
      answer.push_back(static_cast<char>(wire.size() & 0xff));
      answer += wire;
      auto self = shared_from_this();
      asio::async_write(socket, asio::buffer(answer),
                        [self](const boost::system::error_code&, size_t) { self->Start(); });
    }
  };

  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Connection>(*this, std::move(socket))->Start();
      Accept();
    });
  }
};

FakeDNS::FakeDNS() : FakeDNS(0) {}

FakeDNS::FakeDNS(uint16_t port) : state_(std::make_unique<State>()) {
  State& s = *state_;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // UDP takes the port (a free one when none is given); TCP must get the same one, which another
  // program may hold: a free port is chosen again, a given one fails.
  for (int attempt = 0;; attempt++) {
    boost::system::error_code ec;
    // Assigning a new socket closes the one from the failed attempt and gives its port back before
    // another is picked.
    s.udp_socket = udp::socket(s.io);
    s.udp_socket.open(udp::v4());
    s.udp_socket.bind(udp::endpoint(loopback, port));  // throws when a given port is taken
    s.port = s.udp_socket.local_endpoint().port();
    s.acceptor = tcp::acceptor(s.io);
    s.acceptor.open(tcp::v4());
    // Lets a given port be bound again while old connections on it are still in TIME_WAIT, as
    // after a quick restart.
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(tcp::endpoint(loopback, static_cast<uint16_t>(s.port)), ec);
    if (!ec) break;
    if (port != 0) throw boost::system::system_error(ec, "bind TCP 127.0.0.1");
    if (attempt == 20) std::abort();
  }
  s.acceptor.listen();
  // The first receive and accept must be queued before the thread starts, since io.run() returns
  // at once when it has no work.
  s.ReceiveUDP();
  s.Accept();
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeDNS::~FakeDNS() { Stop(); }

// The stopped flag makes a repeated call, such as the destructor's after an explicit Stop, do
// nothing. The lock is released before the join because the thread may be waiting for it in
// Answer. The sockets are closed only after the join, when no handler can be using them.
void FakeDNS::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
  boost::system::error_code ignored;
  state_->udp_socket.close(ignored);
  state_->acceptor.close(ignored);
}

std::string FakeDNS::Address() const { return "127.0.0.1:" + std::to_string(state_->port); }
int FakeDNS::port() const { return state_->port; }

void FakeDNS::AddNS(std::string_view zone, std::string_view host) {
  state_->Add(zone, "NS", Canonical(host));
}
void FakeDNS::AddA(std::string_view name, std::string_view address) {
  state_->Add(name, "A", std::string(address));
}
void FakeDNS::AddAAAA(std::string_view name, std::string_view address) {
  state_->Add(name, "AAAA", std::string(address));
}
void FakeDNS::AddCNAME(std::string_view name, std::string_view target) {
  state_->Add(name, "CNAME", Canonical(target));
}
void FakeDNS::AddTXT(std::string_view name, std::vector<std::string> strings) {
  std::string data;
  // Joins the quoted strings with blanks into the data of one record: {"a", "b c"} becomes "a" "b
  // c", each string in its own quotes.
  for (const std::string& s : strings) data += (data.empty() ? "" : " ") + Quoted(s);
  state_->Add(name, "TXT", data);
}

void FakeDNS::SetTXT(std::string_view name, const std::vector<std::string>& values) {
  {
    std::lock_guard lock(state_->mu);
    const std::string owner = Canonical(name);
    std::erase_if(state_->records,
                  [&](const Rec& r) { return r.name == owner && r.type == "TXT"; });
  }
  // Runs after the lock is released, because AddTXT takes the same non-recursive mutex again
  // through Add and would deadlock.
  for (const std::string& value : values) AddTXT(name, {value});
}

void FakeDNS::Remove(std::string_view name) {
  std::lock_guard lock(state_->mu);
  const std::string owner = Canonical(name);
  // Only records go; a response code set with FailName stays in force for the name.
  std::erase_if(state_->records, [&](const Rec& r) { return r.name == owner; });
}

void FakeDNS::FailName(std::string_view name, int rcode) {
  std::lock_guard lock(state_->mu);
  if (rcode == 0) {
    state_->fail_names.erase(Canonical(name));
  } else {
    state_->fail_names[Canonical(name)] = rcode;
  }
}

void FakeDNS::TruncateUDP(bool on) {
  std::lock_guard lock(state_->mu);
  state_->truncate_udp = on;
}

void FakeDNS::SetAuthoritative(bool on) {
  std::lock_guard lock(state_->mu);
  state_->authoritative = on;
}

std::vector<FakeDNSQuery> FakeDNS::Queries() const {
  std::lock_guard lock(state_->mu);
  return state_->queries;
}

}  // namespace corvane::testing
