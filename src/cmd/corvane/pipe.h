// The client's calls on the service pipe: the single operation of a command from the table
// (runPipe) and the calls of the client-side flows (callService), both through a call function
// bound to the endpoint, which tests replace.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"
#include "cmd/corvane/streams.h"
#include "ipc/message.h"

namespace corvane::cli {

// One pipe call: the command and its payload (JSON text, null when empty) to the service. The
// error is set when no answer arrived.
using CallFunction = std::function<base::Result<ipc::Response>(
    const base::Context& ctx, std::string_view command, const base::SecretBuffer& payload)>;
// Binds a call function to an endpoint.
using Connector = std::function<CallFunction(std::string_view endpoint)>;

// The call function of the real service pipe (ipc::Call with the host's check of the server).
CallFunction pipeCall(std::string_view endpoint);

// The identity of errors made by serviceUnavailable.
inline const base::Error kErrServiceUnavailable = base::Error::Sentinel("service unavailable");
// Marks `call_error`, the error of a failed pipe call: its text is the call's, and it is found
// with Is(kErrServiceUnavailable) however it is wrapped.
base::Error serviceUnavailable(const base::Error& call_error);

// The payload of a service refusal made by callService: its code, so that flows tell a refusal
// ("conflict" above all) by what the service said rather than by the words of the message.
struct ServiceRefusal {
  std::string code;
};

// Whether `error` is a service refusal with `code`.
bool refusedWith(const base::Error& error, std::string_view code);

// The part of `value` at the dotted `path`: each part must find an object and its member of that
// name; anything else gives null.
base::json::Value selectValue(const base::json::Value& value, std::string_view path);

// The pipe call of a client-side flow: a failed call gives serviceUnavailable, a refusal an error
// of its code and message carrying ServiceRefusal (the fixed forbidden text for "forbidden"); on success the answer's
// data, when `result` is not null, is decoded into it leniently ("invalid service response for
// <command>" when it does not fit).
base::Status callService(const base::Context& ctx, const CallFunction& call,
                         std::string_view command, const base::SecretBuffer& payload,
                         const std::function<base::Status(std::string_view data)>& result = {});

template <class R>
base::Status callService(const base::Context& ctx, const CallFunction& call,
                         std::string_view command, const base::SecretBuffer& payload, R& result) {
  return callService(ctx, call, command, payload, [&result](std::string_view data) {
    return base::json::DecodeLenient(data, result);
  });
}

// The end of a run for a command of the table: builds the request from `words` (exit 2 on its
// error), calls the service (3 when the call fails), prints a refusal (1) or the shown data (0).
int runPipe(const base::Context& ctx, const std::vector<std::string>& words, bool json,
            bool from_stdin, const Streams& io, const CallFunction& call);

}  // namespace corvane::cli
