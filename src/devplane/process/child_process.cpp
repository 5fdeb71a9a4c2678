#include "process/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace devplane {
namespace {

using Clock = std::chrono::steady_clock;

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void write_all(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

// Everything the child needs after the fork, made before it.
struct Prepared {
  std::string path;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const SpawnOptions* options = nullptr;

  explicit Prepared(const SpawnOptions& o) : options(&o) {
    switch (o.base) {
      case BaseEnvironment::Minimal: env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "LC_ALL=C"}; break;
      case BaseEnvironment::Inherited:
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        break;
      case BaseEnvironment::Empty: break;
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    path = o.argv.empty() ? std::string() : o.argv[0];
    if (path.find('/') == std::string::npos) {
      // Looked up here, on devplane's PATH; a name not found fails at exec and says so.
      if (std::string found = find_executable(path); !found.empty()) path = found;
    }
    for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

// The child's side of the fork: only system calls, nothing allocated. Never returns.
[[noreturn]] void exec_child(const Prepared& p, pid_t parent, const int (&fds)[4]) {
  const SpawnOptions& o = *p.options;
  // Moved out of the way first: a source descriptor may itself be 0 to 3.
  int moved[4];
  for (int i = 0; i < 4; ++i) moved[i] = fds[i] >= 0 ? ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10) : -1;
  for (int i = 0; i < 4; ++i)
    if (moved[i] >= 0) ::dup2(moved[i], i);
  // Nothing else of devplane's (its listening sockets, its databases) goes along.
  ::close_range(moved[3] >= 0 ? 4 : 3, ~0U, 0);
  // What devplane changed for itself: blocked stop signals, an ignored SIGPIPE.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::setsid();
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
    write_all(2, "cannot enter ");
    write_all(2, o.cwd.c_str());
    write_all(2, ": ");
    write_all(2, strerrordesc_np(errno));
    write_all(2, "\n");
    ::_exit(127);
  }
  if (o.run_as) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(o.run_as->gid) != 0 || ::setuid(o.run_as->uid) != 0) {
      write_all(2, "cannot switch to another user: ");
      write_all(2, strerrordesc_np(errno));
      write_all(2, "\n");
      ::_exit(127);
    }
  }
  // After the switch of user, which clears it; then devplane may already be gone.
  ::prctl(PR_SET_PDEATHSIG, o.death_signal);
  if (::getppid() != parent) ::_exit(127);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  write_all(2, "cannot start ");
  write_all(2, p.argv[0] ? p.argv[0] : "nothing");
  write_all(2, ": ");
  write_all(2, strerrordesc_np(errno));
  write_all(2, "\n");
  ::_exit(127);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Up to `max` bytes of `path` from `offset` on; empty when it cannot be read.
std::string read_part(const char* path, off_t offset, std::size_t max) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, out.data() + got, max - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// /proc/PID/stat: "pid (comm) state ppid …"; the state letter and the parent, or
// 0 when the process is gone. The name may hold anything, ")" too.
char process_state(pid_t pid, pid_t* ppid = nullptr) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const std::string text = read_part(path, 0, 512);
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 4 >= text.size()) return 0;
  if (ppid) *ppid = static_cast<pid_t>(std::strtol(text.c_str() + paren + 4, nullptr, 10));
  return text[paren + 2];
}

// The parent of every process, from one pass over /proc.
std::vector<std::pair<pid_t, pid_t>> parents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* ent = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(ent->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    pid_t ppid = 0;
    if (process_state(static_cast<pid_t>(pid), &ppid) == 0) continue;
    out.emplace_back(static_cast<pid_t>(pid), ppid);
  }
  ::closedir(proc);
  return out;
}

// SIGSTOP, then a short wait until the process no longer runs: a fork it was in the
// middle of has then completed, and its child is listed.
void freeze(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  for (;;) {
    const char state = process_state(pid);
    if (state == 0 || state == 'T' || state == 't' || state == 'Z' || state == 'X') return;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

void kill_tree(pid_t root) {
  if (root <= 0) return;
  std::vector<pid_t> tree = {root};
  freeze(root);
  // Level by level: every process found is frozen before the next pass looks for its
  // children, so the pass that finds none has found them all.
  for (std::size_t listed = 0; listed < tree.size();) {
    const std::size_t level_end = tree.size();
    const auto all = parents();
    for (const auto& [pid, ppid] : all) {
      if (std::find(tree.begin() + static_cast<std::ptrdiff_t>(listed), tree.begin() + static_cast<std::ptrdiff_t>(level_end),
                    ppid) == tree.begin() + static_cast<std::ptrdiff_t>(level_end))
        continue;
      if (std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
      freeze(pid);
      tree.push_back(pid);
    }
    listed = level_end;
  }
  ::kill(-root, SIGKILL);  // the group: what left the tree but not the group
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
}

Child::~Child() {
  if (started() && !reaped_) {
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

quelt::Expected<bool, std::string> Child::start(const SpawnOptions& o, const ChildFds& given) {
  if (started() && !reaped_) return quelt::fail(std::string("the process is already running"));
  if (o.argv.empty()) return quelt::fail(std::string("nothing to start"));
  const Prepared prepared(o);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int log_fd = -1;
  if (!o.log_path.empty() && (given.out < 0 || given.err < 0)) {
    log_fd = ::open(o.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      const int e = errno;
      close_fd(null_fd);
      return quelt::fail("cannot open " + o.log_path + ": " + std::strerror(e));
    }
    if (o.run_as) (void)::fchown(log_fd, o.run_as->uid, o.run_as->gid);
  }
  const int output = log_fd >= 0 ? log_fd : null_fd;
  const int fds[4] = {given.in >= 0 ? given.in : null_fd, given.out >= 0 ? given.out : output,
                      given.err >= 0 ? given.err : output, given.fd3};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(prepared, parent, fds);
  const int fork_errno = errno;
  close_fd(log_fd);
  close_fd(null_fd);
  if (pid < 0) return quelt::fail(std::string("fork: ") + std::strerror(fork_errno));
  pid_ = pid;
  reaped_ = false;
  exit_code_ = -1;
  return true;
}

bool Child::running() {
  if (!started() || reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r < 0 && errno == EINTR) return true;
  reaped_ = true;
  exit_code_ = r == pid_ ? status_code(status) : -1;
  return false;
}

void Child::signal(int signal) {
  if (started() && !reaped_) ::kill(pid_, signal);
}

bool Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Child::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return;
  this->signal(signal);
  if (!wait_exit(grace)) kill();
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exit_code_ = status_code(status);
  }
  // What the child left behind in its group goes too. The group's number cannot
  // have been reused: the kernel keeps it while any member lives.
  ::kill(-pid_, SIGKILL);
}

void Child::kill() {
  if (started() && !reaped_) kill_tree(pid_);
}

quelt::Expected<Finished, std::string> run_tool(const SpawnOptions& o, const std::string& input, int timeout_s) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return quelt::fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return quelt::fail(std::string("pipe: ") + std::strerror(e));
  }
  Child child;
  auto started = child.start(o, {in[0], out[1], out[1], -1});
  ::close(in[0]);
  ::close(out[1]);
  if (!started) {
    ::close(in[1]);
    ::close(out[0]);
    return quelt::fail(started.error());
  }
  Finished f;
  std::size_t written = 0;
  if (input.empty()) close_fd(in[1]);
  // Written as the pipe takes it: a blocking write of more than a pipe holds would
  // wait for a tool that waits for us to read its output.
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  bool out_open = true;
  while (out_open && Clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(fds, in[1] >= 0 ? 2 : 1, 200) < 0 && errno != EINTR) break;
    if (in[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(in[1]);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) f.output.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) out_open = false;
    }
  }
  close_fd(in[1]);
  ::close(out[0]);
  if (out_open) {  // the deadline passed
    child.stop(SIGKILL, std::chrono::milliseconds(0));
    f.status = -1;
    return f;
  }
  child.wait_exit(std::chrono::hours(1));
  f.status = child.exit_code();
  return f;
}

std::string log_tail(const std::string& path, std::size_t max) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const off_t from = st.st_size > static_cast<off_t>(max) ? st.st_size - static_cast<off_t>(max) : 0;
  std::string t = read_part(path.c_str(), from, max);
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

std::string find_executable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry is the current directory.
    const std::string candidate = (end == start ? std::string(".") : dirs.substr(start, end - start)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace devplane
