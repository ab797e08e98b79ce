// The switch that `select` and `update` share: plan, check, packages,
// snapshot, apply, save. See switch_transaction.cpp for what each failure
// leaves behind.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/commands/command_error.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/package_mode.hpp"
#include "core/activation/activation_plan.hpp"
#include "core/storage/profile.hpp"
#include "core/storage/state_layout.hpp"
#include "core/storage/user_state.hpp"

namespace vorpel::commands {

struct SwitchRequest {
  std::string id;
  ProfileState target;                   // the entry stored for `id` at the end
  std::span<const std::string> packages;  // brought in before anything else changes
  PackageMode mode = PackageMode::Install;
  // The first plan's sources. When a new snapshot is taken, the plan applied
  // is made again from the snapshot, with the same seed.
  PlanSources sources;
  // The installed Profiles, whose roots no managed path may hold.
  const Profiles* catalog = nullptr;
  const std::string* profile_root = nullptr;
  bool in_place = false;  // `update`: refresh where it stands; `select`: activate
  // The Profile a new managed snapshot is taken from; none: no new snapshot.
  const Profile* snapshot_from = nullptr;
  // The snapshot's places when the caller looked them up already.
  std::optional<ProfilePlace> snapshot_place;
  // Whether the content root is checked for the copy into the snapshot
  // (`update`, whose first plan does not read the whole root).
  bool check_source_trees = false;
  // Whether HOME is checked before packages and the snapshot change. When
  // neither changes, the application's own check comes first anyway.
  bool check_home_first = true;
  // After the snapshot was swapped in, a failure either puts the old one
  // back (`select`: the Profile stays as it was) or stores the new entry
  // with the new snapshot (`update`: the refresh stands, HOME may lag).
  bool entry_follows_snapshot = false;
};

// Runs the switch on `state`, the state loaded under the lock the caller
// holds. On success the "Backup:" line and the warnings about old backups
// are written; the caller writes its own last line.
CommandResult<void> run_switch(const StateLayout& layout, const std::string& home, UserState& state,
                               SwitchRequest request);

}  // namespace vorpel::commands
