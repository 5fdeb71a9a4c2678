// The command table: every command and subcommand of quelt in one list, with what
// running it does to the world. The parser, dispatch, help, `docs`, the completion
// scripts and the agent interface are all built from it, so they cannot disagree.
//
// A command's family file (src/cli/<family>.cpp) owns the rest: the struct its
// flags are parsed into, their registration on the parser, and the handler that
// runs it. The table names the family's registration function, which declares the
// flags and hands back the run bound to their values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "error.h"

namespace CLI {
class App;
}

namespace quelt {

class Session;

// What running a command can do, beyond reading.
enum class Effect {
  reads,     // reads only (local files, the platform); safe to run at any time
  writes,    // creates or changes something, on the platform or on this machine
  destroys,  // deletes something that cannot be brought back as it was
};

// What else a caller must know about a command; several combine with |.
enum Mark : unsigned {
  kNoMarks = 0,
  kSecret = 1u << 0,       // its result carries a secret value: a connection string, a token, a file of them
  kEndless = 1u << 1,      // it can run until interrupted: `logs` tails unless given a window
                           // (--since, --until, --cursor) or --no-follow; `events` with -f/--follow
  kInteractive = 1u << 2,  // it needs a person at hand (a sign-in in a browser)
  kHidden = 1u << 3,       // parsed and run, but left out of help, `docs` and completions
};

// The values of the flags of one parse: one value of each options type, made on
// first use. A command and its subcommands that use the same type share the value,
// so that the flags of `logs` reach `logs stats`.
class Options {
 public:
  template <class T>
  T& get() {
    std::shared_ptr<void>& slot = values_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // The words of the command line after the program name, as typed.
  const std::vector<std::string>& words() const { return words_; }
  void set_words(std::vector<std::string> words) { words_ = std::move(words); }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::string> words_;
};

// One parsed command, ready to run with its flags' values.
using Run = std::function<MaybeError(Session&)>;

// Declares a command's flags, positionals and help on `app`, keeping their values in
// `options`, and returns its run. A command that only groups subcommands returns none:
// called bare, it prints its help.
using Registration = Run (*)(CLI::App& app, Options& options);

struct Command {
  std::string_view path;     // the words that reach it: "deploy", "pg create"
  std::string_view summary;  // one line, as help lists it
  Effect effect;
  unsigned marks;
  Registration registration;

  bool has(Mark mark) const { return (marks & mark) != 0; }
  // The top-level command it belongs to: "pg" for "pg create".
  std::string_view family() const { return path.substr(0, path.find(' ')); }
  // The last word of its path: "create" for "pg create".
  std::string_view word() const { return path.substr(path.rfind(' ') + 1); }
  bool top_level() const { return path.find(' ') == std::string_view::npos; }
};

// Every command, each parent before its subcommands, in the order help lists them.
std::span<const Command> command_table();

// The entry of `path` ("pg create"), or nullptr.
const Command* find_command(std::string_view path);

// The names of the top-level commands that help lists, in table order: the list
// that `docs` and the completion scripts offer.
std::vector<std::string> listed_command_names();

// A command without flags of its own.
struct NoOptions {};

// The usual last step of a registration: the run of `handler` with `options`.
template <class T>
Run run_with(const T& options, MaybeError (*handler)(Session&, const T&)) {
  return [&options, handler](Session& session) { return handler(session, options); };
}

}  // namespace quelt
