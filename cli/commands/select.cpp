// `select`: makes a Profile the active one. Under the state lock it plans,
// brings the packages in, (at a first activation) takes the managed
// snapshot, switches HOME and, only after all of that, saves the state.
#include <fmt/format.h>

#include "cli/commands/command_steps.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/reports.hpp"
#include "cli/commands/switch_transaction.hpp"
#include "core/activation/managed_snapshot.hpp"

namespace vorpel::commands {

CommandResult<void> select_profile(const Profiles& profiles, const std::string& profile_root, const std::string& id,
                                   const std::string& home, const StateLayout& layout, PackageMode mode) {
  // Held until this function returns, on every road.
  auto lock = take_state_lock(layout);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));

  // A retained Profile is re-applied from its snapshot and stored record,
  // without the catalogue. A first activation plans from the content root
  // only to find every planning fault before any package is touched.
  auto chosen = selection_target(profiles, *state, id, layout);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto& [first_activation, target, packages, sources, profile, snapshot] = *chosen;
  if (snapshot) {
    // A retained Profile is planned from its snapshot, which an interrupted
    // replacement may have left aside, and only from one that holds what
    // its stored entry manages.
    const PathSet& manage = state->profiles.at(id).manage;
    if (auto restored = recover_managed_snapshot(*snapshot, manage); !restored) return command_fail(restored.error());
    if (auto whole = check_retained_snapshot(snapshot->snapshot, id, manage); !whole) {
      return command_fail(whole.error());
    }
  }

  SwitchRequest request;
  request.id = id;
  request.target = std::move(target);
  request.packages = packages;
  request.mode = mode;
  request.sources = std::move(sources);
  request.catalog = &profiles;
  request.profile_root = &profile_root;
  // A first activation takes the snapshot; its new snapshot goes again on
  // failure: the Profile stays unretained, and selecting it later is a
  // first activation again. A retained Profile without packages changes
  // nothing before its application, which checks HOME itself.
  request.snapshot_from = first_activation ? profile : nullptr;
  request.check_home_first = first_activation || !packages.empty();
  if (auto switched = run_switch(layout, home, *state, std::move(request)); !switched) return switched;

  write_stdout(fmt::format("Profile {} is active.\n", id));
  return {};
}

}  // namespace vorpel::commands
