// Handing this process over to another program, as a command that opens a
// client (psql, redis-cli) does: found on PATH the way a shell finds it, started
// with an argument vector (never through a shell) and an environment of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

// Where `name` is found as execvp would find it: a name holding "/" is taken as
// it is; otherwise the first executable regular file of that name in the
// directories of `path_var` (an empty entry is the working directory; no PATH
// means "/bin:/usr/bin"). Nothing when there is none.
std::optional<std::string> find_program(std::string_view name, const std::optional<std::string>& path_var);

// `base` ("NAME=value" entries, as `environ` holds them, ending with a null) with
// each variable of `set` in place of any entry of the same name.
std::vector<std::string> environment_with(const char* const* base, const std::map<std::string, std::string>& set);

// Replaces this process with `program` (a path) run with `argv` (argv[0] included)
// and exactly the environment `env`. SIGPIPE, which this program ignores, gets its
// default action back, and descriptors above standard error are not passed on.
// Returns only when the program could not be started: the errno of the failure.
int exec_program(const std::string& program, const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace quelt
