// The JSON field tables of Extension and Facts.
#include <memory>

#include "base/json/bind.h"
#include "certificates/facts.h"

namespace corvane::certificates {
namespace {

namespace json = base::json;

// A list that is always written but, when it has no element, as null: the stored and reported
// form of a list that is absent rather than empty.
template <class R, class T>
class NullWhenEmptyOps final : public json::FieldDef<R>::Ops {
 public:
  explicit NullWhenEmptyOps(std::vector<T> R::*member) : member_(member) {}
  // Reading is that of a plain list, straight into the member; only Write treats the empty list
  // specially.
  base::Status Read(const json::Value& v, R& r, json::BindState& st) const override {
    return json::ReadInto(v, r.*member_, st);
  }
  bool Decode(json::Decoder& d, R& r, json::BindState& st) const override {
    return json::DecodeValue(d, r.*member_, st);
  }
  // An empty vector becomes null and never []; a list with elements is written as usual.
  void Write(const R& r, json::Writer& w) const override {
    if ((r.*member_).empty()) {
      w.Null();
    } else {
      json::WriteFrom(r.*member_, w);
    }
  }
  bool Empty(const R& r) const override { return (r.*member_).empty(); }

 private:
  std::vector<T> R::*member_;
};

// R and T are deduced from the member pointer, so a table entry names only the key and the member.
// The false keeps the key in the output even when the list is empty: Facts{} is written with
// "sans":null.
template <class R, class T>
json::FieldDef<R> NullWhenEmpty(std::string_view key, std::vector<T> R::*member) {
  return json::FieldDef<R>(key, false, std::make_shared<NullWhenEmptyOps<R, T>>(member));
}

}  // namespace

const json::Table<Extension>& Extension::JsonTable() {
  // A function-local static is built on the first call, once even with several threads, and the
  // returned reference stays valid afterwards.
  static const json::Table<Extension> table{
      json::Field("oid", &Extension::OID),
      json::Field("critical", &Extension::Critical),
      json::Field("value_b64", &Extension::ValueB64),
  };
  return table;
}

const json::Table<Facts>& Facts::JsonTable() {
  // The order of the entries is the order of the keys in the output, so moving one changes the
  // stored and reported text. Field writes its key even for an empty value; Optional leaves it
  // out, as with is_ca when it is false. A new member of Facts needs an entry here, or it is lost
  // when a record is written and read back.
  static const json::Table<Facts> table{
      json::Field("subject", &Facts::Subject),
      json::Optional("subject_dn", &Facts::SubjectDN),
      NullWhenEmpty("sans", &Facts::SANs),
      json::Field("issuer", &Facts::Issuer),
      json::Optional("issuer_dn", &Facts::IssuerDN),
      json::Field("thumbprint", &Facts::Thumbprint),
      json::Field("sha256", &Facts::SHA256),
      json::Optional("public_key_sha256", &Facts::PublicKeySHA256),
      json::Optional("serial_number", &Facts::SerialNumber),
      json::Optional("template_oid", &Facts::TemplateOID),
      json::Optional("template_name", &Facts::TemplateName),
      json::Optional("extensions", &Facts::Extensions),
      json::Optional("is_ca", &Facts::IsCA),
      json::Field("not_before", &Facts::NotBefore),
      json::Field("not_after", &Facts::NotAfter),
      json::Optional("certificate_b64", &Facts::CertificateB64),
      json::Field("source", &Facts::Source),
      json::Field("location", &Facts::Location),
      json::Optional("discovery_kind", &Facts::DiscoveryKind),
      json::Optional("adcs_template_name", &Facts::AdcsTemplateName),
  };
  return table;
}

}  // namespace corvane::certificates
