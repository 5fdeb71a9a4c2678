// The state directory: where devplane keeps its database, keys, certificates,
// registry storage and unpacked sites, and the small file helpers around it.
#pragma once

#include <string>

#include "expected.h"

namespace devplane {

using quelt::Expected;
using quelt::fail;

// $XDG_STATE_HOME/quelt-devplane, else ~/.local/state/quelt-devplane; empty when
// neither variable is usable.
std::string default_state_dir();

// Creates `dir` and its parents, each new one with mode 0700; the directory
// itself gets mode 0700 (a group search bit already there stays).
Expected<bool, std::string> make_private_dir(const std::string& dir);

Expected<std::string, std::string> read_text(const std::string& path);

// Writes through a temporary file and a rename, so a crash leaves the old content;
// `mode` is applied before the rename.
Expected<bool, std::string> write_file_atomic(const std::string& path, const std::string& content, unsigned mode);

bool file_exists(const std::string& path);

// The secret stored at `path` (trimmed), created from `bytes` random bytes with mode
// 0600 on first use.
Expected<std::string, std::string> load_or_create_secret(const std::string& path, const std::string& prefix,
                                                         std::size_t bytes);

}  // namespace devplane
