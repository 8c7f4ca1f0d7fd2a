// The Windows-only kinds that close the loop after a machine-store installation:
// "windows_cert_store.verify" confirms the issued certificate is in the store, valid and with its
// key; "windows_cert_store.cleanup" removes the certificate this renewal replaced, only once the
// replacement is confirmed and either activation evidence or the operator's acknowledgement says
// nothing else needs it. A certificate still in use is kept, and that is a successful step.
// Stateless: one kind serves every run.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "workflow/action.h"

namespace corvane::workflow {

// Removes `previous` from the store while `thumbprint` stays (deploy::CleanupWindowsStore).
using StoreCleanupFunc = std::function<base::Status(const base::Context&, std::string_view store,
                                                    std::string_view thumbprint,
                                                    std::string_view previous)>;

std::shared_ptr<const Action> windowsStoreVerifyAction();
std::shared_ptr<const Action> windowsStoreCleanupAction(StoreCleanupFunc cleanup);

}  // namespace corvane::workflow
