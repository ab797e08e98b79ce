/*
 * Builds the per-user state directory path from HOME and XDG_STATE_HOME. The constructor joins
 * each fixed entry name onto it once, and the accessors only return those stored strings.
 */
#include "core/storage/state_layout.hpp"

#include "core/os/path.hpp"

namespace vorpel {

// If XDG_STATE_HOME is unset, the path is <home>/.local/state. An absolute value is used as is. A
// relative value is joined under home, so "st" gives <home>/st/vorpel.
StateLayout StateLayout::for_home(std::string_view home, const std::optional<std::string>& xdg_state_home) {
  std::string state_home;
  if (!xdg_state_home) {
    state_home = join_path(home, ".local/state");
  } else if (xdg_state_home->starts_with('/')) {
    state_home = *xdg_state_home;
  } else {
    state_home = join_path(home, *xdg_state_home);
  }
  return StateLayout(join_path(state_home, "vorpel"));
}

StateLayout::StateLayout(std::string directory)
    : directory_(std::move(directory)), state_file_(join_path(directory_, kStateFileName)),
      lock_file_(join_path(directory_, "lock")), profiles_(join_path(directory_, "profiles")),
      backups_(join_path(directory_, "backups")) {}

ProfilePlace StateLayout::profile(std::string_view id) const {
  ProfilePlace place;
  place.state_dir = directory_;
  place.snapshot_name = "managed";
  // relative and snapshot both end in profiles/<id>/managed. relative starts below the state
  // directory, and snapshot includes the state directory itself.
  place.relative = join_path(join_path("profiles", id), place.snapshot_name);
  place.directory = join_path(profiles_, id);
  place.snapshot = join_path(place.directory, place.snapshot_name);
  return place;
}

}  // namespace vorpel
