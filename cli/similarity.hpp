// How alike two words are, for the "a similar ... exists" tips of usage
// reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorpel::command_line {

// Jaro similarity of two byte strings, 0 (nothing alike) to 1 (equal).
double similarity(std::string_view a, std::string_view b);

// The candidate most like `typed`, when one is alike enough to suggest.
std::optional<std::string> closest(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace vorpel::command_line
