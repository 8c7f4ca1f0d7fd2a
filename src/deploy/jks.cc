#include "deploy/jks.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/build_settings.h"
#include "base/format.h"
#include "certificates/facts.h"
#include "certificates/parse.h"
#include "certificates/pem.h"
#include "config/deployment.h"
#include "config/identifiers.h"
#include "platform/access_list.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/state_directory.h"
#include "safeio/directories.h"
#include "safeio/store.h"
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

std::vector<std::string> StoreOptions(const std::string& keystore) {
  return {"-keystore", keystore,         "-storetype",
          "JKS",       "-storepass:env", std::string(kJKSPasswordVariable)};
}

std::vector<std::string> KeyOptions(const std::string& keystore) {
  std::vector<std::string> args = StoreOptions(keystore);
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

// The content of the open file `file`, at most kMaxJKSInterchange bytes: readJKSInterchange's
// checks and texts.
base::Result<base::SecretBuffer> ReadInterchange(platform::File& file) {
  auto facts = file.Stat();
  if (!facts) return base::Fail(facts.error());
  if (facts->link_count != 1) return base::Fail("linked output files are not permitted");
  auto data = file.ReadUpTo(kMaxJKSInterchange + 1);
  (void)file.Close();
  if (!data) return base::Fail(data.error());
  base::SecretBuffer bytes = base::SecretBuffer::Take(*data);
  if (static_cast<int64_t>(bytes.size()) > kMaxJKSInterchange) {
    return base::Fail("Java keytool output exceeds the size limit");
  }
  return bytes;
}

// Why an existing keystore was not used.
constexpr std::string_view kNotOwned = "it is not owned by the service account";
constexpr std::string_view kOtherWriters =
    "an account other than the service account may write it";
constexpr std::string_view kNoIntegrityCheck = "it is a PKCS#12 store without an integrity check";
constexpr std::string_view kNotAKeystore = "it is neither a JKS nor a PKCS#12 keystore";
constexpr std::string_view kNotVerified =
    "it does not open and verify with the configured keystore password";
constexpr std::string_view kSymbolicLink = "it is a symbolic link";
constexpr std::string_view kNotRegular = "it is not a regular file";
constexpr std::string_view kHardLink = "it is a hard link: the file has another name";

base::Error KeystoreRefused(const config::Output& output, std::string_view owner,
                            std::string_view reason) {
  return base::Error(fmt::format("existing Java keystore {} (owner {}) was not used and is left "
                                 "unchanged: {}",
                                 keystorePath(output), platform::AccountDisplayName(owner),
                                 reason));
}

// The output's keystore as it is found, with its owner's SID string.
struct ExistingKeystore {
  base::SecretBuffer bytes;
  std::string owner;
};

// Reads the output's keystore when it exists (nothing when it does not), taking it only when the
// service's account owns it and no other account may write it: whatever another account could
// have put there must never reach a keystore the service publishes. The owner of the entry itself
// is checked before it is opened, so a link or a pipe another account planted is refused
// unopened; the decision is then made on what was opened.
base::Result<std::optional<ExistingKeystore>> ReadExistingKeystore(
    const platform::PinnedDirectory& dir, const config::Output& output) {
  const std::string name = output.name + ".jks";
  auto entry = platform::LookupAt(dir, name);
  if (!entry) {
    if (entry.error().Is(platform::kErrNotExist)) return std::optional<ExistingKeystore>();
    return base::Fail(entry.error());
  }
  auto current = platform::currentSID();
  if (!current) return base::Fail(current.error());
  if (!platform::trustedPrincipal(entry->owner, *current)) {
    return base::Fail(KeystoreRefused(output, entry->owner, kNotOwned));
  }
  if (entry->kind != platform::FileKind::kRegular) {
    return base::Fail(
        KeystoreRefused(output, entry->owner,
                        entry->kind == platform::FileKind::kSymlink ? kSymbolicLink : kNotRegular));
  }
  auto file = platform::OpenFileAt(dir, name, {.read = true});
  if (!file) return base::Fail(file.error());
  auto facts = file->Stat();
  if (!facts) return base::Fail(facts.error());
  if (!platform::trustedPrincipal(facts->owner, *current)) {
    return base::Fail(KeystoreRefused(output, facts->owner, kNotOwned));
  }
  auto list = platform::ReadAccessList(*file);
  if (!list) return base::Fail(list.error());
  if (platform::UntrustedWriter(*list, *current)) {
    return base::Fail(KeystoreRefused(output, facts->owner, kOtherWriters));
  }
  // Another name of the same file may sit where another account can reach it.
  if (facts->link_count != 1) return base::Fail(KeystoreRefused(output, facts->owner, kHardLink));
  auto bytes = ReadInterchange(*file);
  if (!bytes) return base::Fail(bytes.error());
  return std::optional<ExistingKeystore>(
      ExistingKeystore{.bytes = std::move(*bytes), .owner = std::move(facts->owner)});
}

// How far keytool checks the integrity of a store it is told to open as "JKS": the JKS form
// (magic FEEDFEED) only loads when its keyed digest verifies under the password; any other bytes
// are read as PKCS#12, whose MAC is verified when it has one, and which loads under any password
// when it has none. So the store's form is judged here, and the password by keytool itself (it
// reads the password variable in its own way, which decides the keys it derives).
enum class StoreForm { kJKS, kPKCS12, kPKCS12WithoutMAC, kUnknown };

StoreForm FormOf(std::span<const uint8_t> bytes) {
  constexpr std::array<uint8_t, 4> kJKSMagic = {0xFE, 0xED, 0xFE, 0xED};
  if (bytes.size() >= kJKSMagic.size() &&
      std::equal(kJKSMagic.begin(), kJKSMagic.end(), bytes.begin())) {
    return StoreForm::kJKS;
  }
  if (bytes.empty() || bytes.size() > static_cast<size_t>(LONG_MAX)) return StoreForm::kUnknown;
  const unsigned char* p = bytes.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  StoreForm form = StoreForm::kUnknown;
  if (p12 != nullptr && p == bytes.data() + bytes.size()) {
    form = PKCS12_mac_present(p12) == 1 ? StoreForm::kPKCS12 : StoreForm::kPKCS12WithoutMAC;
  }
  PKCS12_free(p12);
  ERR_clear_error();
  return form;
}

// Runs keytool as `keytool` does and tells whether it exited with 0: a keytool that ran and
// refused gives false; one that could not be started, or did not end by itself, gives keytool's
// error texts.
base::Result<bool> RunKeytool(const base::Context& ctx, const config::Output& output,
                              const base::SecretBuffer& password,
                              const std::vector<std::string>& args, std::string_view folder);

// The private folder of one keystore operation, made inside the pinned output folder. keytool
// opens its files by path and runs as the service's account, so it works only in here: on a copy
// of the output's keystore and on its own temporary files. No other account can enter the folder
// or plant a name in it, so a link planted in the shared output folder is never opened by keytool;
// the keystore reaches the output folder through the output store, as every other output file
// does (Publish). The folder and its contents are removed when the object goes. Owned by one
// operation on its thread.
class KeystoreWorkspace {
 public:
  // Pins the output folder and reads an existing keystore (ReadExistingKeystore), makes the
  // folder (owner-only, checked once made) and copies the keystore into it; then keytool must
  // open the copy under `password` with its integrity verified, and only then are the
  // keystore's readers granted. A keystore refused on the way is left as it was found.
  static base::Result<std::unique_ptr<KeystoreWorkspace>> Open(const base::Context& ctx,
                                                               const config::Output& output,
                                                               const base::SecretBuffer& password) {
    auto out = safeio::PinExistingDirectory(output.directory);
    if (!out) return base::Fail(out.error());
    auto existing = ReadExistingKeystore(*out, output);
    if (!existing) return base::Fail(existing.error());
    if (*existing) {
      const StoreForm form = FormOf((*existing)->bytes.span());
      if (form == StoreForm::kPKCS12WithoutMAC) {
        return base::Fail(KeystoreRefused(output, (*existing)->owner, kNoIntegrityCheck));
      }
      if (form == StoreForm::kUnknown) {
        return base::Fail(KeystoreRefused(output, (*existing)->owner, kNotAKeystore));
      }
    }
    std::array<uint8_t, 12> random{};
    if (auto ok = platform::RandomBytes(random); !ok) return base::Fail(ok.error());
    const std::string name = ".corvane-jks-" + base::Hex(random);
    auto made = platform::privateDirectory(*out, name, {});
    if (!made) return base::Fail(made.error());
    std::unique_ptr<KeystoreWorkspace> ws(
        new KeystoreWorkspace(std::move(*out), std::move(*made), name, output.name + ".jks"));
    if (auto ok = ws->CheckPrivate(); !ok) return base::Fail(ok.error());
    if (!*existing) return ws;
    if (auto ok = ws->CopyKeystoreIn((*existing)->bytes); !ok) return base::Fail(ok.error());
    auto opened = RunKeytool(ctx, output, password, With({"-list"}, StoreOptions(ws->keystore())),
                             ws->path());
    if (!opened) return base::Fail(opened.error());
    if (!*opened) return base::Fail(KeystoreRefused(output, (*existing)->owner, kNotVerified));
    if (auto ok = safeio::PrepareSharedOutputFile(keystorePath(output), output.read_principals);
        !ok) {
      return base::Fail(ok.error());
    }
    return ws;
  }

  ~KeystoreWorkspace() {
    if (auto entries = platform::ListDirectory(dir_, kMaxEntries)) {
      for (const platform::DirEntry& e : *entries) (void)platform::RemoveAt(dir_, e.name);
    }
    (void)platform::RemoveDirectoryAt(out_, name_);
  }
  KeystoreWorkspace(const KeystoreWorkspace&) = delete;
  KeystoreWorkspace& operator=(const KeystoreWorkspace&) = delete;

  const platform::PinnedDirectory& dir() const { return dir_; }
  // The folder's path, for keytool's arguments and working directory.
  const std::string& path() const { return dir_.path(); }
  // The working copy of the keystore.
  std::string keystore() const { return dir_.FilePath(keystore_); }

  // Replaces the output's keystore with the working copy, through the output store: atomically,
  // never through a link, with the access list of a key-bearing file and the output's readers.
  base::Status Publish(const config::Output& output) const {
    auto bytes = readJKSInterchange(dir_, keystore_);
    if (!bytes) return base::Fail(bytes.error());
    auto store = safeio::OpenWithReaders(output.directory, output.read_principals);
    if (!store) return base::Fail(store.error());
    return (*store)->Write(keystore_, bytes->view());
  }

 private:
  // More than keytool leaves in the folder.
  static constexpr size_t kMaxEntries = 64;

  KeystoreWorkspace(platform::PinnedDirectory out, platform::PinnedDirectory dir, std::string name,
                    std::string keystore)
      : out_(std::move(out)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        keystore_(std::move(keystore)) {}

  // The folder as made: owned by this account, and nobody else holds any right on it.
  base::Status CheckPrivate() const {
    auto current = platform::currentSID();
    if (!current) return base::Fail(current.error());
    auto facts = dir_.Stat();
    if (!facts) return base::Fail(facts.error());
    auto list = platform::ReadAccessList(dir_);
    if (!list) return base::Fail(list.error());
    bool private_folder = facts->owner == *current;
    for (const platform::AccessEntry& e : list->entries) {
      if (e.type == platform::AceType::kAllow && e.principal != *current &&
          e.principal != platform::kSystemSID) {
        private_folder = false;
      }
    }
    if (!private_folder) return base::Fail("the private keystore folder is not private");
    return base::Ok();
  }

  base::Status CopyKeystoreIn(const base::SecretBuffer& bytes) const {
    auto file = platform::OpenFileAt(
        dir_, keystore_, {.read = false, .write = true, .create = true, .exclusive = true});
    if (!file) return base::Fail(file.error());
    if (auto ok = file->Write(bytes.view()); !ok) return ok;
    return file->Close();
  }

  platform::PinnedDirectory out_;
  platform::PinnedDirectory dir_;
  std::string name_;
  std::string keystore_;
};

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

namespace {

base::Result<bool> RunKeytool(const base::Context& ctx, const config::Output& output,
                              const base::SecretBuffer& password,
                              const std::vector<std::string>& args, std::string_view folder) {
  if (password.empty()) return base::Fail("a protected Java keystore password is required");
  auto program = safeio::TrustedProgram(output.keytool);
  if (!program) {
    if (program.error().Is(safeio::ErrUntrustedProgram)) {
      return base::Fail(program.error().Wrap(fmt::format("Java keytool at {} was not run", output.keytool)));
    }
    return base::Fail(safeio::UnavailableProgram("Java keytool", output.keytool, program.error(),
                                                 build::kKeytoolPackage));
  }
  platform::RunOptions run{.program = *program,
                           .args = args,
                           .env = platform::OwnEnvironment(),
                           .working_directory = std::string(folder),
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
  if (!result || result->killed || !result->status.exited) {
    return base::Fail(std::string(kKeytoolFailed));
  }
  return result->status.code == 0;
}

}  // namespace

base::Status keytool(const base::Context& ctx, const config::Output& output,
                     const base::SecretBuffer& password, const std::vector<std::string>& args,
                     std::string_view folder) {
  auto ran = RunKeytool(ctx, output, password, args, folder);
  if (!ran) return base::Fail(ran.error());
  if (!*ran) return base::Fail(std::string(kKeytoolFailed));
  return base::Ok();
}

base::Result<base::SecretBuffer> readJKSInterchange(const platform::PinnedDirectory& dir,
                                                    std::string_view name) {
  auto file = platform::OpenFileAt(dir, name, {.read = true});
  if (!file) return base::Fail(file.error());
  return ReadInterchange(*file);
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
  auto ws = KeystoreWorkspace::Open(ctx, output, password);
  if (!ws) return base::Fail(ws.error());
  const std::string keystore = (*ws)->keystore();
  const std::string& folder = (*ws)->path();

  if (!keytool(ctx, output, password,
               With({"-list", "-alias", output.alias}, StoreOptions(keystore)), folder)) {
    const KeyAlgorithm alg = AlgorithmFor(keyType);
    auto ok = keytool(
        ctx, output, password,
        With({"-genkeypair", "-noprompt", "-alias", output.alias, "-dname", "CN=" + domains.front(),
              "-validity", "3650", "-keyalg", std::string(alg.algorithm),
              std::string(alg.size_option), std::string(alg.size)},
             KeyOptions(keystore)),
        folder);
    if (!ok) return base::Fail(ok.error());
    if (auto published = (*ws)->Publish(output); !published) return base::Fail(published.error());
  }
  auto csr = TempFile::Create((*ws)->dir(), folder, "csr", ".pem");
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
  if (auto ok = keytool(ctx, output, password, With(request, KeyOptions(keystore)), folder); !ok) {
    return base::Fail(ok.error());
  }
  auto bytes = readJKSInterchange((*ws)->dir(), csr->name());
  if (!bytes) return base::Fail("Java keytool did not create a usable CSR");
  return parseJKSCSR(bytes->span());
}

namespace {

// jksContainsCertificate on the working copy of `ws`.
bool WorkspaceContains(const base::Context& ctx, const KeystoreWorkspace& ws,
                       const config::Output& output, const base::SecretBuffer& password,
                       std::string_view chain) {
  auto certs = certificates::Parse(chain);
  if (!certs) return false;
  auto exported = TempFile::Create(ws.dir(), ws.path(), "export", ".pem");
  if (!exported) return false;
  if (!keytool(ctx, output, password,
               With({"-exportcert", "-rfc", "-alias", output.alias, "-file", exported->path()},
                    StoreOptions(ws.keystore())),
               ws.path())) {
    return false;
  }
  auto bytes = readJKSInterchange(ws.dir(), exported->name());
  if (!bytes) return false;
  auto stored = certificates::Parse(bytes->view());
  if (!stored) return false;
  const auto a = stored->front().DER();
  const auto b = certs->front().DER();
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool jksContainsCertificate(const base::Context& ctx, const config::Output& output,
                            const base::SecretBuffer& password, std::string_view chain) {
  auto ws = KeystoreWorkspace::Open(ctx, output, password);
  return ws && WorkspaceContains(ctx, **ws, output, password, chain);
}

base::Result<std::string> ImportJKS(const base::Context& ctx, const config::Output& output,
                                    const base::SecretBuffer& password, std::string_view chain) {
  auto ws = KeystoreWorkspace::Open(ctx, output, password);
  if (!ws) return base::Fail(ws.error());
  auto reply = TempFile::Create((*ws)->dir(), (*ws)->path(), "reply", ".pem", chain);
  if (!reply) return base::Fail(reply.error());
  auto ok = keytool(ctx, output, password,
                    With({"-importcert", "-noprompt", "-trustcacerts", "-alias", output.alias,
                          "-file", reply->path()},
                         KeyOptions((*ws)->keystore())),
                    (*ws)->path());
  if (ok) {
    if (auto published = (*ws)->Publish(output); !published) return base::Fail(published.error());
  } else if (!WorkspaceContains(ctx, **ws, output, password, chain)) {
    return base::Fail(ok.error());
  }
  return keystorePath(output);
}

base::Result<std::string> ImportPFXJKS(const base::Context& ctx, const config::Output& output,
                                       const base::SecretBuffer& password,
                                       std::span<const uint8_t> pfx) {
  auto ws = KeystoreWorkspace::Open(ctx, output, password);
  if (!ws) return base::Fail(ws.error());
  auto folder = stagingDirectoryFor((*ws)->path());
  if (!folder) return base::Fail(folder.error());
  // The staging folder is pinned for as long as the PKCS#12 lies in it.
  std::optional<platform::PinnedDirectory> staging_pin;
  const platform::PinnedDirectory* staging = &(*ws)->dir();
  if (*folder != (*ws)->path()) {
    auto pin = safeio::PinExistingDirectory(*folder);
    if (!pin) return base::Fail(pin.error());
    staging_pin.emplace(std::move(*pin));
    staging = &*staging_pin;
  }
  {
    auto p12 = TempFile::Create(
        *staging, *folder, "pfx", ".p12",
        std::string_view(reinterpret_cast<const char*>(pfx.data()), pfx.size()));
    if (!p12) return base::Fail(p12.error());
    const std::string var(kJKSPasswordVariable);
    auto ok = keytool(ctx, output, password,
                      {"-importkeystore", "-noprompt", "-srckeystore", p12->path(), "-srcstoretype",
                       "PKCS12", "-srcstorepass:env", var, "-destkeystore", (*ws)->keystore(),
                       "-deststoretype", "JKS", "-deststorepass:env", var, "-destkeypass:env", var},
                      (*ws)->path());
    if (!ok) return base::Fail(ok.error());
  }
  if (auto ok = (*ws)->Publish(output); !ok) return base::Fail(ok.error());
  return keystorePath(output);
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
