// Suggestions for mistyped commands and flags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

// The number of single-character insertions, deletions, substitutions and swaps
// of two neighbours that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate `typed` most likely stands for: the nearest one, when it is at most
// two edits away and at most one edit per three characters of `typed` (leading
// dashes of a flag not counted), so that short words suggest nothing. The earlier
// candidate wins a tie.
std::optional<std::string> nearest(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace quelt
