// The parameter record of one Microsoft service binding run, built and checked from a workflow
// step's inputs. `BuildParams` makes the record a run sends to its script; `ValidateInputs` runs
// the same checks on stored inputs, skipping values that only a run resolves.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"

namespace corvane::winsvc {

// One input value as decoded JSON or a workflow run gives it. Lists of values may hold any kind;
// kOther stands for a kind a binding never accepts (objects, points in time).
struct InputValue {
  enum class Kind { kNull, kBool, kInteger, kNumber, kText, kTexts, kList, kOther };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text{};
  std::vector<std::string> texts{};
  std::vector<InputValue> items{};
};

// A step's inputs without `service` and `thumbprint`; names that are no option are ignored.
using InputMap = std::map<std::string, InputValue, std::less<>>;

// True when a value is a reference that only the run resolves.
using IsReference = std::function<bool(const InputValue&)>;

// The schema-1 parameter record; JSON keys in field order.
struct Params {
  int64_t Schema = 1;
  std::string Service{};
  std::string Thumbprint{};
  bool Rollback = false;
  std::optional<bool> Restart{};  // written when set, false included
  std::vector<std::string> ExchangeServices{};
  std::vector<std::string> SendConnectors{};
  std::vector<std::string> ReceiveConnectors{};
  std::string TerminalName{};
  std::vector<std::string> RDSRoles{};
  std::string ConnectionBroker{};
  std::string Instance{};
  std::string IP{};
  int64_t Port = 0;
  std::string Policy{};
  std::string Address{};

  static const base::json::Table<Params>& JsonTable();
  friend bool operator==(const Params&, const Params&) = default;
};

// The record for one run: the thumbprint must be 40 hexadecimal digits (stored upper-case), the
// inputs pass every check, and the service's defaults and requirements are applied.
base::Result<Params> BuildParams(std::string_view service, std::string_view thumbprint,
                                 bool rollback, const InputMap& inputs);

// The checks of BuildParams on stored inputs. A value `isReference` accepts is not looked at; when
// any is found, defaults and requirements are left to the run.
base::Status ValidateInputs(std::string_view service, const InputMap& inputs,
                            const IsReference& isReference);

}  // namespace corvane::winsvc
