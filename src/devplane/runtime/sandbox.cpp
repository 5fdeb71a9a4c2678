/*
 * Supervises one bwrap process tree. start() passes three pipes to bwrap: stdout, stderr and the
 * info descriptor, on which bwrap reports the PID of the sandbox's init and its PID namespace.
 * pump() drains all three without blocking. members() uses that namespace to find the processes
 * inside through /proc. stop() sends them SIGTERM, and kill() ends init and bwrap. wait_exit()
 * polls exited() and keeps pumping meanwhile.
 */
#include "runtime/sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "json_util.h"

namespace devplane::runtime {
namespace {

// The longest line handed on: longer complete lines are cut to this size, and an unfinished line
// that grows past it is handed on cut and then dropped.
constexpr std::size_t kMaxLine = 16 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads the /proc/<pid>/ns/pid link and returns the number between its brackets. It gives 0 when
// the process is gone or the text has no bracket, and 0 never equals a known pid_ns_.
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

// Only the parent's read ends are closed here; the bwrap process itself is left to bwrap_.
Sandbox::~Sandbox() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(info_fd_);
}  // bwrap_, still running, is killed with its whole tree and reaped

quelt::Expected<bool, std::string> Sandbox::start(const SandboxSpec& spec) {
  if (bwrap_.started()) return quelt::fail(std::string("sandbox already started"));
  SpawnOptions o;
  // The "--info-fd 3" must stay in step with the descriptor list passed to bwrap_.start below,
  // whose fourth entry is the info pipe's write end.
  o.argv = {spec.bwrap,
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
    o.argv.push_back("--hostname");
    o.argv.push_back(spec.hostname);
  }
  o.argv.push_back("--");
  for (const auto& a : spec.argv) o.argv.push_back(a);
  o.env = spec.env;
  o.base = BaseEnvironment::Empty;
  o.death_signal = SIGKILL;

  // Every end is O_CLOEXEC, and each failing pipe2 closes the pipes already made, so no descriptor
  // leaks on an early return.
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
  // The parent closes its copies of the write ends straight after the spawn. If it kept them, a
  // read would never see end of stream after bwrap exits.
  auto started = bwrap_.start(o, {-1, out[1], err[1], info[1]});
  ::close(out[1]);
  ::close(err[1]);
  ::close(info[1]);
  if (!started) {
    ::close(out[0]), ::close(err[0]), ::close(info[0]);
    return started;
  }
  // Non-blocking, so read_fd and read_info stop at EAGAIN instead of waiting in pump().
  for (int fd : {out[0], err[0], info[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  out_fd_ = out[0];
  err_fd_ = err[0];
  info_fd_ = info[0];
  return true;
}

// Closed streams drop out, so the list is empty once all three have ended.
std::vector<int> Sandbox::poll_fds() const {
  std::vector<int> fds;
  for (int fd : {out_fd_, err_fd_, info_fd_})
    if (fd >= 0) fds.push_back(fd);
  return fds;
}

// Reads until EAGAIN or end of stream. Each read is appended to `pending` and every complete line
// is split off: with pending "ab\r\ncd", "ab" is handed on (the CR removed) and "cd" waits for
// more.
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

// Collects bwrap's info text, keeping it only while it is under 64 KiB. A parse is tried after
// each call until init_pid_ is set, so a JSON object that has only half arrived just fails and is
// tried again on the next pump.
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
    // A missing "/child-pid" leaves init_pid_ at -1, so the next call parses again.
    init_pid_ = static_cast<pid_t>(quelt::read_int(info, "/child-pid", -1));
    pid_ns_ = static_cast<unsigned long long>(quelt::read_int(info, "/pid-namespace", 0));
  }
}

// Info is read first so the namespace is known as early as possible for stop() and kill().
void Sandbox::pump(const std::function<void(Stream, std::string)>& line) {
  read_info();
  read_fd(out_fd_, out_pending_, Stream::Stdout, line);
  read_fd(err_fd_, err_pending_, Stream::Stderr, line);
}

// Also true for a sandbox never started, so wait_exit then returns at once.
bool Sandbox::exited() { return !bwrap_.started() || !bwrap_.running(); }

// Scans the numeric entries of /proc and keeps every process whose PID namespace inode equals
// pid_ns_, skipping bwrap's init. The result is empty until the info has been parsed.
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
  const std::vector<pid_t> pids = members();
  if (pids.empty()) {
    // Not made yet, the command not started yet, or only bwrap's init left:
    // nothing inside has anything to finish. (Ending bwrap alone would leave its
    // init running when the kernel has not yet been told to end it with bwrap.)
    kill();
    return;
  }
  // The init is not in the list, so each process the command started gets SIGTERM, and the sandbox
  // ends when they exit.
  for (pid_t p : pids) ::kill(p, SIGTERM);
}

// Init gets SIGKILL only while its PID still shows the sandbox's namespace, so a PID that has been
// reused is left alone; bwrap itself is killed after it.
void Sandbox::kill() {
  if (!running()) return;
  read_info();
  if (init_pid_ > 0 && ns_inode(init_pid_) == pid_ns_) ::kill(init_pid_, SIGKILL);
  bwrap_.kill();
}

// Output is pumped and dropped while waiting, so a child blocked on a full pipe can still finish.
// It checks every 10 ms and returns false at the deadline; a timeout of 0 checks once.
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

// Runs `true` in a sandbox over the host's root mounted read-only, with a 10 s limit. An empty
// result means bwrap works; otherwise the text says why.
std::string probe_bubblewrap(const std::string& bwrap) {
  const std::string path = find_executable(bwrap);
  if (path.empty())
    return "bubblewrap (" + bwrap + ") is not installed — install Debian's bubblewrap package to run container images";
  const std::string true_bin = find_executable("true");
  if (true_bin.empty()) return "cannot check bubblewrap: no `true` command on the PATH";
  SpawnOptions o;
  o.argv = {path, "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--unshare-user", "--unshare-pid",
            "--unshare-ipc", "--unshare-uts", "--cap-drop", "ALL", "--die-with-parent", "--", true_bin};
  o.env = {"PATH=/usr/bin:/bin"};
  o.base = BaseEnvironment::Empty;
  o.death_signal = SIGKILL;
  auto done = run_tool(o, "", 10);
  if (!done) return "cannot check bubblewrap: " + done.error();
  // run_tool's status -1 is reported as the time limit running out.
  if (done->status == -1) return "bubblewrap did not finish a test sandbox within 10 s";
  if (done->status == 0) return {};
  // Only the first 4096 bytes are looked at. After trailing newlines and spaces are trimmed, the
  // last line is kept: "warn\nno permission\n" gives "no permission".
  std::string text = done->output.substr(0, 4096);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (std::size_t nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  return "bubblewrap cannot make a sandbox here (" + (text.empty() ? "exit status " + std::to_string(done->status) : text) +
         ") — container images need user namespaces";
}

}  // namespace devplane::runtime
