// `update`: refreshes a retained Profile from its current declaration:
// packages, managed snapshot, stored record and, for the active Profile, its
// managed paths in HOME. The state is saved last, under the lock.
#include <fmt/format.h>

#include "cli/commands/command_steps.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/reports.hpp"
#include "cli/commands/switch_transaction.hpp"
#include "core/storage/state_store.hpp"

namespace vorpel::commands {

CommandResult<std::string> active_profile_for_update(const StateLayout& layout) {
  // Read without the lock and without validation: update_profile loads and
  // checks the state again once it holds the lock.
  auto state = load_state(layout.state_file());
  if (!state) return command_fail(state.error());
  if (!state->active_profile) return command_fail("no active Profile");
  return std::move(*state->active_profile);
}

CommandResult<void> update_profile(const Profiles& profiles, const std::string& profile_root, const std::string& id,
                                   const std::string& home, const StateLayout& layout) {
  // Held until this function returns, on every road.
  auto lock = take_state_lock(layout);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->profiles.contains(id)) return command_fail(fmt::format("Profile {} is not retained", id));

  const Profile* profile = find_profile(profiles, id);
  if (profile == nullptr) return command_fail(fmt::format("installed Profile {} is unavailable or invalid", id));

  // In place: for the active Profile its old managed paths give way to the
  // new ones; for any other the plan is empty and HOME is left alone. The
  // first plan tests the content root and is never applied; the one
  // applied comes from the refreshed snapshot and reads the old entry,
  // whose paths are given up.
  SwitchRequest request;
  request.id = id;
  request.target = profile_state_from_profile(*profile);
  request.packages = profile->packages;
  request.mode = PackageMode::Install;
  request.sources = PlanSources{profile->content_root, std::nullopt};
  request.catalog = &profiles;
  request.profile_root = &profile_root;
  request.in_place = true;
  request.snapshot_from = profile;
  request.check_source_trees = true;
  request.check_home_first = true;
  request.entry_follows_snapshot = true;
  if (auto switched = run_switch(layout, home, *state, std::move(request)); !switched) return switched;

  const bool active = state->active_profile == id;
  write_stdout(fmt::format("{} Profile {} was updated.\n", active ? "Active" : "Retained", id));
  return {};
}

}  // namespace vorpel::commands
