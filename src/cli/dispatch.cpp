/*
 * Routes the parsed command to its handler by calling std::visit on cli.cmd with an overload set
 * of lambdas, one per command type, each passing the command's fields and the output on. Launch
 * runs init and then deploy, and stops at init's error. The credential helper ends the process
 * with the protocol's status instead of returning. A command type without its own lambda falls to
 * the generic one and gets not_available.
 */
#include "dispatch.h"

#include <cstdlib>

#include "handlers.h"

namespace quelt {
namespace {

// Inherits every lambda and brings all their call operators into one overload set, so std::visit
// picks the lambda whose parameter matches the active alternative.
template <class... F>
struct Match : F... {
  using F::operator()...;
};
// The deduction guide lets Match{…} take its base types from the lambdas, which have no names that
// could be written out.
template <class... F>
Match(F...) -> Match<F...>;

}  // namespace

MaybeError dispatch(const Cli& cli, const Output& out) {
  return std::visit(
      Match{
          [&](const cmd::Login& c) { return cmd_login(cli, c, out); },
          [&](const cmd::Logout&) { return cmd_logout(out); },
          [&](const cmd::Whoami&) { return cmd_whoami(cli, out); },
          [&](const cmd::Doctor&) { return cmd_doctor(cli, out); },
          [&](const cmd::Init& c) { return cmd_init(c.name, c.image, c.port, c.kind, out); },
          [&](const cmd::Launch& c) -> MaybeError {
            // When init fails, deploy is never attempted.
            if (MaybeError err = cmd_init(c.name, c.image, c.port, c.kind, out)) return err;
            return cmd_deploy(cli, c.image, c.detach, c.timeout, out);
          },
          [&](const cmd::Deploy& c) { return cmd_deploy(cli, c.image, c.detach, c.timeout, out); },
          [&](const cmd::Status&) { return cmd_status(cli, out); },
          [&](const cmd::Validate&) { return cmd_validate(cli, out); },
          [&](const cmd::Diff&) { return cmd_diff(cli, out); },
          [&](const cmd::Projects& c) { return cmd_projects(cli, c, out); },
          [&](const cmd::Sizes&) { return cmd_sizes(out); },
          [&](const cmd::Secrets& c) { return cmd_secrets(cli, c, out); },
          [&](const cmd::Domains& c) { return cmd_domains(cli, c, out); },
          [&](const cmd::Pg& c) { return cmd_pg(cli, c, out); },
          [&](const cmd::Logs& c) { return cmd_logs(cli, c, out); },
          [&](const cmd::Open&) { return cmd_open(cli, out); },
          [&](const cmd::Releases&) { return cmd_releases(cli, out); },
          [&](const cmd::Rollback& c) { return cmd_rollback(cli, c, out); },
          [&](const cmd::Destroy& c) { return cmd_destroy(cli, c, out); },
          [&](const cmd::Events& c) { return cmd_events(cli, c, out); },
          [&](const cmd::Scale& c) { return cmd_scale(cli, c, out); },
          [&](const cmd::Run& c) { return cmd_run(cli, c, out); },
          [&](const cmd::Runs&) { return cmd_runs(cli, out); },
          [&](const cmd::CredentialHelper& c) -> MaybeError { std::exit(credential_helper(c.verb)); },
          [&](const cmd::ConfigureDocker& c) { return cmd_configure_docker(c.registry, out); },
          [&](const cmd::Docs& c) { return cmd_docs(c.full, out); },
          [&](const cmd::Skill& c) { return cmd_skill(c, out); },
          [&](const cmd::Mcp& c) { return cmd_mcp(cli, c, out); },
          [&](const cmd::Completions& c) { return cmd_completions(c.shell, out); },
          [&](const auto&) { return not_available(out); },
      },
      cli.cmd);
}

}  // namespace quelt
