#include "certificates/inventory.h"

#include "base/json/bind.h"
#include "certificates/text.h"

namespace corvane::certificates {

namespace json = base::json;

std::map<std::string, json::Value> Inventory(const Facts& f, std::string_view computer,
                                             std::string_view host, int port,
                                             std::string_view notes) {
  const bool https = f.Source == "https";
  auto text = [](std::string_view s) { return json::Value::String(std::string(s)); };
  std::map<std::string, json::Value> row;
  row["run_as"] = json::Value::Null();
  row["friendly_name"] = json::Value::Null();
  row["owner"] = json::Value::Null();
  row["source_method"] = text(f.Source);
  row["computer_name"] = text(Bound(computer, kMaxInventoryName));
  row["target_host"] = https ? text(host) : json::Value::Null();
  row["target_port"] = https ? json::Value::Int(port) : json::Value::Null();
  row["store_path"] = https ? json::Value::Null() : text(Bound(f.Location, kMaxInventoryLocation));
  row["subject_cn"] = text(Bound(f.Subject, kMaxInventoryName));
  row["issuer_cn"] = text(Bound(f.Issuer, kMaxInventoryName));
  row["thumbprint"] = text(f.Thumbprint);
  row["fingerprint_sha256"] = text(f.SHA256);
  row["public_key_sha256"] = text(f.PublicKeySHA256);
  row["serial_number"] = text(f.SerialNumber);
  // A certificate without extensions reports them as absent (null), like Facts does for names.
  row["extensions"] = f.Extensions.empty() ? json::Value::Null() : json::ToValue(f.Extensions);
  row["is_ca"] = json::Value::Bool(f.IsCA);
  row["not_before"] = text(f.NotBefore.FormatSeconds());
  row["not_after"] = text(f.NotAfter.FormatSeconds());
  row["notes"] = text(notes);
  row["certificate_b64"] = text(f.CertificateB64);
  if (!https && !f.DiscoveryKind.empty()) {
    row["discovery_kind"] = text(f.DiscoveryKind);
    if (f.DiscoveryKind == "adcs_template") row["template_name"] = text(f.AdcsTemplateName);
  }
  return row;
}

}  // namespace corvane::certificates
