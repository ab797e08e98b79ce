// `remove` and `prune`: the state-changing commands that leave HOME alone.
// Both hold the state lock throughout and save the state once, before
// their success line.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands/command_steps.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/packages.hpp"
#include "cli/commands/reports.hpp"
#include "core/activation/tree_removal.hpp"
#include "core/os/path.hpp"
#include "core/storage/state_store.hpp"
#include "core/os/dir_listing.hpp"
#include "core/os/system_path.hpp"

namespace vorpel::commands {

namespace {

// A bare operating-system error for a failed deletion, as `remove` reports
// it.
CommandError deletion_error(CoreError error) {
  if (const auto* io = error.as_io()) return CommandError::from(io->source);
  return CommandError::from(error);
}

// Where a forgotten Profile's directory waits, below "profiles", between
// the rename that takes it out of use and its deletion after the state is
// saved. A dot cannot start a Profile id, so no Profile's directory is
// ever called so.
std::string set_aside_name(const std::string& id) { return "." + id + ".removed"; }

// Takes a forgotten Profile's own directory below "profiles" out of use in
// one rename, so that a kill or a failure leaves its snapshot whole or
// gone, never half deleted: a link in its place is moved itself, while a
// link at "profiles" is refused rather than followed. Returns where it went,
// or none when it was already gone; any other failure is reported as the
// bare operating-system error. What earlier removes left aside goes first.
CommandResult<std::optional<std::string>> set_profile_directory_aside(const StateLayout& layout,
                                                                      const std::string& id) {
  if (auto checked = refuse_links_below(layout.directory(), "profiles"); !checked) {
    return std::unexpected(deletion_error(checked.error()));
  }
  const std::string& profiles = layout.profiles();
  const std::string directory = layout.profile(id).directory;
  const std::string aside = join_path(profiles, set_aside_name(id));
  // What a remove cut off before its deletion left aside: no snapshot is
  // ever read from there, whether its state was saved or not.
  if (auto listed = detail::read_directory_at(AT_FDCWD, profiles.c_str()); listed) {
    const auto& listing = listed->listing;
    for (const auto& entry : listing.entries()) {
      const std::string_view name = listing.name(entry);
      if (!name.starts_with('.') || !name.ends_with(".removed")) continue;
      if (auto removed = remove_path(join_path(profiles, name)); !removed) {
        return std::unexpected(deletion_error(removed.error()));
      }
    }
  }
  if (::rename(directory.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(CommandError::from(OsError::last()));
  }
  return std::optional<std::string>(aside);
}

// Which of the installed candidates pacman can remove, from dry runs: a
// candidate that a package staying installed still requires makes pacman
// refuse the whole removal, so it is kept (with those packages) and the rest
// are tried again, until pacman would accept. Each round keeps at least one
// more candidate, so there are at most as many rounds as candidates.
struct PrunePlan {
  std::vector<std::string> targets;  // the candidates to remove, byte order
  PackageSet removed;                // what pacman would remove with them
  std::map<std::string, PackageSet> kept;
};
CommandResult<PrunePlan> plan_prune(std::vector<std::string> targets) {
  PrunePlan plan;
  while (!targets.empty()) {
    auto check = check_removal(targets);
    if (!check) return std::unexpected(std::move(check.error()));
    if (check->refused.empty()) {
      plan.removed = std::move(check->removed);
      break;
    }
    std::erase_if(targets, [&](const std::string& name) { return check->refused.contains(name); });
    plan.kept.merge(check->refused);
  }
  plan.targets = std::move(targets);
  return plan;
}

// The packages that retained Profiles declare and that the removal would
// take along as dependencies nothing else needs (the "s" of -Rns).
std::vector<std::string> declared_among(const UserState& state, const PackageSet& removed) {
  PackageSet declared;
  for (const auto& [id, entry] : state.profiles) {
    for (const auto& name : entry.packages) {
      if (removed.contains(name)) declared.insert(name);
    }
  }
  return {declared.begin(), declared.end()};
}

}  // namespace

CommandResult<int> remove(const StateLayout& layout, const std::string& profile) {
  auto lock = take_state_lock(layout);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));

  auto forgotten = forget_profile(*state, profile);
  if (!forgotten) return command_fail(forgotten.error());
  if (!*forgotten) return command_fail(fmt::format("Profile {} is not retained", profile));

  auto aside = set_profile_directory_aside(layout, profile);
  if (!aside) return std::unexpected(std::move(aside.error()));

  if (auto saved = save_state_replacing(layout.state_file(), *state); !saved) {
    // The state still retains the Profile: its snapshot goes back whole.
    if (!saved.error().renamed && *aside) {
      (void)::rename((*aside)->c_str(), layout.profile(profile).directory.c_str());
    }
    if (saved.error().renamed) return std::unexpected(state_not_synced(saved.error().error));
    return command_fail(saved.error().error);
  }
  // Forgotten for good: a deletion cut off here leaves only what no state
  // names, which the next remove clears.
  if (*aside) {
    if (auto deleted = remove_path(**aside); !deleted) return std::unexpected(deletion_error(deleted.error()));
  }
  write_stdout(fmt::format("Profile {} was forgotten. Run vorpel prune to remove unused packages.\n", profile));
  return 0;
}

CommandResult<int> prune(const StateLayout& layout) {
  auto lock = take_state_lock(layout);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto state = load_valid_state(layout.state_file());
  if (!state) return std::unexpected(std::move(state.error()));

  const PackageSet candidates = unused_introduced_packages(*state);
  if (candidates.empty()) {
    // Nothing to change, so nothing is saved.
    write_stdout("No packages are eligible for Vorpel prune.\n");
    return 0;
  }

  auto installed = query_installed_packages();
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto plan = plan_prune(installed_prune_candidates(candidates, *installed));
  if (!plan) return std::unexpected(std::move(plan.error()));

  const UserState loaded = *state;
  // What is installed once pacman is done; as queried when it does not run.
  PackageSet now = std::move(*installed);
  std::optional<CommandError> failure;
  if (!plan->targets.empty()) {
    // Marked just before the removal and recorded before pacman runs, like
    // an installation: a package marked this way is the tool's own from now
    // on, so the prune after the last Profile declaring it is forgotten
    // removes it.
    const auto to_mark = declared_among(*state, plan->removed);
    if (!to_mark.empty()) {
      state->introduced_packages.insert(to_mark.begin(), to_mark.end());
      if (auto saved = save_if_changed(layout.state_file(), loaded, *state); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      if (auto marked = run_sudo_pacman(PACMAN_MARK_EXPLICIT_ARGS, to_mark); !marked) {
        return std::unexpected(std::move(marked.error()));
      }
    }
    auto ran = run_sudo_pacman(PACMAN_PRUNE_ARGS, plan->targets);
    // pacman may have removed part of the packages whether it failed, was
    // interrupted or ended well, so only a new query tells what to record.
    auto after = query_installed_packages();
    if (!after) {
      // The records stay as they were: at worst they name packages that
      // are gone, which the next prune drops.
      return std::unexpected(ran ? std::move(after.error()) : std::move(ran.error()));
    }
    now = std::move(*after);
    if (!ran) failure = std::move(ran.error());
  }
  const UserState marked = *state;

  // A removal that stopped part-way may leave behind, orphaned, what it was
  // to take along with a package it did remove; nothing else would ever
  // remove that, so it is recorded too.
  const bool removed_any =
      std::ranges::any_of(plan->targets, [&](const std::string& name) { return !now.contains(name); });
  PackageSet left;
  for (const auto& name : plan->targets) {
    if (now.contains(name)) left.insert(name);
  }
  // The dry run's list of what would go is the one sign that the removal
  // stopped short; the marking above can make it claim too much, which only
  // costs the question below.
  const bool unfinished =
      failure || std::ranges::any_of(plan->removed, [&](const std::string& name) { return now.contains(name); });
  if (removed_any && unfinished) {
    auto orphans = query_orphans();
    if (orphans) {
      for (const auto& name : plan->removed) {
        if (orphans->contains(name)) left.insert(name);
      }
    } else if (!failure) {
      failure = std::move(orphans.error());
    }
  }
  state->introduced_packages.insert(left.begin(), left.end());
  // Every candidate still installed stays recorded. The rest go: what
  // pacman removed and, unless pacman failed, the stale records of packages
  // that were no longer installed to begin with.
  bool stale = false;
  const PackageSet targets(plan->targets.begin(), plan->targets.end());
  for (const auto& name : candidates) {
    if (plan->kept.contains(name) || now.contains(name)) continue;
    const bool targeted = targets.contains(name) || plan->removed.contains(name);
    if (!targeted && failure) continue;
    stale = stale || !targeted;
    state->introduced_packages.erase(name);
  }
  if (failure) return std::unexpected(save_after_failure(layout.state_file(), marked, *state, std::move(*failure)));
  if (auto saved = save_if_changed(layout.state_file(), marked, *state); !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  for (const auto& [name, by] : plan->kept) {
    write_stdout(fmt::format("Kept {}: still required by {}.\n", name, fmt::join(by, ", ")));
  }
  for (const auto& name : left) write_stdout(fmt::format("Kept {}: still installed after pacman ended.\n", name));
  if (removed_any) {
    write_stdout(left.empty() ? "Unused Vorpel packages were pruned.\n" : "Some unused Vorpel packages were pruned.\n");
  } else if (plan->kept.empty() && plan->targets.empty()) {
    write_stdout("Removed stale Vorpel package records; no installed packages required pruning.\n");
    return 0;
  } else {
    write_stdout("No unused Vorpel packages could be pruned.\n");
  }
  if (stale) write_stdout("Removed stale Vorpel package records.\n");
  return 0;
}

}  // namespace vorpel::commands
