// `quelt mcp`: quelt's commands as the tools of an MCP server on standard input
// and output.
//
// The protocol itself is pure (mcp/session.h): a line in, messages and work out.
// This file does the work. A tool call runs this very executable as a child with
// the command's words and --json, so that a call's behaviour, requests and files
// are exactly those of the command typed in a terminal: the child's event lines
// become progress notifications as they arrive, and its envelope and exit status
// become the result. One thread waits on everything with poll(): the client's
// messages, every running child's output and the signals that end the server, so
// a ping or a cancellation is answered while a deploy is still converging.
//
// A cancelled call gets what Ctrl-C would give the command: SIGINT, and no answer;
// what the platform already started goes on. A child that ignores it is killed a
// few seconds later. When the client closes our input (the protocol's way of
// ending a session) or a signal ends the server, every running call is
// interrupted the same way before the server exits.
//
// Standard output carries nothing but JSON-RPC messages, one per line; the
// server's own notes go to standard error and never include a call's arguments,
// which may hold secret values.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <list>

#include "child_process.h"
#include "command_table.h"
#include "command_tree.h"
#include "mcp/result.h"
#include "mcp/session.h"
#include "mcp_tools.h"
#include "session.h"

namespace quelt {
namespace {

using Clock = std::chrono::steady_clock;

struct McpOptions {
  bool allow_writes = false;
  bool allow_destroy = false;
  bool allow_secrets = false;
  bool print_config = false;
};

// How long a call that was told to stop may take before it is killed.
constexpr auto kInterruptGrace = std::chrono::seconds(5);
// A message larger than this is refused rather than buffered.
constexpr std::size_t kMaxMessage = 16u << 20;

int g_signal_pipe = -1;

void on_signal(int) {
  const char byte = 1;
  ssize_t ignored = ::write(g_signal_pipe, &byte, 1);
  (void)ignored;
}

void note(const std::string& text) { write_stderr("quelt mcp: " + text + "\n"); }

void send(const json& message) { write_stdout(dump_compact(message) + "\n"); }

std::string self_program() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string seconds_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms / 100 % 10) + " s";
}

std::string tier_text(const mcp::Tier& tier) {
  std::string text = "read-only";
  if (tier.writes) text += ", writes";
  if (tier.destroy) text += ", destroy";
  if (tier.secrets) text += ", secrets";
  return text;
}

// The server's own flags as a client's configuration starts it again.
json client_config(const Globals& globals, const McpOptions& c) {
  json args = json::array();
  if (globals.api) args.insert(args.end(), {"--api", *globals.api});
  if (globals.project) args.insert(args.end(), {"--project", *globals.project});
  if (globals.app) args.insert(args.end(), {"--app", *globals.app});
  args.push_back("mcp");
  if (c.allow_writes) args.push_back("--allow-writes");
  if (c.allow_destroy) args.push_back("--allow-destroy");
  if (c.allow_secrets) args.push_back("--allow-secrets");
  std::string program = self_program();
  return {{"mcpServers", {{"quelt", {{"command", program.empty() ? "quelt" : program}, {"args", args}}}}}};
}

struct Running {
  mcp::Call call;
  ChildProcess child;
  std::string out;
  std::string err;
  std::size_t scanned = 0;  // bytes of `out` already looked at for event lines
  std::int64_t events = 0;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> interrupted;  // when SIGINT was sent
  bool killed = false;
  bool cancelled = false;  // nobody waits for the answer
};

class Server {
 public:
  Server(mcp::Session session, std::string program, std::vector<std::string> base_args)
      : session_(std::move(session)), program_(std::move(program)), base_args_(std::move(base_args)) {}

  // Serves until the client closes our input or a signal arrives, and every call has ended.
  void run(int signal_fd) {
    for (;;) {
      if (!input_open_ && running_.empty()) return;
      std::vector<pollfd> fds;
      if (input_open_) fds.push_back({0, POLLIN, 0});
      fds.push_back({signal_fd, POLLIN, 0});
      for (const Running& r : running_) {
        if (r.child.out >= 0) fds.push_back({r.child.out, POLLIN, 0});
        if (r.child.err >= 0) fds.push_back({r.child.err, POLLIN, 0});
      }
      const bool waiting_for_interrupted = std::any_of(running_.begin(), running_.end(), [](const Running& r) {
        return r.interrupted.has_value() && !r.killed;
      });
      int ready = ::poll(fds.data(), fds.size(), waiting_for_interrupted ? 200 : -1);
      if (ready < 0 && errno != EINTR) {
        note(std::string("poll failed: ") + std::strerror(errno));
        stop_all();
        input_open_ = false;
      }
      for (const pollfd& p : fds) {
        if (p.fd == signal_fd && p.revents) {
          char buf[64];
          while (::read(signal_fd, buf, sizeof buf) > 0) {
          }
          note("stopping on a signal");
          input_open_ = false;
          stop_all();
        }
      }
      if (input_open_ && fds[0].fd == 0 && fds[0].revents) read_input();
      for (auto it = running_.begin(); it != running_.end();) {
        it = pump(it);
      }
      kill_overdue();
    }
  }

 private:
  void read_input() {
    char buf[65536];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      // The client ended the session; a last line without its newline still counts.
      if (!skipping_ && !pending_.empty()) handle(pending_);
      pending_.clear();
      input_open_ = false;
      stop_all();
      return;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!skipping_) handle(std::string_view(pending_).substr(start, end - start));
      skipping_ = false;
    }
    pending_.erase(0, start);
    if (skipping_) {
      pending_.clear();  // still inside the line that was too large
    } else if (pending_.size() > kMaxMessage) {
      send(mcp::error_response(nullptr, mcp::kParseError, "message too large"));
      pending_.clear();
      skipping_ = true;  // the rest of this line is dropped too
    }
  }

  void handle(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    mcp::Reaction r = session_.receive(line);
    for (const json& m : r.send) send(m);
    if (r.cancel) cancel(*r.cancel);
    if (r.start) start(std::move(*r.start));
  }

  void start(mcp::Call call) {
    std::vector<std::string> argv = {"quelt"};
    argv.insert(argv.end(), base_args_.begin(), base_args_.end());
    argv.insert(argv.end(), call.invocation.args.begin(), call.invocation.args.end());
    Expected<ChildProcess, std::string> child = start_child(program_, argv, call.invocation.input, SIGINT);
    if (!child) {
      note(call.tool + ": " + child.error());
      send(mcp::response(call.id, mcp::refused_result("failure", "cannot run quelt: " + child.error())));
      return;
    }
    note(call.tool + ": started");
    Running r;
    r.call = std::move(call);
    r.child = *child;
    running_.push_back(std::move(r));
  }

  void cancel(const json& id) {
    for (Running& r : running_) {
      if (r.call.id != id || r.cancelled) continue;
      r.cancelled = true;
      interrupt(r);
      note(r.call.tool + ": cancelled by the client");
    }
  }

  static void interrupt(Running& r) {
    if (r.interrupted) return;
    ::kill(r.child.pid, SIGINT);
    r.interrupted = Clock::now();
  }

  // Nobody will read the answers: every call is interrupted as Ctrl-C would.
  void stop_all() {
    for (Running& r : running_) {
      r.cancelled = true;
      interrupt(r);
    }
  }

  void kill_overdue() {
    for (Running& r : running_) {
      if (r.interrupted && !r.killed && Clock::now() - *r.interrupted > kInterruptGrace) {
        ::kill(r.child.pid, SIGKILL);
        r.killed = true;
      }
    }
  }

  // Reads what the call printed, forwards its events, and answers once it has ended.
  std::list<Running>::iterator pump(std::list<Running>::iterator it) {
    Running& r = *it;
    if (r.child.out >= 0 && !drain(r.child.out, r.out)) {
      ::close(r.child.out);
      r.child.out = -1;
    }
    if (r.child.err >= 0 && !drain(r.child.err, r.err)) {
      ::close(r.child.err);
      r.child.err = -1;
    }
    for (std::size_t end; (end = r.out.find('\n', r.scanned)) != std::string::npos; r.scanned = end + 1) {
      if (r.cancelled) continue;
      std::string_view line = std::string_view(r.out).substr(r.scanned, end - r.scanned);
      if (auto progress = mcp::progress_notification(r.call.progress_token, r.events + 1, line)) {
        ++r.events;
        send(*progress);
      }
    }
    if (r.child.out >= 0 || r.child.err >= 0) return std::next(it);

    const int status = wait_child(r.child.pid);
    if (r.cancelled) {
      note(r.call.tool + ": stopped after " + seconds_since(r.started));
    } else {
      note(r.call.tool + ": exit " + std::to_string(status) + " after " + seconds_since(r.started));
      send(mcp::response(r.call.id, mcp::tool_result(r.call.title, {std::move(r.out), std::move(r.err), status})));
    }
    return running_.erase(it);
  }

  mcp::Session session_;
  std::string program_;
  std::vector<std::string> base_args_;
  std::list<Running> running_;
  std::string pending_;
  bool skipping_ = false;
  bool input_open_ = true;
};

MaybeError cmd_mcp(Session& s, const McpOptions& c) {
  const Output& out = s.out();
  const Globals& globals = s.globals();
  // 1. The configuration snippet needs nothing else.
  if (c.print_config) {
    json config = client_config(globals, c);
    if (!out.is_json()) write_stdout(dump_pretty(config) + "\n");
    out.success(std::move(config));
    return std::nullopt;
  }

  // 2. The tools, from the same command tree the command line parses.
  const mcp::Tier tier{c.allow_writes, c.allow_destroy, c.allow_secrets};
  CommandTree tree;
  json defaults = json::object();
  if (globals.project) defaults["project"] = *globals.project;
  if (globals.app) defaults["app"] = *globals.app;
  mcp::Session session(mcp_tools(tree), tier, std::move(defaults), {"quelt", QUELT_VERSION});

  // 3. The executable every call runs, with the server's own API base.
  const std::string program = self_program();
  if (program.empty()) return make_error(Code::Failure, "cannot find the quelt executable (/proc/self/exe)");
  std::vector<std::string> base_args = {"--json"};
  if (globals.api) base_args.push_back("--api=" + *globals.api);

  // 4. Signals end the session through the poll loop.
  int signal_pipe[2];
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return make_error(Code::Failure, std::string("cannot make a pipe: ") + std::strerror(errno));
  g_signal_pipe = signal_pipe[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  note("serving " + std::to_string(session.listed().size()) + " tools (" + tier_text(tier) + ")" +
       (::isatty(0) ? "; waiting for an MCP client on standard input — see `quelt mcp --print-config`" : ""));
  Server server(std::move(session), program, std::move(base_args));
  server.run(signal_pipe[0]);
  return std::nullopt;
}

}  // namespace

Run mcp_command(CLI::App& app, Options& options) {
  McpOptions& o = options.get<McpOptions>();
  app.add_flag("--allow-writes", o.allow_writes,
               "Also offer the tools that change things (deploy, scale, secrets set, pg create, …)");
  app.add_flag("--allow-destroy", o.allow_destroy,
               "Also offer the destructive tools (destroy, pg destroy, domains remove, secrets unset); each call "
               "needs the argument `yes: true`");
  app.add_flag("--allow-secrets", o.allow_secrets,
               "Also offer the tools whose answer carries a secret value (pg uri; pg create and env pull with "
               "--allow-writes)");
  app.add_flag("--print-config", o.print_config,
               "Print the JSON an MCP client's configuration takes to start this server (with these flags), and exit");
  return run_with(o, cmd_mcp);
}

}  // namespace quelt
