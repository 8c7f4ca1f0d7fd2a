// References under which the secret store keeps the secrets that configuration entries need.
// They are built from configuration ids, so a secret follows its entry by id and is never written
// into config.json. The EAB key's reference is EABSecretRef (eab.h).
//
// A reference names stored data: its spelling must never change, or secrets saved by earlier
// versions are no longer found.
#pragma once

#include <string>
#include <string_view>

namespace corvane::config {

// The key password of a storage output: "output:<deployment id>:<output id>".
std::string OutputSecretRef(std::string_view deployment_id, std::string_view output_id);

// A declared workflow secret: "workflow:<workflow id>:<secret name>".
std::string WorkflowSecretRef(std::string_view workflow_id, std::string_view name);

// The keystore password of a monitored JKS file: "file-monitor:<file monitor id>".
std::string FileMonitorSecretRef(std::string_view file_monitor_id);

}  // namespace corvane::config
