/*
 * Builds the two shapes of handler response: success carries the moved-in data with empty code and
 * message, failure carries code and message.
 */
#include "agent/core/answers.h"


#include <utility>

namespace corvane::agent {

ipc::Response good(base::json::Value data) {
  return ipc::Response{.ok = true, .code = {}, .message = {}, .data = std::move(data)};
}

ipc::Response bad(std::string code, std::string message) {
  return ipc::Response{
      .ok = false, .code = std::move(code), .message = std::move(message), .data = std::nullopt};
}

}  // namespace corvane::agent
