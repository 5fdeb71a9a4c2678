/*
 * Starts and supervises child processes. spawn forks a long-lived child whose stdout and stderr
 * are appended to a log file. run_tool forks a short-lived one and drives its stdin and combined
 * output through pipes until it exits or a deadline passes. Both build argv and envp in the parent
 * with prepare, then fork into exec_child, which rewires descriptors, resets the signal mask,
 * enters the directory, switches user and sets the death signal before execve. child_alive and
 * stop_child reap children and set the caller's pid to -1 once they have.
 */
#include "resources/child_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "db/state_files.h"

namespace devplane {
namespace {

// Runs in the child after fork: no allocation-heavy work, only system calls.
[[noreturn]] void exec_child(const SpawnOptions& o, pid_t parent, int in_fd, int out_fd,
                             const std::vector<char*>& argv, const std::vector<char*>& envp) {
  // dup2 clears close-on-exec on the copy, so descriptors the parent opened with O_CLOEXEC still
  // become the child's 0, 1 and 2. A negative descriptor leaves the inherited one in place.
  if (in_fd >= 0) ::dup2(in_fd, 0);
  if (out_fd >= 0) {
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
  }
  ::close_range(3, ~0U, 0);
  // The signal mask survives fork and execve, so without this reset a child started from a thread
  // that blocks signals would ignore SIGTERM and SIGINT.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  // The directory is entered with devplane's credentials, before the user switch. Every failure in
  // the child exits with 127, so run_tool reports status 127 and the message lands in the log or
  // output pipe.
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
    ::dprintf(2, "cannot enter %s: %s\n", o.cwd.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  // setgroups and setgid both need privilege, so they must come before setuid gives it up.
  if (o.run_as) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(o.run_as->gid) != 0 || ::setuid(o.run_as->uid) != 0) {
      ::dprintf(2, "cannot switch to uid %u: %s\n", static_cast<unsigned>(o.run_as->uid), std::strerror(errno));
      ::_exit(127);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, o.death_signal);
  // `parent` was taken before fork. If devplane died before prctl, the child has been reparented
  // and the death signal would never come, so it exits here.
  if (::getppid() != parent) ::_exit(127);
  ::execve(argv[0], argv.data(), envp.data());
  ::dprintf(2, "cannot start %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

// Keeps the strings and pointer arrays alive across fork, so the child only reads them. envp
// points into `env`; argv points into the caller's SpawnOptions.
struct Prepared {
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

void prepare(const SpawnOptions& o, Prepared& p) {
  // The defaults come first and the caller's entries are appended, so a name given in o.env is
  // passed twice.
  p.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "LC_ALL=C"};
  p.env.insert(p.env.end(), o.env.begin(), o.env.end());
  // execve takes non-const pointers and does no PATH search, so argv[0] must be a full path.
  for (const auto& a : o.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const auto& e : p.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
}

}  // namespace

// An empty optional (devplane not root) means children keep devplane's own user.
quelt::Expected<std::optional<RunAs>, std::string> postgres_user() {
  if (::geteuid() != 0) return std::optional<RunAs>();
  struct passwd* pw = ::getpwnam("postgres");
  if (!pw) return quelt::fail(std::string("devplane runs as root and there is no `postgres` user to run PostgreSQL"));
  return std::optional<RunAs>(RunAs{pw->pw_uid, pw->pw_gid});
}

quelt::Expected<pid_t, std::string> spawn(const SpawnOptions& o) {
  Prepared p;
  prepare(o, p);
  // The 0600 mode applies only when the file is created.
  int log_fd = ::open(o.log_path.empty() ? "/dev/null" : o.log_path.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return quelt::fail("cannot open " + o.log_path + ": " + std::strerror(errno));
  // The owner change is skipped for /dev/null, and its failure is ignored.
  if (o.run_as && !o.log_path.empty()) (void)::fchown(log_fd, o.run_as->uid, o.run_as->gid);
  // If this open fails (-1), exec_child leaves the inherited stdin.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(o, parent, null_fd, log_fd, p.argv, p.envp);
  // errno is saved before the close calls can overwrite it.
  int e = errno;
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) return quelt::fail(std::string("fork: ") + std::strerror(e));
  return pid;
}

// Each poll round feeds stdin and collects output in one loop, so a child that fills its output
// pipe before reading all input cannot block against the parent.
quelt::Expected<Finished, std::string> run_tool(const SpawnOptions& o, const std::string& input, int timeout_s) {
  Prepared p;
  prepare(o, p);
  // `in` is the child's stdin pipe and `out` its stdout/stderr pipe.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return quelt::fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return quelt::fail(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The parent must drop its copy of out[1], or read never sees end-of-file after the child exits.
  if (pid == 0) exec_child(o, parent, in[0], out[1], p.argv, p.envp);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return quelt::fail(std::string("fork: ") + std::strerror(errno));
  }
  Finished f;
  std::size_t written = 0;
  // Closing at once gives the child end-of-file on its first read.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool out_open = true;
  while (out_open && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // The 200 ms timeout lets the deadline be rechecked while the child is silent. When only one
    // descriptor is passed, fds[1].revents stays 0.
    if (::poll(fds, in[1] >= 0 ? 2 : 1, 200) < 0 && errno != EINTR) break;
    if (in[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A partial write only advances `written`. For example, 10000 bytes may go as 4096 and then
      // 5904. A failed write, such as when the child has closed stdin, closes the pipe, and later
      // polls skip it.
      if (n < 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    // read returns 0 only once every holder of the write end has closed it, which ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) f.output.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) out_open = false;
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  // A poll failure other than EINTR also lands here, with status -1.
  if (out_open) {  // the deadline passed
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    f.status = -1;
    return f;
  }
  ::waitpid(pid, &status, 0);
  // For example, exit(3) gives 3, and death by SIGTERM (15) gives 143.
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

// waitpid returns 0 while the child runs. It returns the pid once the child is reaped, or -1 if it
// cannot wait for it; both of these clear `pid`.
bool child_alive(pid_t& pid) {
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) return true;
  pid = -1;
  return false;
}

// Checks every 20 ms. A grace_s of 0 goes straight to SIGKILL.
void stop_child(pid_t& pid, int signal, int grace_s) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_s);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) != 0) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

std::string log_tail(const std::string& path, std::size_t max) {
  auto text = read_text(path);
  if (!text) return {};
  // For example, a 1000-byte log with max 400 keeps bytes 600 to 999, which may start mid-line.
  // The trailing newlines and spaces are then trimmed.
  std::string t = text->size() > max ? text->substr(text->size() - max) : *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// A bind that succeeds and is closed at once. The answer holds only for that moment.
bool port_free(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // As the servers themselves bind: a port whose last connections linger in
  // TIME_WAIT is free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // bind is only tried for a dotted IPv4 address. Anything else, like a failed socket, answers
  // false.
  bool ok = ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace devplane
