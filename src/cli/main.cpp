// Process entry: one start, one outcome. Either the credential-helper protocol
// (chosen by the executable's name) or one parsed command and its exit status.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "command_tree.h"
#include "docker.h"
#include "output.h"
#include "session.h"

namespace {

// A closed standard stream would let a later open() take its number and receive
// output meant for the terminal; park it on /dev/null instead.
void reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) std::abort();
    if (null_fd != fd) {
      if (dup2(null_fd, fd) < 0) std::abort();
      close(null_fd);
    }
  }
}

// The stem of the last path component: the part before its last ".", unless
// that dot is the name's first character.
std::string_view invocation_stem(std::string_view argv0) {
  std::size_t slash = argv0.rfind('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);

  if (argc > 0 && invocation_stem(argv[0]) == "docker-credential-quelt") {
    std::exit(quelt::credential_helper(argc > 1 ? argv[1] : ""));
  }

  quelt::CommandTree tree;
  quelt::CommandTree::Outcome parsed = tree.parse(argc, argv);
  if (!parsed.invocation) std::exit(parsed.exit_status);
  const quelt::Invocation& invocation = *parsed.invocation;

  // Envelopes and events carry the top-level command's name, also for subcommands.
  quelt::Output out(std::string(invocation.command->family()), invocation.globals.json);
  quelt::Session session(invocation.globals, out);
  quelt::MaybeError err = invocation.run(session);
  if (!err) std::exit(0);
  out.error(*err);
  std::exit(err->exit_status());
}
