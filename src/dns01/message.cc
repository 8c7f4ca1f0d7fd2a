/*
 * Converts between Message values and DNS wire bytes through ldns. On the way out, Query fills a
 * Message, the caller sets its identifier (it stays 0 otherwise), and EncodeQuery builds an ldns
 * packet and serializes it. On the way back, Decode parses the bytes and copies the header fields,
 * the first question and the answer records into a new Message. The ldns objects live only inside
 * one call, and the results own their text, so no ldns pointer reaches a caller.
 */
#include "dns01/message.h"

// clang-format off
// <stdbool.h> before ldns, which otherwise defines bool, true and false as macros.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)
#include <ldns/ldns.h>
// clang-format on

#include <array>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "platform/dns_transport.h"

namespace corvane::dns01 {
namespace {

// Freeing a packet also frees the records inside it, so pointers taken from its question or answer
// lists are valid only while the Packet lives.
struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// The deep free releases the data buffer together with the structure; ldns_rdf_free would release
// the structure alone and leak the name's bytes.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// The presentation text of a name or address field; empty when ldns cannot write it.
std::string Text(const ldns_rdf* rdf) {
  if (rdf == nullptr) return {};
  // ldns allocates this string with malloc, so it is copied and then given to std::free, not to
  // delete.
  char* text = ldns_rdf2str(rdf);
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

// The bytes of one TXT character string (length byte, then data).
std::string CharacterString(const ldns_rdf* rdf) {
  const size_t size = ldns_rdf_size(rdf);
  const uint8_t* data = ldns_rdf_data(rdf);
  if (size == 0) return {};
  // The length byte is capped by the bytes that follow it: in a 6-byte field, a length of 5 or of
  // 9 both yield 5 bytes. The check for size 0 must come first, because size - 1 would wrap
  // around.
  const size_t length = std::min<size_t>(data[0], size - 1);
  return std::string(reinterpret_cast<const char*>(data + 1), length);
}

Record ReadRecord(const ldns_rr* rr) {
  Record record;
  record.name = Text(ldns_rr_owner(rr));
  record.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
  switch (static_cast<RRType>(record.type)) {
    case RRType::A:
    case RRType::AAAA:
    case RRType::NS:
    case RRType::CNAME:
      // A record without data fields keeps an empty `data` instead of reading a field that is not
      // there.
      if (ldns_rr_rd_count(rr) > 0) record.data = Text(ldns_rr_rdf(rr, 0));
      break;
    case RRType::TXT:
      // Each character string stays a separate element, and joining them is left to the caller. A
      // 300-byte value sent as 255 + 45 bytes arrives as two elements.
      for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) {
        record.strings.push_back(CharacterString(ldns_rr_rdf(rr, i)));
      }
      break;
  }
  return record;
}

}  // namespace

Message Query(std::string_view name, RRType type, bool recursive) {
  Message query;
  query.question_name = Qualified(name);
  query.question_type = static_cast<uint16_t>(type);
  query.recursion_desired = recursive;
  return query;
}

base::Result<std::string> EncodeQuery(const Message& message) {
  // Query has already added the dot, and adding it again changes nothing; this covers a Message
  // filled in by hand. An empty name becomes ".", the root.
  const std::string name = Qualified(message.question_name);
  Rdf owner(ldns_dname_new_frm_str(name.c_str()));
  if (!owner) return base::Fail(base::Errorf("invalid DNS name {}", base::Quote(name)));
  // ldns_pkt_query_new takes ownership of the name.
  Packet packet(ldns_pkt_query_new(
      owner.release(), static_cast<ldns_rr_type>(message.question_type), LDNS_RR_CLASS_IN, 0));
  if (!packet) return base::Fail("cannot build DNS query");
  ldns_pkt_set_id(packet.get(), message.id);
  ldns_pkt_set_rd(packet.get(), message.recursion_desired);
  // ldns allocates the buffer and sets `size`; the bytes are copied into a string before the
  // buffer is freed. The explicit size matters because wire data contains zero bytes.
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, packet.get(), &size) != LDNS_STATUS_OK || wire == nullptr) {
    return base::Fail("cannot build DNS query");
  }
  std::string out(reinterpret_cast<const char*>(wire), size);
  std::free(wire);
  return out;
}

// Whether the message answers a particular query is not judged here: the identifier, the response
// flag and the question are returned for the caller to compare.
base::Result<Message> Decode(std::string_view wire) {
  if (wire.size() > platform::kMaxDNSMessage) return base::Fail("DNS message too large");
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) !=
          LDNS_STATUS_OK ||
      raw == nullptr) {
    ldns_pkt_free(raw);
    return base::Fail("malformed DNS message");
  }
  // From here on the packet is freed on return; `raw` remains a plain alias for reading it.
  Packet packet(raw);
  Message message;
  message.id = ldns_pkt_id(raw);
  message.response = ldns_pkt_qr(raw);
  message.authoritative = ldns_pkt_aa(raw);
  message.truncated = ldns_pkt_tc(raw);
  message.recursion_desired = ldns_pkt_rd(raw);
  message.rcode = ldns_pkt_get_rcode(raw);
  if (const ldns_rr_list* question = ldns_pkt_question(raw);
      question != nullptr && ldns_rr_list_rr_count(question) > 0) {
    const ldns_rr* q = ldns_rr_list_rr(question, 0);
    message.question_name = Text(ldns_rr_owner(q));
    message.question_type = static_cast<uint16_t>(ldns_rr_get_type(q));
  }
  if (const ldns_rr_list* answer = ldns_pkt_answer(raw); answer != nullptr) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); i++) {
      message.answer.push_back(ReadRecord(ldns_rr_list_rr(answer, i)));
    }
  }
  return message;
}

// The code is the index into the table, so the order of the names must not change. Code 11 gives
// the last name, DSOTYPENI, while 12 and negative codes give empty text.
std::string_view RcodeName(int rcode) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
      "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE", "DSOTYPENI"};
  if (rcode < 0 || static_cast<size_t>(rcode) >= kNames.size()) return {};
  return kNames[static_cast<size_t>(rcode)];
}

std::string Qualified(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

// The trailing dot counts: "a.example." and "a.example" differ, so names from mixed sources need
// Qualified on both sides first.
bool SameName(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

}  // namespace corvane::dns01
