// Working out, without touching the disk, what activating a Profile does to
// HOME: the paths given up and the files and trees written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/os/core_error.hpp"
#include "core/storage/path_rules.hpp"
#include "core/storage/state_layout.hpp"
#include "core/storage/user_state.hpp"

namespace vorpel {

// Where the target Profile's files come from: `source` holds its managed
// paths; every regular file of `seed` that no managed path covers is
// written as well.
struct PlanSources {
  std::string source;
  std::optional<std::string> seed;
  // The seed's trees under managed paths were checked by an earlier plan
  // and have been copied to `source` since: they are not walked again.
  bool seed_trees_copied = false;
  // When given, and the seed is the source, gets the first entry at or
  // below a managed path whose copy its owner could not read
  // (copy_readable_by_owner), met by the walk of the seed. Only noted: the
  // plan does not fail for it.
  std::optional<std::string>* unreadable_copy = nullptr;
};

struct PlannedWrite {
  std::string relative;  // HOME-relative
  std::string source;    // a regular file or a directory tree
  std::string target;    // HOME joined with `relative`
  bool operator==(const PlannedWrite&) const = default;
};

struct ActivationPlan {
  std::vector<std::string> removed;   // HOME targets, deepest first, no repeats in a row
  std::vector<PlannedWrite> written;  // by `relative`, component order
  bool operator==(const ActivationPlan&) const = default;
};

// `in_place` false switches HOME from the active Profile to `id`; true
// refreshes `id` where it stands (and plans nothing unless it is active).
// Only `target.manage` is read.
Result<ActivationPlan> build_activation_plan(const UserState& state, const std::string& id, const ProfileState& target,
                                             const PlanSources& sources, const std::string& home,
                                             const StateLayout& layout, bool in_place);

// Fails where copying the managed paths of `source` would and a plan
// without a seed does not look: a file the user cannot read, a tree deeper
// than the open descriptors allow, a kind the copy refuses, and, after all
// of those, an entry whose copy its owner, the running user, could not
// read back. For checking a content root before anything is copied from
// it.
Status check_source_trees(const std::string& source, const PathSet& manage);

// Fails when a path that `plan` removes or writes holds one of `places`
// (the profile root, a content root, the snapshot being read): the switch
// would move what it copies from out of HOME. Compared by what the system
// finds at the paths (device and inode), so that links on the way to a
// place, or to HOME, hide nothing; a place that does not exist is held by
// nothing.
Status check_plan_spares(const ActivationPlan& plan, const std::vector<std::string>& places);

// HOME joined with `relative`, once it is known to stay clear of the state
// directory and to reach its target through no symbolic-link directory.
Result<std::string> resolve_home_path(const std::string& home, const StateLayout& layout,
                                      const std::string& relative);


}  // namespace vorpel
