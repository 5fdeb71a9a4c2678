/*
 * Finds a program the way a shell searches PATH, builds the environment it will get, and replaces
 * this process with it through execve. find_program and environment_with produce the path and
 * environment vector that exec_program takes; exec_program returns only when execve fails.
 */
#include "program_exec.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace quelt {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to an executable regular file counts as well.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers refer into the strings of `items`, which must outlive the result; the trailing null
// ends the array as execve requires.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name, const std::optional<std::string>& path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  // A PATH that is set but empty gives one empty entry, which means the working directory; in
  // "/usr/bin::/bin" the middle entry does too.
  const std::string dirs = path_var ? *path_var : "/bin:/usr/bin";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::vector<std::string> environment_with(const char* const* base, const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (const char* const* entry = base; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' uses its whole text as the name.
    const std::string name(text.substr(0, text.find('=')));
    if (!set.count(name)) env.emplace_back(text);
  }
  // Variables from `set` come after the kept entries, in the map's sorted order.
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

int exec_program(const std::string& program, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // What this process opened (connections to the control plane among them) is of
  // no use to the program; marked close-on-exec, it stays here if the exec fails.
#ifdef CLOSE_RANGE_CLOEXEC
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  // The previous action is kept so that it can be put back if execve fails.
  auto pipe_action = std::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> vars = pointers(env);
  ::execve(program.c_str(), args.data(), vars.data());
  // errno is saved before signal(), which could change it.
  const int err = errno;
  std::signal(SIGPIPE, pipe_action);
  return err;
}

}  // namespace quelt
