/*
 * Adapts three commands to the code that carries them out. runBroker checks its own words and
 * turns them into broker::Options, while createWorkflow and runAssignments pass theirs on to
 * functions ending in With. runAssignments also supplies what its counterpart needs to ask the
 * user.
 */
#include "cmd/corvane/flows.h"

#include <re2/re2.h>

#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "broker/run.h"
#include "cmd/corvane/assignments.h"
#include "cmd/corvane/confirm.h"
#include "cmd/corvane/options.h"
#include "cmd/corvane/workflow_create.h"

namespace corvane::cli {
int runBroker(const base::Context& ctx, const std::vector<std::string>& args,
              std::string_view endpoint, std::string_view data_dir, const Streams& io) {
  // Works on a copy because taking an option removes it from the list; whatever remains afterwards
  // is an unknown word and is refused below.
  std::vector<std::string> rest = args;
  auto parent = takeOptionalValue(rest, "--parent");
  if (!parent) {
    io.err << base::Visible(parent.error().message()) << '\n';
    return 2;
  }
  auto channel = takeOptionalValue(rest, "--channel");
  if (!channel) {
    io.err << base::Visible(channel.error().message()) << '\n';
    return 2;
  }
  uint32_t pid = 0;
  const std::string& text = parent->value;
  // The digit test is needed because from_chars stops at the first other character and still
  // reports success: "12x" would give 12. A number too large for 32 bits, such as 4294967296,
  // fails through ec, and 0 is refused below.
  const bool parsed = parent->found && !text.empty() && base::AllDigits(text) &&
                      std::from_chars(text.data(), text.data() + text.size(), pid).ec ==
                          std::errc();
  if (!rest.empty() || !parsed || pid == 0 ||
      !re2::RE2::FullMatch(channel->value, broker::channelPattern())) {
    io.err << "invalid broker arguments\n";
    return 2;
  }
  const broker::Options options{.ParentPID = pid,
                                .Channel = channel->value,
                                .Endpoint = std::string(endpoint),
                                .DataDir = std::string(data_dir)};
  if (base::Status s = broker::Run(ctx, options); !s) {
    io.err << base::Visible(s.error().message()) << '\n';
    return 1;
  }
  return 0;
}

int createWorkflow(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io) {
  return createWorkflowWith(ctx, args, call, json, io);
}

int runAssignments(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io) {
  const bool interactive = io.in.IsConsole();
  // The lambda refers to io, so it must not be kept beyond this call.
  const ConfirmFunction confirm = [&io](std::string_view prompt) {
    return confirmOnTerminal(io.in, io.err, prompt);
  };
  return runAssignmentsWith(ctx, args, call, interactive, confirm, json, io);
}

}  // namespace corvane::cli
