// The exit codes of corvane-test-call, shared by the program and the tests that run it.
#pragma once

namespace corvane::testing {

enum TestCallExit : int {
  // An answer arrived (ok or not); it is printed as JSON.
  kTestCallAnswered = 0,
  // The client's errors, printed as "error: <message>".
  kTestCallUnavailable = 1,      // ipc::kErrLocalAgentUnavailable
  kTestCallRejected = 2,         // ipc::kErrLocalRequestRejected
  kTestCallInvalidAnswer = 3,    // ipc::kErrInvalidLocalResponse
  kTestCallRequestTooLarge = 4,  // ipc::kErrRequestTooLarge
  kTestCallOtherError = 5,       // any other error of the client
  kTestCallUsage = 64,           // bad arguments, or a standard input that cannot be read
};

}  // namespace corvane::testing
