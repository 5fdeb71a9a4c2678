#include "dispatch.h"

#include <cstdlib>

#include "handlers.h"

namespace quelt {
namespace {

template <class... F>
struct Match : F... {
  using F::operator()...;
};
template <class... F>
Match(F...) -> Match<F...>;

}  // namespace

MaybeError dispatch(const Cli& cli, const Output& out) {
  return std::visit(
      Match{
          [&](const cmd::Init& c) { return cmd_init(c.name, c.image, c.port, c.kind, out); },
          [&](const cmd::Launch& c) -> MaybeError {
            if (MaybeError err = cmd_init(c.name, c.image, c.port, c.kind, out)) return err;
            return cmd_deploy(cli, c.image, c.detach, c.timeout, out);
          },
          [&](const cmd::Deploy& c) { return cmd_deploy(cli, c.image, c.detach, c.timeout, out); },
          [&](const cmd::Status&) { return cmd_status(cli, out); },
          [&](const cmd::Validate&) { return cmd_validate(cli, out); },
          [&](const cmd::Diff&) { return cmd_diff(cli, out); },
          [&](const cmd::Projects& c) { return cmd_projects(cli, c, out); },
          [&](const cmd::Sizes&) { return cmd_sizes(out); },
          [&](const cmd::Logs& c) { return cmd_logs(cli, c, out); },
          [&](const cmd::CredentialHelper& c) -> MaybeError { std::exit(credential_helper(c.verb)); },
          [&](const auto&) { return not_available(out); },
      },
      cli.cmd);
}

}  // namespace quelt
