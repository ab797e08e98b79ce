/*
 * Byte-level validators for profile ids, package names and managed paths; they use no locale or
 * file system.
 */
#include "core/storage/path_rules.hpp"

#include <algorithm>

namespace vorpel {

bool is_valid_profile_id(std::string_view text) {
  // An id is 1 to 64 bytes, using only lowercase letters, digits and '-'. "Work" fails on 'W', and
  // 65 bytes fail on length.
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

bool is_valid_package_name(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '-' || ch == '.' || ch == '@' || ch == '_';
  });
}

bool is_clean_relative_path(std::string_view path) {
  // A leading '/' is refused first. After that, every component must be a plain name, so "a/../b"
  // fails on "..".
  if (path.empty() || path[0] == '/') return false;
  const auto comps = path_components(path);
  return std::all_of(comps.begin(), comps.end(), [](const PathComponent& c) { return c.kind == ComponentKind::Name; });
}

// The overlap is checked against the state path, so ".local" (an ancestor) and
// ".local/state/vorpel/x" (a descendant) are both refused.
bool overlaps_state_directory_path(std::string_view path) { return paths_overlap(path, kStateDirectoryPath); }

}  // namespace vorpel
