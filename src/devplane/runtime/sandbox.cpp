#include "runtime/sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "json_util.h"

namespace devplane::runtime {
namespace {

constexpr std::size_t kMaxLine = 16 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pieces a forked child needs, prepared before the fork: after it, the child of
// a threaded process may only make system calls.
struct ExecPlan {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  void seal() {
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The child side of a fork: wires the descriptors, ties the child's life to this
// thread, restores what devplane changed (blocked signals, ignored SIGPIPE) and
// execs. Never returns.
[[noreturn]] void exec_child(const ExecPlan& plan, pid_t parent, int in_fd, int out_fd, int err_fd, int info_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // devplane died before the line above
  // Moved out of the way first: a source descriptor may itself be 0 to 3.
  const int in = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 10);
  const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 10);
  const int err = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 10);
  const int info = info_fd >= 0 ? ::fcntl(info_fd, F_DUPFD_CLOEXEC, 10) : -1;
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (info >= 0) ::dup2(info, 3);
  ::close_range(info_fd >= 0 ? 4 : 3, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  const char* msg = "cannot start bubblewrap: ";
  (void)!::write(2, msg, std::strlen(msg));
  const char* why = std::strerror(errno);
  (void)!::write(2, why, std::strlen(why));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

unsigned long long ns_inode(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/ns/pid", static_cast<int>(pid));
  char target[64] = {};
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  // "pid:[4026532178]"
  const char* open = std::strchr(target, '[');
  return open ? std::strtoull(open + 1, nullptr, 10) : 0;
}

}  // namespace

Sandbox::~Sandbox() {
  if (running()) {
    kill();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(info_fd_);
}

quelt::Expected<bool, std::string> Sandbox::start(const SandboxSpec& spec) {
  if (pid_ > 0) return quelt::fail(std::string("sandbox already started"));
  ExecPlan plan;
  plan.args = {spec.bwrap,
               "--bind", spec.root, "/",
               "--proc", "/proc",
               "--dev", "/dev",
               "--tmpfs", "/tmp",
               "--unshare-user", "--uid", std::to_string(spec.uid), "--gid", std::to_string(spec.gid),
               "--unshare-pid", "--unshare-ipc", "--unshare-uts",
               "--cap-drop", "ALL",
               "--die-with-parent",
               "--new-session",
               "--chdir", spec.workdir.empty() ? "/" : spec.workdir,
               "--info-fd", "3"};
  if (!spec.hostname.empty()) {
    plan.args.push_back("--hostname");
    plan.args.push_back(spec.hostname);
  }
  plan.args.push_back("--");
  for (const auto& a : spec.argv) plan.args.push_back(a);
  plan.env = spec.env;
  plan.seal();

  int out[2], err[2], info[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return quelt::fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return quelt::fail(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(info, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    return quelt::fail(std::string("pipe: ") + std::strerror(errno));
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, parent, null_fd, out[1], err[1], info[1]);
  const int fork_errno = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(info[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(info[0]);
    return quelt::fail(std::string("fork: ") + std::strerror(fork_errno));
  }
  for (int fd : {out[0], err[0], info[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  info_fd_ = info[0];
  return true;
}

std::vector<int> Sandbox::poll_fds() const {
  std::vector<int> fds;
  for (int fd : {out_fd_, err_fd_, info_fd_})
    if (fd >= 0) fds.push_back(fd);
  return fds;
}

void Sandbox::read_fd(int& fd, std::string& pending, Stream stream,
                      const std::function<void(Stream, std::string)>& line) {
  if (fd < 0) return;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string text = pending.substr(start, std::min(nl - start, kMaxLine));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        line(stream, std::move(text));
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLine) {  // a line without end: hand on its start, drop the rest
        line(stream, pending.substr(0, kMaxLine));
        pending.clear();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // End of the stream (or an error: the same to us).
    if (!pending.empty()) line(stream, std::move(pending));
    pending.clear();
    close_fd(fd);
    return;
  }
}

void Sandbox::read_info() {
  char buf[1024];
  while (info_fd_ >= 0) {
    ssize_t n = ::read(info_fd_, buf, sizeof buf);
    if (n > 0) {
      if (info_text_.size() < 65536) info_text_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    close_fd(info_fd_);
  }
  // bwrap writes one JSON object once the sandbox is made.
  if (init_pid_ > 0 || info_text_.empty()) return;
  quelt::json info;
  std::string error;
  if (quelt::parse_strict(info_text_, info, error) && info.is_object()) {
    init_pid_ = static_cast<pid_t>(quelt::read_int(info, "/child-pid", -1));
    pid_ns_ = static_cast<unsigned long long>(quelt::read_int(info, "/pid-namespace", 0));
  }
}

void Sandbox::pump(const std::function<void(Stream, std::string)>& line) {
  read_info();
  read_fd(out_fd_, out_pending_, Stream::Stdout, line);
  read_fd(err_fd_, err_pending_, Stream::Stderr, line);
}

bool Sandbox::exited() {
  if (pid_ <= 0) return true;
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_code_ = status_code(status);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    reaped_ = true;
    return true;
  }
  return false;
}

std::vector<pid_t> Sandbox::members() const {
  std::vector<pid_t> pids;
  if (pid_ns_ == 0) return pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* ent = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == init_pid_) continue;
    if (ns_inode(static_cast<pid_t>(pid)) == pid_ns_) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

void Sandbox::stop() {
  if (!running()) return;
  read_info();
  std::vector<pid_t> pids = members();
  if (pids.empty()) {
    // Not set up yet, or only bwrap's init is left: ending bwrap ends the sandbox.
    ::kill(pid_, SIGTERM);
    return;
  }
  for (pid_t p : pids) ::kill(p, SIGTERM);
}

void Sandbox::kill() {
  if (!running()) return;
  read_info();
  if (init_pid_ > 0 && ns_inode(init_pid_) == pid_ns_) ::kill(init_pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool Sandbox::wait_exit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto drop = [](Stream, std::string) {};
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(drop);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string find_executable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

std::string probe_bubblewrap(const std::string& bwrap) {
  const std::string path = find_executable(bwrap);
  if (path.empty())
    return "bubblewrap (" + bwrap + ") is not installed — install Debian's bubblewrap package to run container images";
  const std::string true_bin = find_executable("true");
  if (true_bin.empty()) return "cannot check bubblewrap: no `true` command on the PATH";
  ExecPlan plan;
  plan.args = {path, "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--unshare-user", "--unshare-pid",
               "--unshare-ipc", "--unshare-uts", "--cap-drop", "ALL", "--die-with-parent", "--", true_bin};
  plan.env = {"PATH=/usr/bin:/bin"};
  plan.seal();
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return std::string("cannot check bubblewrap: ") + std::strerror(errno);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, parent, null_fd, null_fd, err[1], -1);
  ::close(err[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(err[0]);
    return std::string("cannot check bubblewrap: fork: ") + std::strerror(errno);
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool done = false;
  while (!done) {
    pollfd p{err[0], POLLIN, 0};
    ::poll(&p, 1, 50);
    char buf[1024];
    ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? ::read(err[0], buf, sizeof buf) : 0;
    if (n > 0 && text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
    if (::waitpid(pid, &status, WNOHANG) == pid) done = true;
    if (!done && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(err[0]);
      return "bubblewrap did not finish a test sandbox within 10 s";
    }
  }
  for (;;) {  // what is left in the pipe
    char buf[1024];
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    if (text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (std::size_t nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  return "bubblewrap cannot make a sandbox here (" + (text.empty() ? "exit status " + std::to_string(status_code(status)) : text) +
         ") — container images need user namespaces";
}

}  // namespace devplane::runtime
