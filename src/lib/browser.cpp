// The opener runs as a grandchild: the child forks it and exits at once, so the
// opener is adopted by init and never lingers as a zombie of a process that may
// block for minutes (login waits for its callback). Everything the children need
// is prepared before the first fork, because quelt may have other threads (the
// HTTP client's) and only async-signal-safe calls are allowed after fork.
#include "browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quelt {
namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The first executable regular file named `name` in PATH's directories.
std::optional<std::string> find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path || !*path) return std::nullopt;
  std::string_view dirs(path);
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(name);
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// In the grandchild: every descriptor from 3 up closed, the standard ones on /dev/null.
[[noreturn]] void exec_opener(const char* program, char* const argv[], long max_fd) {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(127);
  for (int fd = 0; fd < 3; ++fd)
    if (null_fd != fd && dup2(null_fd, fd) < 0) _exit(127);
#ifdef __linux__
  if (close_range(3, ~0U, 0) != 0)
#endif
    for (long fd = 3; fd < max_fd; ++fd) close(static_cast<int>(fd));
  execv(program, argv);
  _exit(127);
}

}  // namespace

bool is_openable_url(std::string_view url) {
  std::size_t rest;
  if (starts_with_ascii_ci(url, "https://")) rest = 8;
  else if (starts_with_ascii_ci(url, "http://")) rest = 7;
  else return false;
  if (url.size() == rest) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void open_browser(std::string_view url) {
  if (!is_openable_url(url)) return;
  std::optional<std::string> program = find_in_path(kOpener);
  if (!program) return;

  std::string url_word(url);
  std::string name(kOpener);
  char* argv[] = {name.data(), url_word.data(), nullptr};
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;

  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // Its own session: a Ctrl-C meant for quelt does not reach the browser.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) exec_opener(program->c_str(), argv, max_fd);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quelt
