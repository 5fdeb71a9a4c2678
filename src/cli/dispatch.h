#pragma once

#include "cli.h"
#include "error.h"
#include "output.h"

namespace quelt {

// Runs the one handler of the parsed command.
MaybeError dispatch(const Cli& cli, const Output& out);

}  // namespace quelt
