// The agent skill document that `quelt skill` prints and installs as SKILL.md.
#include "skill_document.h"

namespace quelt {

// A raw string literal with the delimiter skill, so the Markdown's quotes, backslashes and
// backticks need no escaping; the text ends only at a closing parenthesis followed by that word
// and a quote. It begins directly with the front-matter fence, with no leading newline. The view
// refers to a literal of static storage, so it stays valid for the whole run. Nothing here is
// derived from the command definitions, so a changed command, flag or exit status does not change
// this text.
const std::string_view kSkillDocument = R"skill(---
name: quelt
description: >-
  Use this skill to deploy and operate applications on the platform with the
  `quelt` CLI: shipping a container image to a live HTTPS URL, writing or
  editing `app.toml`, deploying, redeploying, rolling back, scaling or
  destroying an app, reading logs, setting secrets, attaching a custom domain
  and inspecting deploy history. Trigger phrases: "quelt", "deploy with
  quelt", "quelt deploy", "quelt logs", "quelt status", "quelt rollback",
  "quelt scale", "quelt secrets", "quelt domains", "quelt run", "quelt mcp",
  "app.toml".
---

# Deploying and operating apps with quelt

Think in Apps. An App is one container image (or one static site) plus its
configuration (environment, secrets, size, replica count, health checks), a
public HTTPS URL, its logs and an append-only history of deploys that never
changes after the fact. There are no pods, load balancers, ingress rules or
security groups to manage: you describe the App, the platform converges on it.

Before anything else, check that the CLI is installed: `quelt --version`. If
the command is not found, stop and ask the user to install quelt by following
their platform's installation instructions; do not guess a download address.

## Prefer the MCP server when your client supports MCP

`quelt mcp` serves quelt's commands as MCP tools on standard input and output.
When your client speaks the Model Context Protocol, use it instead of running
the CLI through a shell: each tool is named after its command (`status`,
`logs`, `deploy`, `pg_create`, `secrets_set`, …), takes the command's flags and
arguments as typed JSON arguments (`app` and `project` among them), and returns
the command's `--json` data as its structured result. A failure is a result
marked as an error, carrying the code, the message and the exit status of the
table below. Long calls (`deploy`, `pg_create`) report their events as progress.

- `quelt mcp --print-config` prints the snippet an MCP client configuration
  takes to start the server; add the tier flags the user agrees to.
- Tiers: by default only read-only tools are offered. `--allow-writes` adds
  the tools that change things (deploy, scale, secrets, runs, …);
  `--allow-destroy` adds `destroy`, `pg_destroy`, `domains_remove` and
  `secrets_unset`, each of which also needs the argument `yes: true`;
  `--allow-secrets` adds the tools whose answer is a secret value (`pg_uri`,
  and `pg_create` together with `--allow-writes`, since it answers with the
  connection string; `env_pull` likewise, since it writes the app's secret
  values into a file). `pg connect` is no tool: run the CLI for it.
  A refused call says which flag is missing: tell the user, never work around
  it through a shell.
- The server runs in the directory it was started in, so `app.toml` there is
  the manifest of every call.

Without MCP, run the CLI with `--json` as described below.

## Where the truth lives

This skill is a summary. When it disagrees with the CLI, the CLI wins:

- `quelt docs --json`: every command, the exit-code table and the `app.toml`
  schema, as one JSON document.
- `quelt <command> --help`: the flags of one command.
- `quelt sizes --json`: the instance sizes of this deployment. Sizes differ
  from one installation to the next, so never hard-code a size name.

## Contract for agents

- Identity: a person signs in once with `quelt login` (browser). Agents and CI
  set the service-account key in `QUELT_API_TOKEN` instead. Check with
  `quelt whoami` before doing real work.
- Always pass `--json`. A successful run prints exactly one envelope on
  standard output: `{"command": …, "data": …, "ok": true}`. Streaming
  commands (`deploy`, `events -f`, `logs`) print one NDJSON line per event
  before it. A failure prints `{"command": …, "error": {"code": …,
  "message": …}, "ok": false}` on standard error.
- Branch on the exit status, then show the user the error message as it is:

  | Status | Code | Meaning |
  |---|---|---|
  | 0 | ok | success |
  | 1 | failure | anything else: a local file or I/O error, an unexpected server answer |
  | 2 | usage | bad input: flags, an invalid `app.toml`, no project or app resolved |
  | 3 | auth | not logged in, or the credentials were refused |
  | 4 | not_found | no such app or resource, or no `app.toml` where one is needed |
  | 5 | conflict | the resource exists already or changed underneath you |
  | 6 | deploy_failed | the platform reports the deploy, or a run followed with `--wait`, as failed |
  | 7 | timeout | a wait ran past its deadline |
  | 8 | network | the control plane could not be reached |
  | 9 | budget_exhausted | a log query was refused for quota; narrow the window |

- Commands are idempotent: `deploy` creates or updates, so running it again
  is safe. Destructive commands (`destroy`, `pg destroy`) need `--yes` and
  refuse without it in JSON mode; ask the user before adding `--yes`.

## Which project and which app

- Project: `--project`, else `project` in `app.toml`, else the saved default
  (`quelt projects use <project>`; `quelt projects list` shows the choices).
- App: `-a`/`--app`, else `app` in `app.toml`.

Outside a directory with `app.toml`, pass both flags explicitly.

## The golden path

```sh
quelt init --name web --image registry.example.com/team/web:1.4.2 --port 8080
quelt deploy --json        # streams state changes until the app runs
quelt status --json        # phase, version, replicas ready, URL
quelt open                 # prints the URL
quelt logs -f --json       # follow the logs
```

`quelt launch` is `init` followed by `deploy` in one step.

## app.toml

```toml
app = "web"                 # required: the app's name in its project
project = "shop"            # optional: else --project or the saved default
kind = "web"                # web (default), worker, cron or static

[deploy]
image = "registry.example.com/team/web:1.4.2"   # required for web/worker/cron;
                                                # quelt never builds from source

[http]
port = 8080                 # the port the container listens on

[http.checks]
path = "/healthz"           # health probe
interval = "10s"
timeout = "2s"

[env]                       # plain, non-secret settings only
LOG_FORMAT = "json"         # secrets go through `quelt secrets set`

[scale]
replicas = 2
size = "small-1"            # a name from `quelt sizes --json`

[network]
network = "private"
security_groups = ["web"]

[cron]
schedule = "0 3 * * *"
command = ["bin/nightly", "--quiet"]
```

Before deploying, run `quelt validate --json` (lint, required keys per kind)
and `quelt diff --json` (what would change on the server).

## Tasks and commands

| Task | Command |
|---|---|
| Deploy a given image | `quelt deploy --image REF --json` |
| Redeploy the manifest | `quelt deploy --json` |
| App status | `quelt status --json` |
| Tail logs filtered by level | `quelt logs -f --level warn+ --json` |
| Logs of a time window | `quelt logs --since 2h --level error --json` |
| Release history | `quelt releases --json` |
| Roll back to a version | `quelt rollback --to 7 --json` |
| Scale | `quelt scale --replicas 3 --size small-2 --json` |
| One-off job (migration) | `quelt run --wait --json -- bin/migrate` |
| List one-off runs (status, exit status, duration) | `quelt runs --json` |
| Set secrets | `quelt secrets set KEY=VALUE … --json` |
| List secret names | `quelt secrets list --json` |
| Remove a secret | `quelt secrets unset KEY --json` |
| Import a dotenv file | `quelt secrets import --json < .env` |
| Write the app's environment to `.env` | `quelt env pull --json` (`--force` replaces the file) |
| Order a managed database | `quelt pg create db --json` (`--offering valkey` for the in-memory one) |
| Query a database | `quelt pg connect db -- -c 'select 1'` (valkey: `-- PING`) |
| Custom domains | `quelt domains add HOST`, `list`, `check HOST`, `remove HOST` |
| Switch or list projects | `quelt projects use NAME`, `quelt projects list` |
| Diagnose problems | `quelt doctor --json` |
| Serve the tools over MCP | `quelt mcp` (config: `quelt mcp --print-config`) |
| Delete the app | `quelt destroy --yes --json` (only when the user asked) |

Secrets changes redeploy the app unless `--stage` is given.

### Reading logs

`quelt logs` follows the tail by default; any time flag (`--since`,
`--until`) switches to a bounded query. Narrow early: `--level error` (or a
minimum such as `warn+`), `--process web`, `--instance 2`, `-q "timeout"`
for a text match and `--context 30s` to see what surrounded each hit. A
one-off run's output is the process named after the run
(`--process web-run-3`, the name `quelt runs` lists). With
`--json` every row is one NDJSON line; `quelt logs --schema` prints its JSON
Schema. A truncated page prints a cursor on standard error: pass it back with
`--cursor`. `quelt logs stats` draws a histogram with facet counts and
`quelt logs sql "SELECT …"` runs read-only SQL over the window; both print
what the query cost.

### The app's environment and databases on this machine

`quelt env pull [FILE]` writes the variables the app runs with into `.env`
(or FILE) with mode 0600: every key of its secrets, then the `[env]` of
`app.toml`, with its `{ secret = "…", key = "…" }` references resolved. It
never replaces a file without `--force` and never prints a value; with
`--json` its data lists the keys only. The file is a secret: keep it out of
version control and never show its contents. `quelt secrets import < .env`
reads it back unchanged (a value that needs it is written in double quotes). A
value over several lines (a PEM key, say) cannot stand on a `.env` line: it is
left out and named, under `skipped` with `--json`.

`quelt pg connect NAME -- ARGS` runs `psql` (PostgreSQL) or `redis-cli`
(valkey) on the database, the password in the client's environment and never
on a command line; the words after `--` go to the client, for example
`quelt pg connect db -- -At -c 'select 1'` or `quelt pg connect cache -- PING`.
Its output and exit status are the client's, also with `--json`. When the
client is missing the error names the Debian package to install
(`postgresql-client`, `redis-tools`).

## Deploys, migrations and upgrade safety

1. Run database migrations as a one-off job with `quelt run --wait -- …`
   before deploying the code that needs them. `--wait` prints the job's output
   as it arrives and ends with the job's outcome: exit 0 when it succeeded,
   6 when it failed (the error names its exit status; with `--json` the error
   object carries it as `exitStatus`), 7 when `--timeout` (default 5m) passed
   first. Deploy only after exit 0. Without `--wait`, `run` returns as soon as
   the job is accepted and tells nothing about how it went.
2. Keep every migration backward compatible with the version still running:
   first expand (add columns, tables), deploy, and only contract (drop, rename)
   in a later release.
3. A migration that cannot be made compatible needs a downtime window that
   the user announces; never run it silently.
4. A deploy restarts the app's instances in place. Do not promise zero
   downtime.
5. `rollback` only brings back old code and configuration. It never touches
   the database, so a rolled-back release must still work with the current
   schema.

## Gotchas

- Cron apps are stored but not scheduled yet: run the job with
  `quelt run --wait`.
- There is no builder: build and push the image yourself.
  `quelt configure-docker` lets Docker or Podman push to the platform
  registry with your quelt login; then `docker push REF` and
  `quelt deploy --image REF`.
- `rollback` creates a new deployment from an old snapshot; the history keeps
  growing, nothing is rewritten.
- `open` needs a web app with an HTTP port.
)skill";

}  // namespace quelt
