// Profile id, package name and managed-path rules. All pure byte tests.
#pragma once

#include <string_view>

#include "core/os/path.hpp"

namespace vorpel {

bool is_valid_profile_id(std::string_view text);
bool is_valid_package_name(std::string_view text);
bool is_clean_relative_path(std::string_view path);

// The default HOME-relative location of the state directory; manifests may
// not reach into it.
inline constexpr std::string_view kStateDirectoryPath = ".local/state/vorpel";
bool overlaps_state_directory_path(std::string_view path);

}  // namespace vorpel
