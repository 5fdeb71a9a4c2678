/*
 * Picks the closest candidate for a mistyped word using an optimal-alignment edit distance, with a
 * tolerance that grows with the word's length once its leading dashes are stripped.
 */
#include "typo.h"

#include <algorithm>

namespace quelt {
namespace {

std::string_view without_dashes(std::string_view word) {
  while (!word.empty() && word.front() == '-') word.remove_prefix(1);
  return word;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // The optimal-alignment distance: three rows of the usual table suffice.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // A swap of neighbours, such as "tset" for "test", costs one edit from the row two back
      // instead of two substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // Rotating the rows keeps row i-2 in before and the finished row in previous; current is then
    // overwritten on the next pass.
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

std::optional<std::string> nearest(std::string_view typed, const std::vector<std::string>& candidates) {
  // Worked cases: "--raplicas" strips to 8 characters and 8/3 is 2, so two edits are allowed;
  // "lgs" allows one; a two-letter word allows none, so nothing is suggested.
  const std::size_t allowed = std::min<std::size_t>(2, without_dashes(typed).size() / 3);
  std::optional<std::string> best;
  std::size_t best_distance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t d = edit_distance(typed, candidate);
    // An exact match is never suggested, and the strict comparison keeps the earlier of two
    // candidates at the same distance.
    if (d == 0 || d >= best_distance) continue;
    best = candidate;
    best_distance = d;
  }
  return best;
}

}  // namespace quelt
