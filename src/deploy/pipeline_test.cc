// The pipeline's plan handling with a recording worker call and recording installation runners:
// legacy plans, passwords read before anything is written, the reported directory and files, the
// IIS pre-checks, the phases, and a failing installation program.
#include "deploy/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/clock.h"
#include "config/secret_refs.h"
#include "deploy/test_util.h"
#include "platform/test_support.h"
#include "testing/pki.h"
#include "testing/built_program.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;

// Secrets by reference; records every read.
class MapSecrets final : public SecretReader {
 public:
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> reads;
  base::Result<base::SecretBuffer> Get(std::string_view name) override {
    // Recorded before the lookup, so a read that fails is listed as well.
    reads.emplace_back(name);
    auto it = values.find(name);
    if (it == values.end()) return base::Fail("not set");
    return base::SecretBuffer(std::string_view(it->second));
  }
};

class PipelineTest : public ::testing::Test {
 public:
  PipelineTest() {
    runners_.hook = [this](const base::Context&, const config::Installation& i,
                           const Placeholders& values) -> base::Status {
      // An empty map has no {StorePath} and at would throw, hence the test for it. With
      // machine-store outputs alone the value is empty and the entry ends in a space.
      calls_.push_back("hook " + i.kind + " " + (values.empty() ? "" : values.at("{StorePath}")));
      if (i.arguments == std::vector<std::string>{"fail"}) {
        // Plan and Kind are left unset, so a test that reads them sees what apply filled in.
        HookError e;
        e.Message = "local installation program failed or timed out; certificate retained";
        e.ExitCode = 3;
        return base::Fail(hookError(e));
      }
      return base::Ok();
    };
    runners_.restart = [this](const base::Context&, const config::Installation& i) {
      calls_.push_back("restart " + i.service);
      return base::Status();
    };
    worker_ = [this](const base::Context&, const NativeRequest& r) -> base::Status {
      // Gives "store win" for an output, and "iis-check win Shop" once the request carries an
      // installation.
      std::string call = r.Action + " " + r.Output.id;
      if (!r.Installations.empty()) call += " " + r.Installations.front().site;
      calls_.push_back(call);
      if (r.Action == "store") {
        EXPECT_EQ(r.Password.size(), 64u);
      }
      // Only the check refuses this site; an iis request for it would succeed and show up in
      // calls_.
      if (r.Action == "iis-check" && r.Installations.front().site == "Broken") {
        return base::Fail("IIS site or binding is missing or conflicts with another site");
      }
      return base::Ok();
    };
  }

  // The id names the directory too, so two outputs with one id share it within a test. A file
  // output's directory is made in advance; a windows output has a store name and no directory.
  config::Output Out(std::string id, std::string kind) {
    config::Output o;
    o.id = id;
    o.kind = kind;
    if (kind == "windows") {
      o.store_name = "My";
    } else {
      o.directory = tmp_.Join(id);
      o.name = "site";
      std::filesystem::create_directories(o.directory);
    }
    return o;
  }
  config::Installation Script(std::vector<std::string> args = {}) {
    config::Installation i;
    i.kind = "script";
    i.program = corvane::testing::BuiltProgram(CORVANE_TEST_PROGRAM);
    i.timeout_seconds = 30;
    i.arguments = std::move(args);
    return i;
  }
  // Refers to the output win, so plans that use it need an output of that id. The host is the name
  // the fixture's certificate carries, which lets it through the hostname check.
  static config::Installation IIS(std::string site) {
    config::Installation i;
    i.kind = "iis";
    i.output_id = "win";
    i.site = std::move(site);
    i.host = "www.example.test";
    i.port = 443;
    i.ip = "*";
    return i;
  }
  config::Deployment Plan(std::vector<config::Output> outputs,
                          std::vector<config::Installation> installations = {}) {
    config::Deployment d;
    d.id = "plan";
    d.outputs = std::move(outputs);
    d.installations = std::move(installations);
    // Every output gets a password, whether it needs one or not; a test that wants one missing
    // erases it after this call.
    for (const auto& o : d.outputs) secrets_.values[config::OutputSecretRef("plan", o.id)] = "pw";
    return d;
  }
  // Fixes the generation, chain, key and names, and leaves the plan and context to vary. The clock
  // stays at its default, the system clock.
  std::pair<Result, base::Status> Run(const config::Deployment& plan,
                                      const base::Context& ctx = base::Context::Background()) {
    return apply(ctx, plan, "g1", pki::ChainPEM({ca_.leaf, ca_.intermediate}),
                 ca_.leaf.key().PKCS8PEM(), {"www.example.test"}, secrets_, worker_, runners_);
  }
  bool Empty(const std::string& dir) {
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
  }

  TempDir tmp_;
  pki::Chain ca_ = pki::MakeChain(
      {.subject = {{"CN", "www.example.test"}}, .dns_names = {"www.example.test"}});
  MapSecrets secrets_;
  InstallationRunners runners_;
  NativeCall worker_;
  std::vector<std::string> calls_;
};

TEST_F(PipelineTest, LegacyPlans) {
  config::Deployment legacy;
  legacy.id = "plan";
  legacy.directory = tmp_.Join("legacy");
  // Not run and not validated: a legacy plan's installations are ignored.
  legacy.installations = {Script(), IIS("")};
  // No legacy secret is stored yet, so apply stops before Filesystem and the directory is not
  // made.
  auto [missing, err] = Run(legacy);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "legacy filesystem output requires a protected private-key password");
  EXPECT_FALSE(std::filesystem::exists(legacy.directory));

  secrets_.values[config::OutputSecretRef("plan", "legacy")] = "pw";
  std::filesystem::create_directories(legacy.directory);
  auto [result, ok] = Run(legacy);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(result.Directory, legacy.directory + "/generation-g1");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PipelineTest, PasswordsAreReadBeforeAnythingIsWritten) {
  // Each case pairs a PEM output that has its password with a second output under test, so a
  // refusal must also leave the first unwritten.
  struct Case {
    std::string name;
    std::function<config::Output(PipelineTest&)> second;
    bool drop_secret;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"pfx without its password", [](PipelineTest& t) { return t.Out("pfx", "pfx"); }, true,
       "output pfx: configure its protected private-key password before issuance"},
      // The plan check refuses it before any password is looked at.
      {"pfx with unencrypted_key",
       [](PipelineTest& t) {
         auto o = t.Out("pfx", "pfx");
         o.unencrypted_key = true;
         return o;
       },
       true, "an unencrypted private key is available only for PEM and CRT/KEY outputs"},
      {"pem with unencrypted_key needs none",
       [](PipelineTest& t) {
         auto o = t.Out("plain", "pem");
         o.unencrypted_key = true;
         return o;
       },
       true, ""},
      {"der needs none", [](PipelineTest& t) { return t.Out("der", "der"); }, true, ""},
      {"p7b needs none", [](PipelineTest& t) { return t.Out("p7b", "p7b"); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the case's index, giving pem-0, pem-1 and so on. With a directory
    // for each case, files left by a successful one cannot upset the Empty check of another.
    const config::Output first = Out("pem-" + std::to_string(&c - cases.data()), "pem");
    const config::Output second = c.second(*this);
    auto plan = Plan({first, second});
    if (c.drop_secret) secrets_.values.erase(config::OutputSecretRef("plan", second.id));
    secrets_.reads.clear();
    auto [result, ok] = Run(plan);
    if (!c.want.empty()) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), c.want);
      EXPECT_TRUE(Empty(first.directory)) << "the first output was written";
      EXPECT_EQ(result.Phase, "storing");
    } else {
      ASSERT_TRUE(ok) << ok.error().message();
      // One read in all: the second output's reference is not even asked for.
      EXPECT_EQ(secrets_.reads, std::vector<std::string>{config::OutputSecretRef("plan", first.id)});
    }
  }
}

TEST_F(PipelineTest, DirectoryFilesAndPhases) {
  {
    // The machine-store output comes first but reports no directory or files, so the PEM output
    // supplies both.
    auto [result, ok] = Run(Plan({Out("win", "windows"), Out("web", "pem")}));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(result.Directory, tmp_.Join("web"));
    EXPECT_EQ(result.Files, (std::vector<std::string>{"site-chain-only.pem", "site-chain.pem",
                                                      "site-crt.pem", "site-key.pem"}));
    EXPECT_EQ(result.Phase, "stored");
    EXPECT_EQ(result.TargetID, "plan");
    EXPECT_EQ(result.Generation, "g1");
  }
  calls_.clear();
  {
    auto [result, ok] = Run(Plan({Out("win", "windows")}, {Script()}));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(result.Directory, "");
    EXPECT_TRUE(result.Files.empty());
    EXPECT_EQ(result.Phase, "installed");
    EXPECT_EQ(calls_, (std::vector<std::string>{"store win", "hook script "}));
  }
  calls_.clear();
  {
    // The output is already stored when the hook fails, so the phase stays at stored and does not
    // reach installed.
    auto [result, ok] = Run(Plan({Out("win", "windows")}, {Script({"fail"})}));
    ASSERT_FALSE(ok);
    EXPECT_EQ(result.Phase, "stored");
    const HookError* hook = ok.error().As<HookError>();
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->Plan, "plan");
    EXPECT_EQ(hook->Kind, "script");
    EXPECT_EQ(hook->ExitCode, 3);
    EXPECT_EQ(ok.error().message(),
              "local installation program failed or timed out; certificate retained");
  }
}

TEST_F(PipelineTest, EveryIISBindingIsCheckedBeforeTheFirstIsBound) {
  auto [result, ok] =
      Run(Plan({Out("win", "windows")}, {IIS("Shop"), Script(), IIS("Blog")}));
  ASSERT_TRUE(ok) << ok.error().message();
  // Both checks come before the first iis call; the script, which has no check, then runs between
  // the two bindings as the plan lists them.
  EXPECT_EQ(calls_, (std::vector<std::string>{"store win", "iis-check win Shop",
                                              "iis-check win Blog", "iis win Shop",
                                              "hook script ", "iis win Blog"}));
  calls_.clear();
  auto [failed, err] = Run(Plan({Out("win", "windows")}, {IIS("Shop"), IIS("Broken")}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "IIS site or binding is missing or conflicts with another site");
  EXPECT_EQ(failed.Phase, "stored");
  // There is no "iis win Shop": Shop passed its check, but the refusal of Broken came before any
  // binding.
  EXPECT_EQ(calls_, (std::vector<std::string>{"store win", "iis-check win Shop",
                                              "iis-check win Broken"}));

  // The host differs from the certificate's name, so apply itself refuses it without asking the
  // worker.
  config::Installation outside = IIS("Shop");
  outside.host = "other.example.test";
  auto [r, refused] = Run(Plan({Out("win", "windows")}, {outside}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "IIS hostname is outside certificate names");
}

TEST_F(PipelineTest, CancellationBeforeTheSecondOutput) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const config::Output second = Out("late", "pem");
  // Replaces the fixture's worker and cancels while the first output is being stored. The call
  // still succeeds, so it is the context check at the start of the next output that stops the
  // plan.
  worker_ = [&, cancel = cancel](const base::Context&, const NativeRequest&) {
    cancel();
    return base::Status();
  };
  auto [result, ok] = Run(Plan({Out("win", "windows"), second}), ctx);
  ASSERT_FALSE(ok);
  EXPECT_EQ(result.Phase, "storing");
  EXPECT_TRUE(Empty(second.directory));
}

TEST_F(PipelineTest, ChecksBeforeAnyOutput) {
  // The first case fails on the generation, before the chain is parsed. The second has a valid
  // generation and fails when the certificate's names are compared with the requested ones.
  const struct {
    std::string name;
    std::string generation;
    std::vector<std::string> domains;
    std::string want;
  } cases[] = {
      {"bad generation", "../g", {"www.example.test"}, "invalid artifact generation"},
      {"names differ", "g1", {"other.example.test"}, "issued SAN set differs from policy"},
  };
  for (const auto& c : cases) {
    const config::Output web = Out("web", "pem");
    // Called directly because Run fixes the generation and the names.
    auto [result, ok] = apply(base::Context::Background(), Plan({web}), c.generation,
                              pki::ChainPEM({ca_.leaf, ca_.intermediate}),
                              ca_.leaf.key().PKCS8PEM(), c.domains, secrets_, worker_, runners_);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().message(), c.want) << c.name;
    EXPECT_TRUE(Empty(web.directory)) << c.name;
  }
}

}  // namespace
}  // namespace corvane::deploy
