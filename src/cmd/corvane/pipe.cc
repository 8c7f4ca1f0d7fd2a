/*
 * Carries a command to the agent service and turns the answer into output or an error. A call
 * function built by pipeCall is passed into both paths, so neither knows the endpoint. runPipe
 * takes the words of a command through request building, the call, selection of the part to show
 * and printing, and returns the exit code. callService does the same exchange for flows that go on
 * in code: it prints nothing and returns errors that can be told apart by identity or refusal
 * code.
 */
#include "cmd/corvane/pipe.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/corvane/render.h"
#include "cmd/corvane/table.h"
#include "ipc/call.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kForbiddenText =
    "forbidden: this command changes the agent; run it from an elevated (Run as administrator) "
    "prompt";

}  // namespace

CallFunction pipeCall(std::string_view endpoint) {
  // The closure owns a copy of the endpoint, because the view passed in may be gone by the time
  // the call is made.
  return [endpoint = std::string(endpoint)](const base::Context& ctx, std::string_view command,
                                            const base::SecretBuffer& payload) {
    return ipc::Call(ctx, endpoint, command, payload);
  };
}

base::Error serviceUnavailable(const base::Error& call_error) {
  return base::Error::Wrapping(call_error.message(), call_error)
      .WithIdentity(kErrServiceUnavailable);
}

base::json::Value selectValue(const base::json::Value& value, std::string_view path) {
  // Walks by pointer and copies just the value found. For {"a":{"b":1}}, "a.b" gives 1, while
  // "a.x" and "a.b.c" both give null: a missing member and a step into a non-object look the same
  // to the caller.
  const base::json::Value* current = &value;
  for (std::string_view part : base::Split(path, '.')) {
    if (!current->is_object()) return base::json::Value::Null();
    current = current->Find(part);
    if (current == nullptr) return base::json::Value::Null();
  }
  return *current;
}

bool refusedWith(const base::Error& error, std::string_view code) {
  // Errors without this payload, such as those of serviceUnavailable, match no code.
  const ServiceRefusal* refusal = error.As<ServiceRefusal>();
  return refusal != nullptr && refusal->code == code;
}

base::Status callService(const base::Context& ctx, const CallFunction& call,
                         std::string_view command, const base::SecretBuffer& payload,
                         const std::function<base::Status(std::string_view data)>& result) {
  auto answer = call(ctx, command, payload);
  if (!answer) return base::Fail(serviceUnavailable(answer.error()));
  if (!answer->ok) {
    // Both refusal branches attach the code, so refusedWith also recognises "forbidden", whose
    // text is fixed and leaves out the service's message.
    const ServiceRefusal refusal{.code = answer->code};
    if (answer->code == "forbidden") {
      return base::Fail(
          base::Error::WithPayload(fmt::format("{} or with sudo", kForbiddenText), refusal));
    }
    return base::Fail(base::Error::WithPayload(
        fmt::format("{}: {}", answer->code, answer->message), refusal));
  }
  if (!result) return base::Ok();
  // The callback takes JSON text, so the parsed data is written out again; an answer without data
  // reaches it as null.
  const std::string data = base::json::Write(answer->data.value_or(base::json::Value::Null()), {});
  if (!result(data)) return base::Fail(base::Errorf("invalid service response for {}", command));
  return base::Ok();
}

int runPipe(const base::Context& ctx, const std::vector<std::string>& words, bool json,
            bool from_stdin, const Streams& io, const CallFunction& call) {
  auto req = request(ctx, words, from_stdin, io);
  if (!req) {
    io.err << base::Visible(req.error().message()) << '\n';
    return 2;
  }
  auto answer = call(ctx, req->command, req->payload);
  // Cleared as soon as the call returns, ahead of every exit below, since the payload may hold a
  // secret read from standard input.
  req->payload.Clear();
  if (!answer) {
    io.err << base::Visible(answer.error().message()) << '\n';
    return 3;
  }
  if (!answer->ok) {
    // With JSON the whole refusal goes to standard output and standard error stays empty; the exit
    // code is 1 in both forms.
    if (json) {
      writeJSON(io.out, *answer);
    } else if (answer->code == "forbidden") {
      io.err << kForbiddenText << '\n';
    } else {
      io.err << base::Visible(answer->code) << ": " << base::Visible(answer->message) << '\n';
    }
    return 1;
  }
  std::optional<base::json::Value> data = std::move(answer->data);
  // Narrowing has two stages: shown applies to both output forms, and shown_in_text then narrows
  // that result further for text alone. With "a" and "b", JSON prints a and text prints a.b.
  if (!req->shown.empty()) data = selectValue(data.value_or(base::json::Value::Null()), req->shown);
  if (json) {
    writeJSON(io.out, data.value_or(base::json::Value::Null()));
  } else {
    if (!req->shown_in_text.empty()) {
      data = selectValue(data.value_or(base::json::Value::Null()), req->shown_in_text);
    }
    // `status` itself, not the forms that show one part of its answer.
    if (req->command == "status" && req->shown.empty() && data) showScheduleWaits(*data);
    render(io.out, data);
  }
  return 0;
}

}  // namespace corvane::cli
