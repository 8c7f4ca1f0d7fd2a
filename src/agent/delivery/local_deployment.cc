/*
 * Carries out the agent's Deployment interface by handing each call to the matching function of
 * the deploy package. Apply lends the caller's secret store to the pipeline through a small
 * adapter, and both Apply and ApplyJKS fold the package's pair of result and status into one
 * Result. The object has no fields of its own.
 */
#include "agent/delivery/local_deployment.h"

#include "deploy/jks.h"
#include "deploy/pipeline.h"
#include "deploy/worker_queries.h"
#include "secrets/store.h"

namespace corvane::agent {
namespace {

// The agent's secret store as the pipeline's reader of output passwords.
class StoreSecrets final : public deploy::SecretReader {
 public:
  // Keeps a reference, so the store must outlive the adapter.
  explicit StoreSecrets(const secrets::Reader& store) : store_(store) {}
  // The name is passed on unchanged, so the names the pipeline asks for must be the store's own
  // references.
  base::Result<base::SecretBuffer> Get(std::string_view name) override { return store_.Get(name); }

 private:
  const secrets::Reader& store_;
};

// The status is tested first: on failure only the error goes on, and whatever phase, directory or
// files the pipeline had filled in are dropped. The pair is taken by value so that its fields can
// be moved out.
base::Result<DeploymentResult> resultOf(std::pair<deploy::Result, base::Status> applied) {
  if (!applied.second) return base::Fail(applied.second.error());
  return DeploymentResult{.phase = std::move(applied.first.Phase),
                          .directory = std::move(applied.first.Directory),
                          .files = std::move(applied.first.Files)};
}

class LocalDeployment final : public Deployment {
 public:
  // Set through a free function and not kept in this object, so it is not a setting of one
  // instance.
  void SetStagingDirectory(const std::string& path) override { deploy::SetStagingDirectory(path); }

  base::Result<std::vector<uint8_t>> PrepareJKSCSR(const base::Context& ctx,
                                                   const config::Output& output,
                                                   const base::SecretBuffer& password,
                                                   const std::vector<std::string>& names,
                                                   std::string_view key_type,
                                                   std::string_view common_name) override {
    return deploy::PrepareJKSCSR(ctx, output, password, names, key_type, common_name);
  }

  base::Status CleanupWindowsStore(const base::Context& ctx, std::string_view store,
                                   std::string_view current, std::string_view previous) override {
    return deploy::CleanupWindowsStore(ctx, store, current, previous);
  }
  base::Result<serverdetect::Result> DetectServers(const base::Context& ctx) override {
    return deploy::DetectServers(ctx);
  }

  base::Result<DeploymentResult> Apply(const base::Context& ctx, const config::Deployment& target,
                                       std::string_view generation, std::string_view chain,
                                       std::string_view key,
                                       const std::vector<std::string>& domains,
                                       const secrets::Reader& store) override {
    // Lives only for the length of this call, which is enough because the result holds nothing of
    // it.
    StoreSecrets secrets(store);
    return resultOf(deploy::Apply(ctx, target, generation, chain, key, domains, secrets));
  }

  // Needs no adapter, since the caller has already read the password and passes it in.
  base::Result<DeploymentResult> ApplyJKS(const base::Context& ctx,
                                          const config::Deployment& target,
                                          std::string_view generation, std::string_view chain,
                                          const base::SecretBuffer& password) override {
    return resultOf(deploy::ApplyJKS(ctx, target, generation, chain, password));
  }
};

}  // namespace

// The class is local to this source, so callers own the object through the Deployment interface.
std::unique_ptr<Deployment> NewLocalDeployment() { return std::make_unique<LocalDeployment>(); }

}  // namespace corvane::agent
