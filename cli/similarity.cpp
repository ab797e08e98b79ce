/*
 * Scores two byte strings with Jaro similarity, and picks the best candidate above a fixed
 * threshold to offer as a "similar ... exists" tip.
 */
#include "cli/similarity.hpp"

#include <algorithm>

namespace vorpel::command_line {

double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Characters match only within max(length)/2 - 1 positions of each other. For "lst" against
  // "list" the window is 1, and strings of length 1 or less allow only the same position.
  const std::size_t reach = std::max(a.size(), b.size()) / 2;
  const std::size_t window = reach == 0 ? 0 : reach - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > window ? i - window : 0;
    const std::size_t high = std::min(i + window + 1, b.size());
    for (std::size_t j = low; j < high; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  for (std::size_t i = 0, k = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[k]) ++k;
    if (a[i] != b[k]) ++half_transpositions;
    ++k;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions / 2);
  // For "lst" against "list" there are 3 matches and no transpositions: (3/3 + 3/4 + 3/3)/3 ≈
  // 0.92.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::optional<std::string> closest(std::string_view typed, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // Only scores strictly above 0.7 suggest anything. On a tie the earlier candidate stays, and
  // with no candidates the result is empty.
  double best_score = 0.7;
  for (const auto& candidate : candidates) {
    const double score = similarity(typed, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace vorpel::command_line
