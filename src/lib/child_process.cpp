#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "fd_io.h"

namespace quelt {
namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A pipe whose both ends close on exec; the child's end is moved onto its stream by dup2.
bool cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// The input in an unlinked temporary file, read from its start: the child can read
// it at its own pace while this process never blocks writing to it.
Expected<int, std::string> input_descriptor(const std::optional<std::string>& input) {
  if (!input) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error("cannot open /dev/null"));
    return fd;
  }
  std::FILE* file = std::tmpfile();
  if (!file) return fail(system_error("cannot make a temporary file"));
  int fd = ::dup(::fileno(file));
  std::fclose(file);
  if (fd < 0) return fail(system_error("cannot duplicate a descriptor"));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (int err = write_all(fd, *input); err != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    errno = err ? err : errno;
    std::string message = system_error("cannot write the input");
    ::close(fd);
    return fail(message);
  }
  return fd;
}

int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

}  // namespace

Expected<ChildProcess, std::string> start_child(const std::string& program, const std::vector<std::string>& argv,
                                                const std::optional<std::string>& input, int parent_death_signal) {
  Expected<int, std::string> in = input_descriptor(input);
  if (!in) return fail(in.error());
  int out[2], err[2];
  if (!cloexec_pipe(out)) {
    std::string message = system_error("cannot make a pipe");
    ::close(*in);
    return fail(message);
  }
  if (!cloexec_pipe(err)) {
    std::string message = system_error("cannot make a pipe");
    ::close(*in), ::close(out[0]), ::close(out[1]);
    return fail(message);
  }

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  // Signals wait until the child has put its handlers back to the defaults: one
  // caught between fork and exec would run this process's handler in the child.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
          current.sa_handler != SIG_DFL) {
        ::sigaction(sig, &fallback, nullptr);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
#ifdef __linux__
    if (parent_death_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, parent_death_signal);
      if (::getppid() != parent) _exit(127);
    }
#else
    (void)parent_death_signal;
    (void)parent;
#endif
    if (::dup2(*in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) _exit(127);
    ::execv(program.c_str(), args.data());
    const char msg[] = "quelt: cannot start the command\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(*in);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    errno = fork_errno;
    return fail(system_error("cannot start a process"));
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  return ChildProcess{pid, out[0], err[0]};
}

bool drain(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int wait_child(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return status_of(raw);
}

std::optional<int> reap_child(pid_t pid) {
  int raw = 0;
  pid_t got = ::waitpid(pid, &raw, WNOHANG);
  if (got == pid) return status_of(raw);
  return std::nullopt;
}

}  // namespace quelt
