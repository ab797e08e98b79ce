// The command procedures the dispatcher calls. Each returns an exit code or a
// CommandError; only the process entry prints the error.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "cli/commands/command_error.hpp"
#include "cli/commands/package_mode.hpp"
#include "core/storage/profile.hpp"
#include "core/storage/state_layout.hpp"

namespace vorpel::commands {

using Profiles = std::map<std::string, Profile>;

CommandResult<int> validate(const std::string& profile_root);

// Loads the catalogue below the profile root; the second form writes one
// "invalid profile {}: {}" warning per rejected entry on standard error.
CommandResult<ProfileCatalog> load_catalog(const std::string& profile_root);
CommandResult<ProfileCatalog> load_catalog_reporting_invalid(const std::string& profile_root);

CommandResult<int> list(const ProfileCatalog& catalog, const StateLayout& layout, bool json);
CommandResult<int> show(const ProfileCatalog& catalog, const StateLayout& layout, const std::string& profile,
                        bool json);
CommandResult<int> current(const StateLayout& layout, bool json);

// The Profiles below `profile_root`, the root they were loaded from.
CommandResult<void> select_profile(const Profiles& profiles, const std::string& profile_root, const std::string& id,
                                   const std::string& home, const StateLayout& layout, PackageMode mode);
CommandResult<void> plan_profile(const Profiles& profiles, const std::string& profile_root, const std::string& id,
                                 const std::string& home, const StateLayout& layout, bool json);
// The id `update` acts on when none was given: the active Profile, read
// without the lock ("no active Profile" when there is none).
CommandResult<std::string> active_profile_for_update(const StateLayout& layout);
CommandResult<void> update_profile(const Profiles& profiles, const std::string& profile_root, const std::string& id,
                                   const std::string& home, const StateLayout& layout);

CommandResult<int> remove(const StateLayout& layout, const std::string& profile);
CommandResult<int> prune(const StateLayout& layout);

}  // namespace vorpel::commands
