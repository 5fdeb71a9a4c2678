// The parsed command line: four global options and one variant per command.
// The variant order is the order of help listings and of the command-name table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelt {

namespace cmd {

struct Login {
  bool operator==(const Login&) const = default;
  std::optional<std::string> email; bool no_browser = false; };
struct Logout {
  bool operator==(const Logout&) const = default;
 };
struct Whoami {
  bool operator==(const Whoami&) const = default;
 };
struct ConfigureDocker {
  bool operator==(const ConfigureDocker&) const = default;
  std::string registry; };
struct Init {
  bool operator==(const Init&) const = default;
 
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
};
struct Launch {
  bool operator==(const Launch&) const = default;
 
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
  bool detach = false;
  std::string timeout = "5m";
};
struct Deploy {
  bool operator==(const Deploy&) const = default;
  std::optional<std::string> image; bool detach = false; std::string timeout = "5m"; };
struct Status {
  bool operator==(const Status&) const = default;
 };

struct LogsStats {
  bool operator==(const LogsStats&) const = default;
  std::uint64_t buckets = 60; };
struct LogsSql {
  bool operator==(const LogsSql&) const = default;
  std::string statement; };
using LogsCmd = std::variant<LogsStats, LogsSql>;
struct Logs {
  bool operator==(const Logs&) const = default;
 
  bool follow = false;
  bool no_follow = false;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> stream;
  std::optional<std::string> process;
  std::optional<std::string> instance;
  std::optional<std::string> q;
  std::optional<std::string> context;
  bool all = false;
  std::optional<std::string> resource;
  bool platform = false;
  std::optional<std::string> node;
  std::optional<std::string> component;
  std::int64_t limit = 200;
  std::optional<std::string> cursor;
  bool schema = false;
  bool no_color = false;
  bool utc = false;
  std::optional<LogsCmd> sub;
};

struct Open {
  bool operator==(const Open&) const = default;
 };
struct Releases {
  bool operator==(const Releases&) const = default;
 };
struct Rollback {
  bool operator==(const Rollback&) const = default;
  std::optional<std::int64_t> to; };
struct Destroy {
  bool operator==(const Destroy&) const = default;
  bool yes = false; };
struct Validate {
  bool operator==(const Validate&) const = default;
 };
struct Diff {
  bool operator==(const Diff&) const = default;
 };
struct Events {
  bool operator==(const Events&) const = default;
  bool follow = false; };
struct Doctor {
  bool operator==(const Doctor&) const = default;
 };
struct Docs {
  bool operator==(const Docs&) const = default;
  bool full = false; };
struct Sizes {
  bool operator==(const Sizes&) const = default;
 };
struct Scale {
  bool operator==(const Scale&) const = default;
  std::optional<std::int64_t> replicas; std::optional<std::string> size; };
struct Run {
  bool operator==(const Run&) const = default;
  std::optional<std::string> image; std::vector<std::string> command; };
struct Runs {
  bool operator==(const Runs&) const = default;
 };

struct SecretsList {
  bool operator==(const SecretsList&) const = default;
 };
struct SecretsSet {
  bool operator==(const SecretsSet&) const = default;
  std::vector<std::string> pairs; bool stage = false; };
struct SecretsUnset {
  bool operator==(const SecretsUnset&) const = default;
  std::string key; bool stage = false; };
struct SecretsImport {
  bool operator==(const SecretsImport&) const = default;
  bool stage = false; };
using SecretsCmd = std::variant<SecretsList, SecretsSet, SecretsUnset, SecretsImport>;
struct Secrets {
  bool operator==(const Secrets&) const = default;
  SecretsCmd sub; };

struct DomainsList {
  bool operator==(const DomainsList&) const = default;
 };
struct DomainsAdd {
  bool operator==(const DomainsAdd&) const = default;
  std::string host; };
struct DomainsRemove {
  bool operator==(const DomainsRemove&) const = default;
  std::string host; };
struct DomainsCheck {
  bool operator==(const DomainsCheck&) const = default;
  std::string host; };
using DomainsCmd = std::variant<DomainsList, DomainsAdd, DomainsRemove, DomainsCheck>;
struct Domains {
  bool operator==(const Domains&) const = default;
  DomainsCmd sub; };

struct ProjectsUse {
  bool operator==(const ProjectsUse&) const = default;
  std::string project; };
struct ProjectsList {
  bool operator==(const ProjectsList&) const = default;
 };
using ProjectsCmd = std::variant<ProjectsUse, ProjectsList>;
struct Projects {
  bool operator==(const Projects&) const = default;
  ProjectsCmd sub; };

struct PgCreate {
  bool operator==(const PgCreate&) const = default;
 
  std::string name;
  std::string offering = "postgres";
  std::string plan = "dev";
  std::optional<std::string> network;
  std::vector<std::string> security_groups;
  std::optional<std::string> topology;
  std::optional<std::string> persistence;
  std::optional<std::string> fsync;
  bool auto_failover = false;
  std::optional<std::uint64_t> failover_after;
  bool detach = false;
};
struct PgFailover {
  bool operator==(const PgFailover&) const = default;
  std::string name; std::string state; std::optional<std::uint64_t> after; };
struct PgList {
  bool operator==(const PgList&) const = default;
 };
struct PgUri {
  bool operator==(const PgUri&) const = default;
  std::string name; };
struct PgAttach {
  bool operator==(const PgAttach&) const = default;
  std::string name; };
struct PgDestroy {
  bool operator==(const PgDestroy&) const = default;
  std::string name; bool yes = false; };
using PgCmd = std::variant<PgCreate, PgFailover, PgList, PgUri, PgAttach, PgDestroy>;
struct Pg {
  bool operator==(const Pg&) const = default;
  PgCmd sub; };

enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };
struct Completions {
  bool operator==(const Completions&) const = default;
  Shell shell = Shell::Bash; };
struct Skill {
  bool operator==(const Skill&) const = default;
  bool install = false; std::optional<std::string> dir; };
struct Mcp {
  bool operator==(const Mcp&) const = default;
  bool allow_writes = false; bool allow_destroy = false; bool allow_secrets = false; bool print_config = false; };
struct CredentialHelper {
  bool operator==(const CredentialHelper&) const = default;
  std::string verb; };

}  // namespace cmd

using Cmd = std::variant<cmd::Login, cmd::Logout, cmd::Whoami, cmd::ConfigureDocker, cmd::Init, cmd::Launch,
                         cmd::Deploy, cmd::Status, cmd::Logs, cmd::Open, cmd::Releases, cmd::Rollback,
                         cmd::Destroy, cmd::Validate, cmd::Diff, cmd::Events, cmd::Doctor, cmd::Docs,
                         cmd::Sizes, cmd::Scale, cmd::Run, cmd::Runs, cmd::Secrets, cmd::Domains,
                         cmd::Projects, cmd::Pg, cmd::Completions, cmd::Skill, cmd::Mcp, cmd::CredentialHelper>;

// Indexed by the variant number of Cmd: the "command" of every envelope and event.
inline constexpr std::array<const char*, 30> kCommandNames = {
    "login",    "logout",  "whoami", "configure-docker", "init",    "launch",      "deploy",   "status",
    "logs",     "open",    "releases", "rollback",       "destroy", "validate",    "diff",     "events",
    "doctor",   "docs",    "sizes",  "scale",            "run",     "runs",        "secrets",  "domains",
    "projects", "pg",      "completions", "skill",       "mcp",     "credential-helper"};
static_assert(kCommandNames.size() == std::variant_size_v<Cmd>);

inline const char* command_name(const Cmd& cmd) { return kCommandNames[cmd.index()]; }

struct Cli {
  bool operator==(const Cli&) const = default;
 
  bool json = false;
  std::optional<std::string> api;
  std::optional<std::string> project;
  std::optional<std::string> app;
  Cmd cmd;
};

}  // namespace quelt
