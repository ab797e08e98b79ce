/*
 * Joins an error's links, outermost first, into the single line the error shows.
 */
#include "cli/commands/command_error.hpp"

namespace vorpel {

std::string CommandError::display() const {
  std::string out;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    // Separator only between links: {"state", "io"} gives "state: io", and no links give an empty
    // string.
    if (i != 0) out += ": ";
    out += links_[i];
  }
  return out;
}

}  // namespace vorpel
