// Sample static-site trees for the packing and registry tests, and ways to compare
// what comes back from standard tools with the source.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace quelt::test {

// Writes a deterministic site under `dir`: nested pages of text (compressible) making
// up about `text_bytes`, a few binary files (incompressible) making up about
// `binary_bytes`, and the awkward cases: a dotfile, an empty file, an executable, names
// of 100 and 101 bytes, a long multi-byte name, "a/b" beside "a-b".
void write_sample_site(const std::string& dir, std::size_t text_bytes, std::size_t binary_bytes);

// Every regular file under `dir` (symbolic links followed): relative path → content.
std::map<std::string, std::string> read_tree(const std::string& dir);

// The full path of a program found on PATH, or "" when there is none.
std::string find_program(const std::string& name);

// Runs `script` with /bin/sh -c; $1, $2 … are `args`. Returns the exit status and
// fills `out` with standard output and `err` with standard error.
int sh(const std::string& script, std::initializer_list<std::string> args, std::string* out = nullptr,
       std::string* err = nullptr);

}  // namespace quelt::test
