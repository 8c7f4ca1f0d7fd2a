// The client's vocabulary: one constant table of the command forms the main help text lists, in
// its order. A form either names the single pipe operations its words lead to (with how their
// payload is built and which part of the answer is shown) or is a local command or a client-side
// flow that `run` handles itself. The usage text is printed from the same table, so the help and
// what the client accepts cannot drift apart.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "cmd/corvane/streams.h"

namespace corvane::cli {

// How a pipe operation's payload is made from the words after its own.
enum class Payload {
  kNone,           // no further word; JSON null
  kId,             // one further word: {"id": ID}
  kCertificateId,  // one further word: {"certificate_id": ID}
  kConnect,        // option --api-base, then the secret: enroll and register
  kConfigFile,     // option --file: the configuration read from it
  kSecret,         // one further word: {"kind", "id", "value": the secret}
  kLocal,          // not a pipe operation: a local command or a client-side flow
};

// One set of words and the pipe command it sends.
struct Operation {
  std::string_view words;  // blank-separated
  std::string_view command;
};

// One form of the main help text.
struct CommandForm {
  std::string_view synopsis;
  // The description; a line break continues it on the next line, at the same column. Empty for
  // forms the help lists without one.
  std::string_view help;
  Payload payload;
  // The operations of the form (none for kLocal).
  std::vector<Operation> operations = {};
  // The dotted path of the answer's data that is shown; empty for all of it.
  std::string_view shown = {};
  // The same, for text output only (with --json the whole data is shown).
  std::string_view shown_in_text = {};
  // The column at which the description begins.
  size_t column = 34;
  // The description of a form the help lists without one (`help` empty), which only the manual
  // page gives; empty for every other form, whose `help` serves both.
  std::string_view manual_help = {};
};

// The forms, in the order of the help text.
std::span<const CommandForm> commandForms();

// The main help text, ending with a line feed.
const std::string& usage();

// One global option: `run` takes it out of the command line wherever it stands, before the
// command's own words are looked at.
struct GlobalOption {
  std::string_view name;      // as typed, with its hyphens
  std::string_view argument;  // the placeholder of its value; empty for a switch
  std::string_view help;
};

// The global options, in the order of the manual page's synopsis.
std::span<const GlobalOption> globalOptions();

// A pipe request made from command words.
struct PipeRequest {
  std::string command;
  // The payload as JSON text; empty for none (sent as null). Holds the secret of the commands that
  // send one.
  base::SecretBuffer payload;
  std::string shown;
  std::string shown_in_text;
};

// Looks `words` up in the table and builds the request, reading the secret (readSecret, whose
// prompt `ctx` ending stops) or the configuration file (readConfig) the operation sends. Errors:
// "unknown command or arguments; use help", "unexpected arguments", "<command> requires
// --api-base URL", "--file FILE required", and the readers' errors.
base::Result<PipeRequest> request(const base::Context& ctx, const std::vector<std::string>& words,
                                  bool from_stdin, const Streams& io);

// The path of the single option --file in `words`; "--file FILE required" unless the words parse,
// the path is not empty and no word is left over.
base::Result<std::string> fileArg(const std::vector<std::string>& words);

}  // namespace corvane::cli
