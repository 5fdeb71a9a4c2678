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
          [&](const cmd::Deploy& c) { return cmd_deploy(cli, c.image, c.detach, c.timeout, out); },
          [&](const cmd::Status&) { return cmd_status(cli, out); },
          [&](const cmd::Sizes&) { return cmd_sizes(out); },
          [&](const cmd::CredentialHelper& c) -> MaybeError { std::exit(credential_helper(c.verb)); },
          [&](const auto&) { return not_available(out); },
      },
      cli.cmd);
}

}  // namespace quelt
