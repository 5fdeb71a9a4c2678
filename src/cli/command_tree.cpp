#include "command_tree.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.h"
#include "output.h"

namespace quelt {
namespace {

// Lists a subcommand by its name alone, so that hidden aliases (`db`) stay hidden.
class Formatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), column_width_);
    return out.str();
  }
};

// Integer values are checked as text first: the parser's own conversion would
// wrap "-1" into a huge unsigned value and accept digits past the 64-bit range.
bool parses_as(const std::string& text, bool is_signed) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  if (is_signed) {
    std::strtoll(text.c_str(), &end, 10);
  } else {
    if (text.find('-') != std::string::npos) return false;
    std::strtoull(text.c_str(), &end, 10);
  }
  return errno == 0 && end && *end == '\0' && !std::isspace(static_cast<unsigned char>(text[0]));
}

const CLI::Validator kSigned64(
    [](std::string& text) {
      return parses_as(text, true) ? std::string() : "not a signed 64-bit integer: " + text;
    },
    "", kSigned64Validator);
const CLI::Validator kUnsigned64(
    [](std::string& text) {
      return parses_as(text, false) ? std::string() : "not a non-negative 64-bit integer: " + text;
    },
    "", kUnsigned64Validator);

constexpr const char* kGlobalsFooter =
    "Global options (accepted before or after the command): --json, --api API, --project PROJECT, -a/--app APP";

}  // namespace

struct CommandTree::Impl {
  CLI::App app{kProgramDescription, kProgramName};
  Cli globals;

  // Storage that the options write into, one value per command.
  cmd::Login login;
  cmd::ConfigureDocker configure_docker;
  cmd::Init init;
  cmd::Launch launch;
  cmd::Deploy deploy;
  cmd::Logs logs;
  cmd::LogsStats logs_stats;
  cmd::LogsSql logs_sql;
  cmd::Rollback rollback;
  cmd::Destroy destroy;
  cmd::Events events;
  cmd::Docs docs;
  cmd::Scale scale;
  cmd::Run run;
  cmd::SecretsSet secrets_set;
  cmd::SecretsUnset secrets_unset;
  cmd::SecretsImport secrets_import;
  cmd::DomainsAdd domains_add;
  cmd::DomainsRemove domains_remove;
  cmd::DomainsCheck domains_check;
  cmd::ProjectsUse projects_use;
  cmd::PgCreate pg_create;
  cmd::PgFailover pg_failover;
  cmd::PgUri pg_uri;
  cmd::PgAttach pg_attach;
  cmd::PgDestroy pg_destroy;
  std::string completions_shell;
  cmd::Skill skill;
  cmd::Mcp mcp;
  cmd::CredentialHelper credential_helper;
  std::vector<std::string> help_words;

  // How each parsed leaf turns into a Cmd, in declaration order.
  struct Leaf {
    CLI::App* app;
    std::function<Cmd()> make;
  };
  std::vector<Leaf> leaves;
  // Commands that print their help when called without a subcommand.
  std::vector<CLI::App*> groups;
  // Hidden per-command version flags: -V is accepted at the top level only.
  std::vector<CLI::Option*> stray_version_flags;
  CLI::App* help_cmd = nullptr;
  CLI::App* run_cmd = nullptr;

  Impl() { build(); }

  CLI::App* command(CLI::App& parent, const char* name, const char* about) {
    CLI::App* sub = parent.add_subcommand(name, about);
    sub->formatter(parent.get_formatter());
    sub->footer(kGlobalsFooter);
    stray_version_flags.push_back(sub->add_flag("-V,--version")->group(""));
    return sub;
  }

  template <class T>
  void leaf(CLI::App* sub, T& value) {
    leaves.push_back({sub, [&value] { return Cmd(value); }});
  }
  template <class Outer, class T>
  void nested_leaf(CLI::App* sub, T& value) {
    leaves.push_back({sub, [&value] { return Cmd(Outer{value}); }});
  }
  void empty_leaf(CLI::App* sub, std::function<Cmd()> make) { leaves.push_back({sub, std::move(make)}); }

  void build() {
    app.formatter(std::make_shared<Formatter>());
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + QUELT_VERSION);

    app.add_flag("--json", globals.json,
                 "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code");
    app.add_option("--api", globals.api, "Override the API base (else $QUELT_API, else the compiled default)")
        ->type_name("API");
    app.add_option("--project", globals.project,
                   "Override the project (else app.toml's `project`, else the saved context)")
        ->type_name("PROJECT");
    app.add_option("-a,--app", globals.app, "Override the app name (else app.toml's `app`)")->type_name("APP");

    CLI::App* c;

    c = command(app, "login", "Log in via your identity provider (browser), through the tessel broker");
    c->add_option("--email", login.email)->type_name("EMAIL");
    c->add_flag("--no-browser", login.no_browser,
                "Don't open/expect a local browser — print a URL to open on any device and poll for the result. "
                "Auto-enabled over SSH. Use this for remote/headless shells where the loopback callback can't "
                "reach your terminal");
    leaf(c, login);

    c = command(app, "logout", "Clear the cached login (best-effort server-side revoke)");
    empty_leaf(c, [] { return cmd::Logout{}; });

    c = command(app, "whoami", "Show the current identity / auth mode");
    empty_leaf(c, [] { return cmd::Whoami{}; });

    c = command(app, "configure-docker", "Wire docker up to authenticate to the registry via quelt");
    configure_docker.registry = kDefaultRegistryHost;
    c->add_option("--registry", configure_docker.registry)->type_name("REGISTRY")->capture_default_str();
    leaf(c, configure_docker);

    c = command(app, "init", "Write an `app.toml` in the current directory (no server effects)");
    c->add_option("--name", init.name)->type_name("NAME");
    c->add_option("--image", init.image)->type_name("IMAGE");
    c->add_option("--port", init.port)->check(kSigned64)->type_name("PORT");
    c->add_option("--kind", init.kind)->type_name("KIND")->capture_default_str();
    leaf(c, init);

    c = command(app, "launch", "Sugar: `init` + `deploy` (the < 5-min demo)");
    c->add_option("--name", launch.name)->type_name("NAME");
    c->add_option("--image", launch.image)->type_name("IMAGE");
    c->add_option("--port", launch.port)->check(kSigned64)->type_name("PORT");
    c->add_option("--kind", launch.kind)->type_name("KIND")->capture_default_str();
    c->add_flag("--detach", launch.detach);
    c->add_option("--timeout", launch.timeout)->type_name("TIMEOUT")->capture_default_str();
    leaf(c, launch);

    c = command(app, "deploy", "Deploy the app.toml spec (create-or-update), stream events → converged");
    c->add_option("--image", deploy.image)->type_name("IMAGE");
    c->add_flag("--detach", deploy.detach);
    c->add_option("--timeout", deploy.timeout)->type_name("TIMEOUT")->capture_default_str();
    leaf(c, deploy);

    c = command(app, "status", "Phase, version, replicas ready, URL");
    empty_leaf(c, [] { return cmd::Status{}; });

    c = command(app, "logs",
                "The app's logs — tail by default; a time flag switches to query mode (ADR-0062 S2)");
    build_logs(c);

    c = command(app, "open", "Print (or open) the app's URL");
    empty_leaf(c, [] { return cmd::Open{}; });

    c = command(app, "releases", "Release history: version, image, who, when, outcome");
    empty_leaf(c, [] { return cmd::Releases{}; });

    c = command(app, "rollback", "Roll back to an earlier version (new deployment from an old snapshot)");
    c->add_option("--to", rollback.to)->check(kSigned64)->type_name("TO");
    leaf(c, rollback);

    c = command(app, "destroy", "Destroy the app (level-triggered teardown)");
    c->add_flag("--yes", destroy.yes);
    leaf(c, destroy);

    c = command(app, "validate", "Lint app.toml (+ required fields per kind)");
    empty_leaf(c, [] { return cmd::Validate{}; });

    c = command(app, "diff", "Diff app.toml against the server's desired state");
    empty_leaf(c, [] { return cmd::Diff{}; });

    c = command(app, "events", "The reconciler timeline for the app");
    c->add_flag("-f,--follow", events.follow);
    leaf(c, events);

    c = command(app, "doctor", "Connectivity, auth, and DNS checks for the app");
    empty_leaf(c, [] { return cmd::Doctor{}; });

    c = command(app, "docs", "The complete machine-readable command + schema reference");
    c->add_flag("--full", docs.full);
    leaf(c, docs);

    c = command(app, "sizes", "The instance-size catalog");
    empty_leaf(c, [] { return cmd::Sizes{}; });

    c = command(app, "scale", "Server-side patch of replicas / size (the imperative escape hatch)");
    c->add_option("--replicas", scale.replicas)->check(kSigned64)->type_name("REPLICAS");
    c->add_option("--size", scale.size)->type_name("SIZE");
    leaf(c, scale);

    c = command(app, "run",
                "Run a one-off job for the app (a settled run, e.g. a migration): `quelt run [--image REF] -- cmd`");
    c->add_option("--image", run.image)->type_name("IMAGE");
    c->add_option("command", run.command, "The command to run (after `--`)")->type_name("COMMAND");
    run_cmd = c;
    leaf(c, run);

    c = command(app, "runs", "List the app's one-off runs (history)");
    empty_leaf(c, [] { return cmd::Runs{}; });

    build_secrets(command(app, "secrets", "Manage the app's secrets (project secret `app-<name>`)"));
    build_domains(command(app, "domains", "Manage the app's custom domains"));
    build_projects(command(app, "projects", "Project context"));
    build_pg(command(app, "pg",
                     "Managed databases (ADR-0047): order one next to your app and get a connection string. "
                     "`--offering` picks the engine — `postgres` by default, `valkey` for the in-memory one"));

    c = command(app, "completions", "Generate a shell completion script");
    c->add_option("shell", completions_shell)
        ->type_name("SHELL")
        ->required()
        ->check(CLI::IsMember({"bash", "elvish", "fish", "powershell", "zsh"}));
    empty_leaf(c, [this] { return cmd::Completions{shell_from(completions_shell)}; });

    c = command(app, "skill", "Print the bundled Claude Code skill, or install it into ~/.claude/skills");
    c->add_flag("--install", skill.install, "Write the skill to the Claude Code skills dir instead of printing it");
    c->add_option("--dir", skill.dir, "Target skill directory (default: ~/.claude/skills/quelt)")->type_name("DIR");
    leaf(c, skill);

    c = command(app, "mcp",
                "Serve quelt's commands as MCP tools on stdin/stdout for coding agents (read-only unless allowed)");
    c->add_flag("--allow-writes", mcp.allow_writes,
                "Also offer the tools that change things (deploy, scale, secrets set, pg create, …)");
    c->add_flag("--allow-destroy", mcp.allow_destroy,
                "Also offer the destructive tools (destroy, pg destroy, domains remove, secrets unset); each call "
                "needs the argument `yes: true`");
    c->add_flag("--allow-secrets", mcp.allow_secrets,
                "Also offer the tools whose answer carries a secret value (pg uri; pg create with --allow-writes)");
    c->add_flag("--print-config", mcp.print_config,
                "Print the JSON an MCP client's configuration takes to start this server (with these flags), "
                "and exit");
    leaf(c, mcp);

    c = command(app, "credential-helper",
                "The Docker/Podman credential-helper protocol (hidden; normally reached via the "
                "`docker-credential-quelt` symlink, not invoked by name)");
    c->group("");
    c->add_option("verb", credential_helper.verb, "One of: get | store | erase | list")->type_name("VERB")->required();
    leaf(c, credential_helper);

    help_cmd = app.add_subcommand("help", "Print this message or the help of the given command(s)");
    help_cmd->formatter(app.get_formatter());
    help_cmd->add_option("command", help_words)->type_name("COMMAND");
    stray_version_flags.push_back(help_cmd->add_flag("-V,--version")->group(""));
  }

  void build_logs(CLI::App* c) {
    cmd::Logs& l = logs;
    c->require_subcommand(0, 1);
    CLI::Option* follow = c->add_flag("-f,--follow", l.follow, "Follow the tail; the default when no time flag is given");
    CLI::Option* no_follow =
        c->add_flag("--no-follow", l.no_follow, "Print matching rows and exit, even without a time flag");
    no_follow->excludes(follow);
    c->add_option("--since", l.since,
                  "Lower time bound: a duration (`2h`, `30m`, `7d`) or an RFC-3339 instant. Implies --no-follow")
        ->type_name("SINCE");
    c->add_option("--until", l.until, "Upper time bound, same forms. Implies --no-follow")->type_name("UNTIL");
    c->add_option("--level", l.level, "Exact level (`error`) or a minimum (`warn+`)")->type_name("LEVEL");
    c->add_option("--source", l.source, "Record origin: container | kernel | console | app")->type_name("SOURCE");
    c->add_option("--stream", l.stream, "Container stream: stdout | stderr")->type_name("STREAM");
    CLI::Option* process =
        c->add_option("--process", l.process, "One process of the app (the container name: web, worker, …)")
            ->type_name("PROCESS");
    CLI::Option* instance =
        c->add_option("--instance", l.instance, "One instance: the replica ordinal (`2`) or a full resource id")
            ->type_name("INSTANCE");
    c->add_option("-q,--query", l.q, "Server-side text match over the body AND the extracted attributes")
        ->type_name("Q");
    c->add_option("--context", l.context, "With -q: also fetch ±this window of the same stream around each hit (`30s`)")
        ->type_name("CONTEXT");
    CLI::Option* all =
        c->add_flag("--all", l.all, "Read the whole project instead of one app (every resource, one time axis)");
    c->add_option("--resource", l.resource, "Read one resource id (pod-… / ctr-…) instead of the app scope")
        ->type_name("RESOURCE");
    CLI::Option* platform = c->add_flag(
        "--platform", l.platform,
        "Operator scope (ADR-0062 D8): the platform's OWN infra plane — reconciler narration plus the node daemons. "
        "The `journalctl`-over-SSH replacement; needs fleet-wide read");
    platform->excludes(all)->excludes(process)->excludes(instance);
    c->add_option("--node", l.node, "Operator filter: only records shipped from this node")->type_name("NODE");
    c->add_option("--component", l.component,
                  "Operator filter: only records from this platform component (ebpf | vmm | scheduler | …)")
        ->type_name("COMPONENT");
    c->add_option("--limit", l.limit)->check(kSigned64)->type_name("LIMIT")->capture_default_str();
    c->add_option("--cursor", l.cursor, "Continue a truncated page (the cursor printed on stderr)")
        ->type_name("CURSOR");
    c->add_flag("--schema", l.schema, "Print the JSON-Schema of a --json row and exit");
    c->add_flag("--no-color", l.no_color);
    c->add_flag("--utc", l.utc, "Absolute UTC timestamps instead of HH:MM:SS");
    CLI::App* logs_cmd = c;

    CLI::App* s = command(*c, "stats", "Histogram + facet counts for the window instead of rows");
    s->add_option("--buckets", logs_stats.buckets, "Time buckets in the histogram")
        ->check(kUnsigned64)
        ->type_name("BUCKETS")
        ->capture_default_str();
    CLI::App* q = command(*c, "sql",
                          "Read-only SQL over the window. The table is `logs`; `attr(attributes,'key')` reads one "
                          "extracted field. Example: `quelt logs sql \"SELECT attr(attributes,'path') route, "
                          "count(*) n FROM logs GROUP BY 1\"`");
    q->add_option("statement", logs_sql.statement, "The statement. SELECT/WITH only")
        ->type_name("STATEMENT")
        ->required();

    // The logs leaf covers the bare command and its two subcommands.
    empty_leaf(logs_cmd, [this, s, q] {
      cmd::Logs value = logs;
      if (s->parsed()) value.sub = logs_stats;
      if (q->parsed()) value.sub = logs_sql;
      return Cmd(value);
    });
  }

  void build_secrets(CLI::App* c) {
    group(c);
    CLI::App* s = command(*c, "list", "List the app's secret key names (never values)");
    empty_leaf(s, [] { return cmd::Secrets{cmd::SecretsList{}}; });
    s = command(*c, "set", "Set one or more `KEY=VALUE` secrets (redeploys unless --stage)");
    s->add_option("pairs", secrets_set.pairs)->type_name("KEY=VALUE")->required();
    s->add_flag("--stage", secrets_set.stage);
    nested_leaf<cmd::Secrets>(s, secrets_set);
    s = command(*c, "unset", "Remove a secret key (redeploys unless --stage)");
    s->add_option("key", secrets_unset.key)->type_name("KEY")->required();
    s->add_flag("--stage", secrets_unset.stage);
    nested_leaf<cmd::Secrets>(s, secrets_unset);
    s = command(*c, "import", "Import KEY=VALUE lines from stdin (a `.env` file)");
    s->add_flag("--stage", secrets_import.stage);
    nested_leaf<cmd::Secrets>(s, secrets_import);
  }

  void build_domains(CLI::App* c) {
    group(c);
    CLI::App* s = command(*c, "list", "");
    empty_leaf(s, [] { return cmd::Domains{cmd::DomainsList{}}; });
    s = command(*c, "add", "");
    s->add_option("host", domains_add.host)->type_name("HOST")->required();
    nested_leaf<cmd::Domains>(s, domains_add);
    s = command(*c, "remove", "");
    s->add_option("host", domains_remove.host)->type_name("HOST")->required();
    nested_leaf<cmd::Domains>(s, domains_remove);
    s = command(*c, "check", "");
    s->add_option("host", domains_check.host)->type_name("HOST")->required();
    nested_leaf<cmd::Domains>(s, domains_check);
  }

  void build_projects(CLI::App* c) {
    group(c);
    CLI::App* s = command(*c, "use", "Set the default project for this machine");
    s->add_option("project", projects_use.project)->type_name("PROJECT")->required();
    nested_leaf<cmd::Projects>(s, projects_use);
    s = command(*c, "list", "List your projects");
    empty_leaf(s, [] { return cmd::Projects{cmd::ProjectsList{}}; });
  }

  void build_pg(CLI::App* c) {
    group(c);
    c->alias("db");
    CLI::App* s = command(*c, "create",
                          "Order a managed database and wire a private endpoint into your network (waits until ready)");
    cmd::PgCreate& p = pg_create;
    s->add_option("name", p.name, "The database name (a DNS label)")->type_name("NAME")->required();
    s->add_option("--offering", p.offering,
                  "The catalog offering to order — the engine (default: postgres; `valkey` for the in-memory one)")
        ->type_name("OFFERING")
        ->capture_default_str();
    s->add_option("--plan", p.plan, "The plan (default: dev)")->type_name("PLAN")->capture_default_str();
    s->add_option("--network", p.network,
                  "The network to expose the endpoint in (default: the project's app network)")
        ->type_name("NETWORK");
    s->add_option("--security-group", p.security_groups,
                  "Tenant security group gating the endpoint VIP (repeatable, ADR-0053). Only the group's INBOUND "
                  "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level filtering (the "
                  "DB's own provider-side groups still govern its egress + non-endpoint traffic)")
        ->type_name("SG")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    s->add_option("--topology", p.topology,
                  "How many nodes, and who decides a failover (ADR-0061 §2 — engines that offer a choice): `single` "
                  "(one node) or `replica` (a second node you promote yourself). Fixed for the life of the instance")
        ->type_name("SHAPE");
    s->add_option("--persistence", p.persistence,
                  "What survives a restart (ADR-0061 §3): `none` (pure cache — comes back empty), `snapshot`, "
                  "`aof`, or `aof+snapshot`. Fixed for the life of the instance")
        ->type_name("MODE");
    s->add_option("--fsync", p.fsync,
                  "How often the append-only log is flushed: `everysec` (default), `always`, or `no`")
        ->type_name("WHEN");
    s->add_flag("--auto-failover", p.auto_failover,
                "Let the platform promote the replica by itself when the primary stops answering (ADR-0061 §7a, "
                "`--topology replica` only). The unreplicated tail is discarded without being asked. Unlike the "
                "flags above this one can be changed later: `quelt db failover <name>`");
    s->add_option("--failover-after", p.failover_after,
                  "How long the primary must be unreachable before an automatic failover promotes, in seconds "
                  "(default 20; 0 = as soon as the replica confirms it)")
        ->check(kUnsigned64)
        ->type_name("SECONDS");
    s->add_flag("--detach", p.detach, "Don't wait for Ready — return once the order is placed");
    nested_leaf<cmd::Pg>(s, pg_create);

    s = command(*c, "failover", "Turn automatic failover on or off for a running database (ADR-0061 §7a)");
    s->footer(
        "Turn automatic failover on or off for a running database (ADR-0061 §7a).\n\n"
        "The only ordered setting that can be changed while the database serves: it decides who promotes, not how "
        "the data is stored, so nothing has to be rebuilt for it to take effect.\n\n" +
        std::string(kGlobalsFooter));
    s->add_option("name", pg_failover.name)->type_name("NAME")->required();
    s->add_option("state", pg_failover.state, "`on` or `off`")->type_name("STATE")->required();
    s->add_option("--after", pg_failover.after,
                  "How long the primary must be unreachable before promoting, in seconds (with `on`)")
        ->check(kUnsigned64)
        ->type_name("SECONDS");
    nested_leaf<cmd::Pg>(s, pg_failover);

    s = command(*c, "list", "List managed databases in this project");
    empty_leaf(s, [] { return cmd::Pg{cmd::PgList{}}; });
    s = command(*c, "uri", "Show a database's connection URI (reveals the credential secret)");
    s->add_option("name", pg_uri.name)->type_name("NAME")->required();
    nested_leaf<cmd::Pg>(s, pg_uri);
    s = command(*c, "attach",
                "Print the credential secret name + key to reference from an app (`DATABASE_URL` via secretKeyRef)");
    s->add_option("name", pg_attach.name)->type_name("NAME")->required();
    nested_leaf<cmd::Pg>(s, pg_attach);
    s = command(*c, "destroy", "Delete a managed database (drops the endpoint + credential secret)");
    s->add_option("name", pg_destroy.name)->type_name("NAME")->required();
    s->add_flag("--yes", pg_destroy.yes);
    nested_leaf<cmd::Pg>(s, pg_destroy);
  }

  void group(CLI::App* c) {
    c->require_subcommand(0, 1);
    groups.push_back(c);
  }

  static cmd::Shell shell_from(const std::string& name) {
    if (name == "elvish") return cmd::Shell::Elvish;
    if (name == "fish") return cmd::Shell::Fish;
    if (name == "powershell") return cmd::Shell::Powershell;
    if (name == "zsh") return cmd::Shell::Zsh;
    return cmd::Shell::Bash;
  }

  std::string help_text(const CLI::App* sub, const std::string& path) const {
    return app.get_formatter()->make_help(sub, path, CLI::AppFormatMode::Normal);
  }

  static std::string path_of(const CLI::App* sub) {
    std::string path;
    for (const CLI::App* a = sub; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " ") + path;
    return path;
  }
};

CommandTree::CommandTree() : impl_(std::make_unique<Impl>()) {}
CommandTree::~CommandTree() = default;

CLI::App& CommandTree::app() { return impl_->app; }

CommandTree::Outcome CommandTree::parse(int argc, const char* const* argv) {
  Impl& t = *impl_;
  if (argc <= 1) {
    write_stderr(t.help_text(&t.app, kProgramName));
    return {std::nullopt, 2};
  }
  try {
    t.app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int status = t.app.exit(e, out, err);
    write_stdout(out.str());
    write_stderr(err.str());
    // Help and version are successes; every parser complaint is a usage error.
    return {std::nullopt, status == 0 ? 0 : 2};
  }

  for (CLI::Option* v : t.stray_version_flags) {
    if (v->count() > 0) {
      write_stderr("error: -V/--version is accepted only before a command (`quelt --version`)\n");
      return {std::nullopt, 2};
    }
  }

  if (t.help_cmd->parsed()) {
    const CLI::App* target = &t.app;
    for (const std::string& word : t.help_words) {
      const CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
      }
      if (!next || next == t.help_cmd) {
        write_stderr("error: no such command: " + word + "\n");
        return {std::nullopt, 2};
      }
      target = next;
    }
    write_stdout(t.help_text(target, Impl::path_of(target)));
    return {std::nullopt, 0};
  }

  for (CLI::App* g : t.groups) {
    if (g->parsed() && g->get_subcommands().empty()) {
      write_stderr(t.help_text(g, Impl::path_of(g)));
      return {std::nullopt, 2};
    }
  }

  // The words after `--` are the command exactly as given: the parser would take a
  // word in brackets ("[ -f x ]", "[a,b]") for a list, strip the brackets and split it.
  if (t.run_cmd->parsed()) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) != "--") continue;
      t.run.command.assign(argv + i + 1, argv + argc);
      break;
    }
  }

  // The deepest parsed leaf decides; a group's leaves come after the group in `leaves`.
  const Impl::Leaf* chosen = nullptr;
  for (const Impl::Leaf& leaf : t.leaves) {
    if (leaf.app->parsed()) chosen = &leaf;
  }
  if (!chosen) {
    write_stderr(t.help_text(&t.app, kProgramName));
    return {std::nullopt, 2};
  }
  Cli cli = t.globals;
  cli.cmd = chosen->make();
  return {std::move(cli), 0};
}

}  // namespace quelt
