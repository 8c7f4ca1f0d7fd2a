#include "workflow/process_action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/directory.h"
#include "platform/guarded_path.h"
#include "platform/host_path.h"
#include "platform/local_files.h"
#include "platform/process_query.h"
#include "platform/test_support.h"
#include "safeio/trusted_program.h"
#include "testing/program_places.h"
#include "workflow/diagnostics.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace pt = platform::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kProgram = CORVANE_TEST_PROGRAM;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return platform::LookupPath(path).has_value(); }

Value Args(std::vector<std::string> args) {
  std::vector<Value> items;
  for (auto& a : args) items.push_back(Value::Text(std::move(a)));
  return Value::List(std::move(items));
}

Value Codes(std::vector<double> codes) {
  std::vector<Value> items;
  for (double c : codes) items.push_back(Value::Number(c));
  return Value::List(std::move(items));
}

// Children of this process left as zombies, from the process table.
std::vector<std::string> ZombieChildren() {
  std::string self;
  {
    std::ifstream stat("/proc/self/stat");
    stat >> self;
  }
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self && state == "Z") out.push_back(entry.path().filename().string());
  }
  return out;
}

class ProcessActionTest : public ::testing::Test {
 protected:
  base::Result<Map> Run(Map inputs, const base::Context& ctx = base::Context::Background()) {
    inputs.emplace("executable", Value::Text(kProgram));
    return action->Execute(ctx, ActionContext{}, inputs);
  }
  base::Result<Map> DryRun(Map inputs) {
    inputs.emplace("executable", Value::Text(kProgram));
    return action->Preflight(base::Context::Background(), ActionContext{}, inputs);
  }
  static const OutputError* Output(const base::Result<Map>& r) {
    return r ? nullptr : r.error().As<OutputError>();
  }

  std::shared_ptr<const Action> action = processAction();
  pt::TempDir dir;
  std::string marker = dir.Join("marker");
};

TEST_F(ProcessActionTest, ExitCodesAndOutputs) {
  auto accepted = Run({{"arguments", Args({"--out", "5", "--exit", "210"})},
                       {"success_exit_codes", Codes({0, 210})}});
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->at("exitCode"), Value::Integer(210));
  EXPECT_EQ(accepted->at("stdout"), Value::Text("abcde"));
  EXPECT_EQ(accepted->at("stderr"), Value::Text(""));

  // This host keeps 8 bits of an exit code: 3010 arrives as 194, which [0, 3010] does not accept.
  auto wide =
      Run({{"arguments", Args({"--exit", "3010"})}, {"success_exit_codes", Codes({0, 3010})}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "process exited with code 194");

  // A death by a signal nobody here sent reads as 128 + the signal (the abort signal, 6).
  auto aborted = Run({{"arguments", Args({"--abort"})}, {"success_exit_codes", Codes({134})}});
  ASSERT_TRUE(aborted) << aborted.error().message();
  EXPECT_EQ(aborted->at("exitCode"), Value::Integer(134));

  // 1 MiB of output and an exit code nobody accepted: the last 16,384 bytes, truncated.
  auto failed = Run({{"arguments", Args({"--out", "1048576", "--err", "3", "--exit", "2"})}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "process exited with code 2");
  const OutputError* out = Output(failed);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->exit_code, 2);
  EXPECT_EQ(out->stdout_tail.size(), 16384u);
  // 'a' + i % 26 for the last byte i = 1048575.
  EXPECT_EQ(out->stdout_tail.back(), static_cast<char>('a' + 1048575 % 26));
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_tail, "abc");
  EXPECT_FALSE(out->stderr_truncated);
  EXPECT_FALSE(out->redacted);
  // The failed step still answers its outputs.
  const Map* outputs = failedOutputs(failed.error());
  ASSERT_NE(outputs, nullptr);
  EXPECT_EQ(outputs->at("exitCode"), Value::Integer(2));
  EXPECT_EQ(outputs->at("stdout"), Value::Text(out->stdout_tail));
}

// A list that cannot be read fails before anything starts: the program's marker is never written.
// The dry run refuses it in the same words.
TEST_F(ProcessActionTest, BadAcceptedCodesFailBeforeStart) {
  for (const Value& codes : {Codes({}), Value::Text("0"), Args({"zero"}), Codes({1.5})}) {
    const Map inputs{{"arguments", Args({"--record", marker})}, {"success_exit_codes", codes}};
    auto r = Run(inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "success_exit_codes must be a non-empty list of integers");
    EXPECT_EQ(Output(r), nullptr);
    auto dry = DryRun(inputs);
    ASSERT_FALSE(dry) << TextForm(codes) << ": the dry run found the step ready";
    EXPECT_EQ(dry.error().message(), "success_exit_codes must be a non-empty list of integers");
    EXPECT_FALSE(Exists(marker)) << TextForm(codes);
  }
}

TEST_F(ProcessActionTest, ArgumentsDirectoryAndEnvironmentArriveUnchanged) {
  const std::string odd = R"(two words "quoted" 'single' $HOME;*)";
  auto r = Run({{"arguments", Args({"--record", marker, odd, "--env", "MODE", "--env", "my-var",
                                    "--env", "PORT", "--env", "FLAG", "--env", "HOME"})},
                {"working_directory", Value::Text(dir.path())},
                {"environment", Value::Object({{"MODE", Value::Text("production")},
                                               {"my-var", Value::Text("x=y")},
                                               {"PORT", Value::Number(8443)},
                                               {"FLAG", Value::Bool(true)},
                                               {"HOME", Value::Text("/replaced")}})}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Read(marker), dir.path() + "\n--record\n" + marker + "\n" + odd +
                              "\n--env\nMODE\n--env\nmy-var\n--env\nPORT\n--env\nFLAG\n--env\n"
                              "HOME\n--\n");
  EXPECT_EQ(r->at("stdout"),
            Value::Text("MODE=production\nmy-var=x=y\nPORT=8443\nFLAG=true\nHOME=/replaced\n"));

  // Without a working directory the program runs in its own folder.
  auto own = Run({{"arguments", Args({"--record", marker})}});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(Read(marker).ends_with(std::filesystem::path(kProgram).parent_path().string() +
                                     "\n--record\n" + marker + "\n--\n"));
}

// The dry run refuses each of these in the run's words too, but for what only the start itself
// refuses: the dry run starts nothing.
TEST_F(ProcessActionTest, RefusedBeforeStart) {
  const struct {
    const char* name;
    Map inputs;
    const char* error;
    bool refused_at_start = false;
  } cases[] = {
      {"underscore first",
       {{"environment", Value::Object({{"_x", Value::Text("1")}})}},
       "invalid process environment"},
      {"65 characters",
       {{"environment", Value::Object({{std::string(65, 'a'), Value::Text("1")}})}},
       "invalid process environment"},
      {"line break",
       {{"environment", Value::Object({{"MODE", Value::Text("a\nb")}})}},
       "invalid process environment"},
      {"carriage return",
       {{"environment", Value::Object({{"MODE", Value::Text("a\rb")}})}},
       "invalid process environment"},
      {"relative directory",
       {{"working_directory", Value::Text("relative/dir")}},
       "working directory must be absolute"},
      {"arguments not a list",
       {{"arguments", Value::Text("--record")}},
       "arguments must be a list"},
      // The system would read each of these only up to the NUL: the program would get "abc", or
      // an environment entry cut short.
      {"NUL in an argument",
       {{"arguments", Args({"--record", marker, "abc\0--evil"s})}},
       "process failed to start or timed out",
       true},
      {"NUL in an environment value",
       {{"environment", Value::Object({{"MODE", Value::Text("a\0b"s)}})}},
       "invalid process environment"},
      {"NUL in an environment name",
       {{"environment", Value::Object({{"MO\0DE"s, Value::Text("1")}})}},
       "invalid process environment"},
  };
  for (const auto& c : cases) {
    Map inputs = c.inputs;
    inputs.emplace("arguments", Args({"--record", marker}));
    auto r = Run(inputs);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    if (!c.refused_at_start) {
      auto dry = DryRun(inputs);
      ASSERT_FALSE(dry) << c.name << ": the dry run found the step ready";
      EXPECT_EQ(dry.error().message(), c.error) << c.name;
    }
    EXPECT_FALSE(Exists(marker)) << c.name;
  }
  // 64 characters is the longest name.
  const Map longest_name{
      {"environment", Value::Object({{std::string(64, 'a'), Value::Text("1")}})}};
  auto longest = Run(longest_name);
  EXPECT_TRUE(longest) << longest.error().message();
  auto longest_dry = DryRun(longest_name);
  EXPECT_TRUE(longest_dry) << longest_dry.error().message();

  ASSERT_TRUE(pt::MakeSymlink(kProgram, dir.Join("link")));
  // The last would otherwise run the program itself, the text after the NUL unseen.
  for (const std::string& exe : {dir.Join("link"), dir.Join("missing"), kProgram + "\0.txt"s}) {
    auto r = action->Execute(
        base::Context::Background(), ActionContext{},
        {{"executable", Value::Text(exe)}, {"arguments", Args({"--record", marker})}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "executable is unavailable or not a regular file");
    EXPECT_FALSE(Exists(marker));
  }
}

// A program another account could replace or lead elsewhere is never run, nor is one started in
// a folder another account can move; the dry run refuses such a program and such a folder too, in
// the run's words. Nothing runs: the marker stays unwritten and the root-only folder untouched.
TEST(ProcessActionPlacesTest, OnlyProgramsAndFoldersNoOtherAccountControlsAreUsed) {
  corvane::testing::ProgramPlaces places;
  const std::string untrusted = "was not run: " + safeio::ErrUntrustedProgram.message();
  const struct {
    const char* name;
    std::string executable;
    std::string working_directory;  // empty: the program's own folder
    std::string error;              // empty: the program runs
    std::string ran_in{};           // where the program wrote "here" when it ran
  } cases[] = {
      {"a root-owned script in the account's folder", places.swapped(), "",
       "executable " + places.swapped() + " " + untrusted},
      {"the account's link on the program's path", places.linked(), "",
       "executable " + places.linked() + " " + untrusted},
      {"the account's link to a root-only working directory", places.trusted(),
       places.linked_root_only(),
       "executable " + places.trusted() + " was not run in working directory " +
           places.linked_root_only() + ": "},
      {"a root-owned working directory in the account's folder", places.trusted(),
       places.root_folder_in_site(),
       "executable " + places.trusted() + " was not run in working directory " +
           places.root_folder_in_site() + ": "},
      {"a trusted program in its own folder", places.trusted(), "", "",
       platform::PathDirName(places.trusted())},
      {"a trusted program in a root-only working directory", places.trusted(), places.root_only(),
       "", places.root_only()},
      {"a trusted program in the account's own folder", places.trusted(), places.site(), "",
       places.site()},
  };
  auto action = processAction();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemovePath(places.marker());
    Map inputs{{"executable", Value::Text(c.executable)}, {"arguments", Args({places.marker()})}};
    if (!c.working_directory.empty()) {
      inputs.emplace("working_directory", Value::Text(c.working_directory));
    }
    auto dry = action->Preflight(base::Context::Background(), ActionContext{}, inputs);
    auto r = action->Execute(base::Context::Background(), ActionContext{}, inputs);
    if (c.error.empty()) {
      ASSERT_TRUE(dry) << dry.error().message();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Read(places.marker()), "ran\n");
      EXPECT_EQ(corvane::testing::ProgramPlaces::HereIn(c.ran_in), "ran\n");
      continue;
    }
    EXPECT_FALSE(r) << "the program ran";
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_TRUE(r.error().Is(safeio::ErrUntrustedProgram) ||
                  r.error().Is(platform::kErrUnsafePath))
          << r.error().message();
    }
    EXPECT_FALSE(dry) << "the dry run found the program ready";
    if (!dry && !r) {
      EXPECT_EQ(dry.error().message(), r.error().message());
      EXPECT_EQ(dry.error().Is(platform::kErrUnsafePath), r.error().Is(platform::kErrUnsafePath));
    }
    EXPECT_FALSE(Exists(places.marker()));
    // The refusals come first in the table, so no program wrote here yet.
    EXPECT_EQ(corvane::testing::ProgramPlaces::HereIn(c.working_directory.empty()
                                                          ? platform::PathDirName(c.executable)
                                                          : c.working_directory),
              "");
  }
}

TEST_F(ProcessActionTest, NotStartedOrKilledGivesNoOutputs) {
  // A missing absolute working directory: the start fails.
  auto missing = Run({{"working_directory", Value::Text(dir.Join("missing"))}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "process failed to start or timed out");
  ASSERT_NE(Output(missing), nullptr);
  EXPECT_FALSE(Output(missing)->exit_code.has_value());

  // Killed at the attempt's limit, whatever status the kill left. The limit is reached once the
  // program has written its output (the record file is its last act before sleeping), however
  // slowly a loaded machine started it.
  const std::string wrote = dir.Join("wrote");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread limit([&wrote, cancel = cancel](std::stop_token stop) {
    for (int i = 0; i < 6000 && !stop.stop_requested(); i++) {
      std::ifstream record(wrote);
      const std::string text((std::istreambuf_iterator<char>(record)), {});
      if (text.ends_with("--\n")) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto killed = Run({{"arguments", Args({"--out", "3", "--record", wrote, "--sleep", "60"})}}, ctx);
  limit.request_stop();
  limit.join();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "process failed to start or timed out");
  ASSERT_NE(Output(killed), nullptr);
  EXPECT_FALSE(Output(killed)->exit_code.has_value());
  EXPECT_EQ(failedOutputs(killed.error()), nullptr);
  EXPECT_EQ(Output(killed)->stdout_tail, "abc");
  EXPECT_TRUE(ZombieChildren().empty());
}

// A helper the program starts keeps running after the program's normal exit, although it holds
// the program's output open; capture ends after the grace and no child is left a zombie.
TEST_F(ProcessActionTest, AHelperOutlivesTheProgram) {
  const std::string pidfile = dir.Join("helper");
  auto r = Run({{"arguments", Args({"--out", "2", "--helper", pidfile})}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->at("exitCode"), Value::Integer(0));
  EXPECT_EQ(r->at("stdout"), Value::Text("ab"));
  const uint32_t helper = static_cast<uint32_t>(std::stoul(Read(pidfile)));
  EXPECT_TRUE(platform::ProcessQuery::Open(helper).has_value());
  EXPECT_TRUE(ZombieChildren().empty());
  ASSERT_TRUE(platform::RemovePath(pidfile));  // the helper ends once its file is gone
}

TEST_F(ProcessActionTest, ValidationAndDryRun) {
  const struct {
    Map inputs;
    const char* error;
  } cases[] = {
      {{}, "executable is required"},
      {{{"executable", Value::Text(kProgram)}, {"arguments", Args({"--token=${secrets.x"})}},
       "secrets may be passed only through environment values, not process arguments"},
      {{{"executable", Value::Text(kProgram)}, {"arguments", Value::List({Value::Number(1)})}},
       "arguments must contain strings"},
      {{{"executable", Value::Text(kProgram)},
        {"environment", Value::Object({{"TOKEN", Value::Text("${secrets.api}")}})}},
       nullptr},
  };
  for (const auto& c : cases) {
    auto s = action->Validate(c.inputs);
    EXPECT_EQ(s ? "ok" : s.error().message(), c.error ? c.error : "ok");
  }

  // The dry run of a step the run would start is ready, and starts nothing. A working directory
  // missing now may be made by an earlier step.
  for (const std::string& wd : {std::string(), dir.Join("missing")}) {
    auto dry = action->Preflight(base::Context::Background(), ActionContext{},
                                 {{"executable", Value::Text(kProgram)},
                                  {"arguments", Args({"--record", marker})},
                                  {"working_directory", Value::Text(wd)},
                                  {"success_exit_codes", Codes({0, 3010})},
                                  {"environment", Value::Object({{"MODE", Value::Text("x")},
                                                                 {"PORT", Value::Number(8443)}})}});
    ASSERT_TRUE(dry) << wd << ": " << dry.error().message();
    EXPECT_EQ(*dry, (Map{{"executable", Value::Text(kProgram)}, {"ready", Value::Bool(true)}}));
  }
  auto relative = action->Preflight(
      base::Context::Background(), ActionContext{},
      {{"executable", Value::Text(kProgram)}, {"working_directory", Value::Text("relative/dir")}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "working directory must be absolute");
  EXPECT_FALSE(Exists(marker));

  const ActionDefinition def = action->Definition();
  EXPECT_TRUE(def.inputs[3].sensitive);
  EXPECT_TRUE(def.inputs[3].description.ends_with(
      " Secret references are supported in environment values."));
  EXPECT_TRUE(def.outputs[1].sensitive && def.outputs[2].sensitive);
}

}  // namespace
}  // namespace corvane::workflow
