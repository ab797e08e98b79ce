// Discovery and validation of the Profiles below a profile root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/os/core_error.hpp"
#include "core/storage/profile.hpp"

namespace vorpel {

inline constexpr std::string_view kManifestFileName = "profile.toml";
inline constexpr std::string_view kDefaultProfileRoot = "/usr/share/vorpel/profiles";

// The value of VORPEL_PROFILE_ROOT, as raw bytes, when it is set (the front
// end reads it); the default root otherwise.
std::string resolve_profile_root(const std::optional<std::string>& variable);
Result<ProfileCatalog> load_profile_catalog(const std::string& profile_root);
Status validate_content_tree(const std::string& directory);

// The content root of Profile `id` below `profile_root`: the root's
// grandparent (found lexically) joined with the id; none when the root has no
// grandparent ("/", "/profiles", a one-component relative path).
std::optional<std::string> profile_content_root(std::string_view profile_root, std::string_view id);

}  // namespace vorpel
