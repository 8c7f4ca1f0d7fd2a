#include "deploy/jks.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <mutex>

#include "base/format.h"
#include "certificates/facts.h"
#include "certificates/parse.h"
#include "certificates/pem.h"
#include "config/deployment.h"
#include "config/identifiers.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/random.h"
#include "safeio/directories.h"
#include "safeio/trusted_program.h"

namespace corvane::deploy {
namespace {

constexpr std::string_view kKeytoolFailed =
    "Java keytool operation failed; verify the keytool path, alias and keystore password";
constexpr std::string_view kInvalidCSR = "Java keytool returned an invalid CSR";

std::mutex stagingMu;
std::string& Staging() {  // guarded by stagingMu
  static std::string path;
  return path;
}

std::vector<std::string> StoreOptions(const config::Output& output) {
  return {"-keystore", keystorePath(output), "-storetype", "JKS", "-storepass:env",
          std::string(kJKSPasswordVariable)};
}

std::vector<std::string> KeyOptions(const config::Output& output) {
  std::vector<std::string> args = StoreOptions(output);
  args.insert(args.end(), {"-keypass:env", std::string(kJKSPasswordVariable)});
  return args;
}

std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

bool IsPasswordEntry(std::string_view entry) {
  return entry.starts_with(kJKSPasswordVariable) && entry.size() > kJKSPasswordVariable.size() &&
         entry[kJKSPasswordVariable.size()] == '=';
}

// A temporary file ".corvane-<kind>-<random><suffix>" created empty in `dir`, removed with the
// object on every path.
class TempFile {
 public:
  static base::Result<TempFile> Create(const platform::PinnedDirectory& dir, std::string path,
                                       std::string_view kind, std::string_view suffix,
                                       std::string_view content = {}) {
    std::array<uint8_t, 12> random{};
    if (auto ok = platform::RandomBytes(random); !ok) return base::Fail(ok.error());
    std::string name = fmt::format(".corvane-{}-{}{}", kind, base::Hex(random), suffix);
    auto file = platform::OpenFileAt(dir, name,
                                     {.read = false, .write = true, .create = true, .exclusive = true});
    if (!file) return base::Fail(file.error());
    TempFile temp(dir, std::move(name), std::move(path));
    if (!content.empty()) {
      if (auto ok = file->Write(content); !ok) return base::Fail(ok.error());
    }
    if (auto ok = file->Close(); !ok) return base::Fail(ok.error());
    return temp;
  }
  TempFile(TempFile&& o) noexcept : dir_(o.dir_), name_(std::move(o.name_)), path_(std::move(o.path_)) {
    o.name_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!name_.empty()) (void)platform::RemoveAt(*dir_, name_);
  }
  const std::string& name() const { return name_; }
  // The file's full path, for keytool's arguments.
  std::string path() const { return platform::JoinPath(path_, name_); }

 private:
  TempFile(const platform::PinnedDirectory& dir, std::string name, std::string folder)
      : dir_(&dir), name_(std::move(name)), path_(std::move(folder)) {}
  const platform::PinnedDirectory* dir_;
  std::string name_;
  std::string path_;
};

// Grants the output's readers access to the keystore file when it exists; a missing file passes.
base::Status PrepareKeystoreIfPresent(const platform::PinnedDirectory& dir,
                                      const config::Output& output) {
  auto facts = platform::LookupAt(dir, output.name + ".jks");
  if (!facts) {
    if (facts.error().Is(platform::kErrNotExist)) return base::Ok();
    return base::Fail(facts.error());
  }
  return safeio::PrepareSharedOutputFile(keystorePath(output), output.read_principals);
}

struct KeyAlgorithm {
  std::string_view algorithm, size_option, size;
};

KeyAlgorithm AlgorithmFor(std::string_view key_type) {
  if (key_type == "ec384") return {"EC", "-groupname", "secp384r1"};
  if (key_type == "rsa2048") return {"RSA", "-keysize", "2048"};
  if (key_type == "rsa3072") return {"RSA", "-keysize", "3072"};
  if (key_type == "rsa4096") return {"RSA", "-keysize", "4096"};
  return {"EC", "-groupname", "secp256r1"};
}

}  // namespace

void SetStagingDirectory(std::string_view path) {
  std::lock_guard lock(stagingMu);
  Staging() = std::string(path);
}

std::string StagingDirectory() {
  std::lock_guard lock(stagingMu);
  return Staging();
}

base::Result<std::string> stagingDirectoryFor(std::string_view fallback) {
  const std::string staging = StagingDirectory();
  if (staging.empty()) return std::string(fallback);
  if (!safeio::EnsurePrivateDirectory(staging)) {
    return base::Fail("the private staging directory is unavailable");
  }
  return staging;
}

std::string keystorePath(const config::Output& output) {
  return platform::JoinPath(output.directory, output.name + ".jks");
}

base::Status keytool(const base::Context& ctx, const config::Output& output,
                     const base::SecretBuffer& password, const std::vector<std::string>& args) {
  if (password.empty()) return base::Fail("a protected Java keystore password is required");
  auto program = safeio::TrustedProgram(output.keytool);
  if (!program) {
    if (program.error().Is(safeio::ErrUntrustedProgram)) {
      return base::Fail(program.error().Wrap(fmt::format("Java keytool at {} was not run", output.keytool)));
    }
    return base::Fail("Java keytool is unavailable");
  }
  platform::RunOptions run{.program = *program,
                           .args = args,
                           .env = platform::OwnEnvironment(),
                           .working_directory = output.directory,
                           .grace = base::kSecond * 2};
  std::erase_if(run.env, [](std::string& e) {
    if (!IsPasswordEntry(e)) return false;
    base::CleanseString(e);
    return true;
  });
  std::string& secret = run.env.emplace_back();
  secret.reserve(kJKSPasswordVariable.size() + 1 + password.size());
  secret.append(kJKSPasswordVariable).append("=").append(password.view());
  auto result = platform::RunProgram(ctx, run);
  for (std::string& e : run.env) {
    if (IsPasswordEntry(e)) base::CleanseString(e);
  }
  if (!result || result->killed || !result->status.exited || result->status.code != 0) {
    return base::Fail(std::string(kKeytoolFailed));
  }
  return base::Ok();
}

base::Result<base::SecretBuffer> readJKSInterchange(const platform::PinnedDirectory& dir,
                                                    std::string_view name) {
  auto file = platform::OpenFileAt(dir, name, {.read = true});
  if (!file) return base::Fail(file.error());
  auto data = file->ReadUpTo(kMaxJKSInterchange + 1);
  (void)file->Close();
  if (!data) return base::Fail(data.error());
  base::SecretBuffer bytes = base::SecretBuffer::Take(*data);
  if (static_cast<int64_t>(bytes.size()) > kMaxJKSInterchange) {
    return base::Fail("Java keytool output exceeds the size limit");
  }
  return bytes;
}

base::Result<std::vector<uint8_t>> parseJKSCSR(std::span<const uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::vector<uint8_t> der;
  if (auto block = certificates::ReadPEMBlock(text)) {
    if (block->type != "CERTIFICATE REQUEST" && block->type != "NEW CERTIFICATE REQUEST") {
      return base::Fail(std::string(kInvalidCSR));
    }
    der.assign(block->data.data(), block->data.data() + block->data.size());
  } else {
    der.assign(data.begin(), data.end());
  }
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) {
    return base::Fail(std::string(kInvalidCSR));
  }
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  bool ok = req != nullptr && p == der.data() + der.size();
  if (ok) {
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    ok = key != nullptr && X509_REQ_verify(req, key) == 1;
  }
  X509_REQ_free(req);
  ERR_clear_error();
  if (!ok) return base::Fail(std::string(kInvalidCSR));
  return der;
}

base::Result<std::vector<uint8_t>> PrepareJKSCSR(const base::Context& ctx,
                                                 const config::Output& output,
                                                 const base::SecretBuffer& password,
                                                 const std::vector<std::string>& domains,
                                                 std::string_view keyType,
                                                 std::string_view commonName) {
  if (output.kind != "jks") return base::Fail("JKS output required");
  if (domains.empty()) return base::Fail("JKS output required");
  auto dir = safeio::PinExistingDirectory(output.directory);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = PrepareKeystoreIfPresent(*dir, output); !ok) return base::Fail(ok.error());

  if (!keytool(ctx, output, password, With({"-list", "-alias", output.alias}, StoreOptions(output)))) {
    const KeyAlgorithm alg = AlgorithmFor(keyType);
    auto ok = keytool(ctx, output, password,
                      With({"-genkeypair", "-noprompt", "-alias", output.alias, "-dname",
                            "CN=" + domains.front(), "-validity", "3650", "-keyalg",
                            std::string(alg.algorithm), std::string(alg.size_option),
                            std::string(alg.size)},
                           KeyOptions(output)));
    if (!ok) return base::Fail(ok.error());
  }
  if (auto ok = safeio::PrepareSharedOutputFile(keystorePath(output), output.read_principals); !ok) {
    return base::Fail(ok.error());
  }
  auto csr = TempFile::Create(*dir, output.directory, "csr", ".pem");
  if (!csr) return base::Fail(csr.error());
  std::string san = "SAN=";
  for (size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) san += ",";
    san += "dns:" + domains[i];
  }
  std::vector<std::string> request = {"-certreq", "-rfc", "-alias", output.alias,
                                      "-file", csr->path(), "-ext", san};
  if (commonName != domains.front()) {
    request.push_back("-dname");
    request.push_back(commonName.empty() ? std::string() : "CN=" + std::string(commonName));
  }
  if (auto ok = keytool(ctx, output, password, With(request, KeyOptions(output))); !ok) {
    return base::Fail(ok.error());
  }
  auto bytes = readJKSInterchange(*dir, csr->name());
  if (!bytes) return base::Fail("Java keytool did not create a usable CSR");
  return parseJKSCSR(bytes->span());
}

bool jksContainsCertificate(const base::Context& ctx, const config::Output& output,
                            const base::SecretBuffer& password, std::string_view chain) {
  auto certs = certificates::Parse(chain);
  if (!certs) return false;
  auto dir = safeio::PinExistingDirectory(output.directory);
  if (!dir) return false;
  auto exported = TempFile::Create(*dir, output.directory, "export", ".pem");
  if (!exported) return false;
  if (!keytool(ctx, output, password,
               With({"-exportcert", "-rfc", "-alias", output.alias, "-file", exported->path()},
                    StoreOptions(output)))) {
    return false;
  }
  auto bytes = readJKSInterchange(*dir, exported->name());
  if (!bytes) return false;
  auto stored = certificates::Parse(bytes->view());
  if (!stored) return false;
  const auto a = stored->front().DER();
  const auto b = certs->front().DER();
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

base::Result<std::string> ImportJKS(const base::Context& ctx, const config::Output& output,
                                    const base::SecretBuffer& password, std::string_view chain) {
  auto dir = safeio::PinExistingDirectory(output.directory);
  if (!dir) return base::Fail(dir.error());
  const std::string path = keystorePath(output);
  if (auto ok = safeio::PrepareSharedOutputFile(path, output.read_principals); !ok) {
    return base::Fail(ok.error());
  }
  {
    auto reply = TempFile::Create(*dir, output.directory, "reply", ".pem", chain);
    if (!reply) return base::Fail(reply.error());
    auto ok = keytool(ctx, output, password,
                      With({"-importcert", "-noprompt", "-trustcacerts", "-alias", output.alias,
                            "-file", reply->path()},
                           KeyOptions(output)));
    if (!ok && !jksContainsCertificate(ctx, output, password, chain)) return base::Fail(ok.error());
  }
  if (auto ok = safeio::PrepareSharedOutputFile(path, output.read_principals); !ok) {
    return base::Fail(ok.error());
  }
  return path;
}

base::Result<std::string> ImportPFXJKS(const base::Context& ctx, const config::Output& output,
                                       const base::SecretBuffer& password,
                                       std::span<const uint8_t> pfx) {
  auto dir = safeio::PinExistingDirectory(output.directory);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = PrepareKeystoreIfPresent(*dir, output); !ok) return base::Fail(ok.error());
  auto folder = stagingDirectoryFor(output.directory);
  if (!folder) return base::Fail(folder.error());
  // The staging folder is pinned for as long as the PKCS#12 lies in it.
  std::optional<platform::PinnedDirectory> staging_pin;
  const platform::PinnedDirectory* staging = &*dir;
  if (*folder != output.directory) {
    auto pin = safeio::PinExistingDirectory(*folder);
    if (!pin) return base::Fail(pin.error());
    staging_pin.emplace(std::move(*pin));
    staging = &*staging_pin;
  }
  const std::string path = keystorePath(output);
  {
    auto p12 = TempFile::Create(
        *staging, *folder, "pfx", ".p12",
        std::string_view(reinterpret_cast<const char*>(pfx.data()), pfx.size()));
    if (!p12) return base::Fail(p12.error());
    const std::string var(kJKSPasswordVariable);
    auto ok = keytool(ctx, output, password,
                      {"-importkeystore", "-noprompt", "-srckeystore", p12->path(),
                       "-srcstoretype", "PKCS12", "-srcstorepass:env", var, "-destkeystore", path,
                       "-deststoretype", "JKS", "-deststorepass:env", var, "-destkeypass:env",
                       var});
    if (!ok) return base::Fail(ok.error());
  }
  if (auto ok = safeio::PrepareSharedOutputFile(path, output.read_principals); !ok) {
    return base::Fail(ok.error());
  }
  return path;
}

std::pair<Result, base::Status> applyJKS(const base::Context& ctx, config::Deployment plan,
                                         std::string_view generation, std::string_view chain,
                                         const base::SecretBuffer& password,
                                         const ReplyImporter& importer,
                                         const ServiceRestarter& restarter,
                                         const HookRunner& runner, base::Clock& clock) {
  Result result;
  result.TargetID = plan.id;
  result.Generation = std::string(generation);
  result.Phase = std::string(kPhaseStoring);
  result.UpdatedAt = clock.Now();
  auto fail = [&result](base::Error e) {
    return std::pair<Result, base::Status>{result, base::Fail(std::move(e))};
  };
  if (auto ok = config::Validate(plan); !ok) return fail(ok.error());
  if (!config::ValidID(generation) || plan.outputs.size() != 1 || plan.outputs[0].kind != "jks") {
    return fail(base::Error("a dedicated JKS deployment and valid generation are required"));
  }
  auto certs = certificates::Parse(chain);
  if (!certs) return fail(certs.error());
  auto path = importer(ctx, plan.outputs[0], password, chain);
  if (!path) return fail(path.error());
  result.Directory = *path;
  result.Phase = std::string(kPhaseStored);

  const certificates::Facts facts = certificates::From(certs->front());
  const Placeholders values = {{"{CertThumbprint}", facts.Thumbprint},
                               {"{CertCommonName}", facts.Subject},
                               {"{RenewalId}", plan.id},
                               {"{StorePath}", *path},
                               {"{Generation}", std::string(generation)}};
  for (const config::Installation& step : plan.installations) {
    base::Status ok = base::Ok();
    if (step.kind == "script") {
      ok = runner(ctx, step, values);
    } else if (step.kind == "windows-service") {
      ok = restarter(ctx, step);
    } else {
      ok = base::Fail("JKS deployments support Windows service restart or script installation steps");
    }
    if (!ok) return fail(ok.error());
  }
  if (!plan.installations.empty()) result.Phase = std::string(kPhaseInstalled);
  result.UpdatedAt = clock.Now();
  return {result, base::Ok()};
}

std::pair<Result, base::Status> ApplyJKS(const base::Context& ctx, config::Deployment plan,
                                         std::string_view generation, std::string_view chain,
                                         const base::SecretBuffer& password) {
  const ServiceRestarter restarter = [](const base::Context& c, const config::Installation& i) {
    return restartService(c, i);
  };
  return applyJKS(ctx, std::move(plan), generation, chain, password, ImportJKS, restarter,
                  runHook);
}

}  // namespace corvane::deploy
