// The action model: what an action kind is, the public record that describes it, what one attempt
// of a step receives, and basicAction, the one implementation every built-in kind fills.
//
// Kinds are stateless: one Action serves every step of every run, including runs that proceed at
// the same time, so every operation may be called from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "workflow/run_inputs.h"
#include "workflow/value.h"

namespace corvane::workflow {

// One input or output of a kind.
struct Field {
  std::string name{};                  // case-sensitive
  std::string type{};                  // "string", "integer", "path", "object", "string[]", ...
  std::string description{};           // help text; omitted when empty
  bool required = false;               // omitted when false
  bool sensitive = false;              // omitted when false
  std::vector<std::string> options{};  // allowed values; omitted when empty

  static const base::json::Table<Field>& JsonTable();
  friend bool operator==(const Field&, const Field&) = default;
};

// A kind's public description. Every key is always written; an empty list is written as null.
struct ActionDefinition {
  std::string type{};  // dotted lower-case words ("file.copy")
  int64_t version = 0;
  std::string name{};  // display name
  std::string description{};
  std::vector<std::string> platforms{};  // empty: every platform
  std::vector<Field> inputs{};
  std::vector<Field> outputs{};
  bool changes_state = false;
  bool requires_elevated = false;
  bool supports_dry_run = false;
  bool supports_rollback = false;

  static const base::json::Table<ActionDefinition>& JsonTable();
  friend bool operator==(const ActionDefinition&, const ActionDefinition&) = default;
};

// What one attempt of a step (or one rollback call) receives besides its inputs. Built anew for
// every call; the pointers stay valid for the call only and kinds do not keep them.
struct ActionContext {
  std::string workflow_id{};
  std::string step_id{};
  const Artifact* artifact = nullptr;
  SecretReader* secrets = nullptr;
  LogFunc log;
  const RemoteContext* remote = nullptr;
};

// The operations of one action kind.
class Action {
 public:
  virtual ~Action() = default;
  // A copy: changing it does not change the kind.
  virtual ActionDefinition Definition() const = 0;
  // Performs the step with its resolved inputs; answers its outputs.
  virtual base::Result<Map> Execute(const base::Context& ctx, const ActionContext& actx,
                                    const Map& inputs) const = 0;
  // The dry-run form of Execute: checks what it can without changing anything.
  virtual base::Result<Map> Preflight(const base::Context& ctx, const ActionContext& actx,
                                      const Map& inputs) const = 0;
  // Checks the step's inputs as stored, before any reference is resolved.
  virtual base::Status Validate(const Map& inputs) const = 0;
};

// Undoes a completed Execute, given the inputs it received and the outputs it answered. Optional:
// the engine asks whether a completed step's Action also implements it.
class RollbackAction {
 public:
  virtual ~RollbackAction() = default;
  virtual base::Status Rollback(const base::Context& ctx, const ActionContext& actx,
                                const Map& inputs, const Map& outputs) const = 0;
};

// The outputs a failed attempt still answers (the status an HTTP check received, where a probe
// looked), carried as the payload of its error; the run keeps them with the failed step.
struct FailedOutputs {
  Map outputs{};
};

// An error with `message` that carries `outputs`.
base::Error failWithOutputs(std::string message, Map outputs);

// The outputs carried by `err` or an error it wraps (a FailedOutputs payload, or the outputs of an
// OutputError), or null.
const Map* failedOutputs(const base::Error& err);

using ValidateFunc = std::function<base::Status(const Map& inputs)>;
using RunFunc =
    std::function<base::Result<Map>(const base::Context&, const ActionContext&, const Map& inputs)>;
using RollbackFunc = std::function<base::Status(const base::Context&, const ActionContext&,
                                                const Map& inputs, const Map& outputs)>;

// The one implementation of Action and RollbackAction: a record of functions. Without validate
// every input set passes; without preflight the dry run answers {"ready": true}; without rollback
// a rollback does nothing and succeeds.
class basicAction final : public Action, public RollbackAction {
 public:
  ActionDefinition definition;
  ValidateFunc validate;
  RunFunc preflight;
  RunFunc execute;
  RollbackFunc rollback;

  ActionDefinition Definition() const override { return definition; }
  base::Result<Map> Execute(const base::Context& ctx, const ActionContext& actx,
                            const Map& inputs) const override;
  base::Result<Map> Preflight(const base::Context& ctx, const ActionContext& actx,
                              const Map& inputs) const override;
  base::Status Validate(const Map& inputs) const override;
  base::Status Rollback(const base::Context& ctx, const ActionContext& actx, const Map& inputs,
                        const Map& outputs) const override;
};

// The JSON document of a definition, as the capability list publishes it.
base::json::Value DefinitionDocument(const ActionDefinition& definition);

}  // namespace corvane::workflow
