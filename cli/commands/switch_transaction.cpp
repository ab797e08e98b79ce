// The switch, step by step, and what a failure at each step leaves:
//
//  1. plan     HOME and the request's source roots are opened; every later
//              step reaches them through these handles, never through a
//              link below them. The first plan is built from the sources.
//              Fails: nothing has changed.
//  2. check    The state to be saved must fit a later load; the content
//              root must be copyable, each copy readable by its new owner;
//              the snapshot's place must take every managed path; no
//              managed path may hold the profile root, a content root or
//              the snapshot read; HOME must hold nothing the application
//              would refuse. Fails: nothing has changed.
//  3. packages Missing packages are recorded in the state file, then
//              installed by pacman. Fails: HOME, the snapshots and the
//              backups are as they were; the state file records what pacman
//              did install.
//  4. snapshot What an interrupted replacement left is settled against the
//              stored entry; a new managed snapshot is built beside the old
//              one (read through the content root's handle), synced, and
//              swapped in. Fails: the old snapshot is in place; the state
//              file is as after step 3. Without a new snapshot, when pacman
//              ran, the plan is made again instead, as HOME may have changed
//              meanwhile. Fails: nothing but the packages has changed.
//  5. apply    When a snapshot was taken, the plan is made again from it
//              (with the same seed), then carried out in HOME behind a
//              backup. A failure of that second plan changes nothing in
//              HOME; a failure of the application leaves HOME changed up to
//              the failing path (a directory on the way that has become a
//              link fails the step that reaches it), with what it replaced
//              in the backup that the "Backup:" line names. Then `select` puts the old snapshot
//              back and the state file stays as after step 3, while `update`
//              saves the new entry, which matches the new snapshot (should
//              that save fail, the old snapshot goes back instead).
//  6. save     The new state replaces the state file. Fails before its
//              rename: the old snapshot goes back and the state file is as
//              after step 3, HOME stays switched, the "Backup:" line names
//              its backup. Fails after its rename: the new state stands
//              with the new snapshot, not synced.
#include "cli/commands/switch_transaction.hpp"

#include <fmt/format.h>

#include "cli/commands/command_steps.hpp"
#include "core/activation/content_walk.hpp"
#include "core/activation/managed_snapshot.hpp"
#include "core/activation/plan_application.hpp"
#include "core/storage/state_store.hpp"

namespace vorpel::commands {
namespace {

CommandError undo_snapshot_swap(SnapshotSwap& swap, CommandError error) {
  auto undone = swap.undo();
  if (undone) return error;
  return std::move(error).context(
      fmt::format("snapshot not restored ({})", CommandError::from(undone.error()).display()));
}

class SwitchTransaction {
 public:
  SwitchTransaction(const StateLayout& layout, const std::string& home, UserState& state, SwitchRequest request)
      : layout_(layout), home_(home), state_(state), request_(std::move(request)) {}

  CommandResult<void> run() {
    // HOME and the roots checked by the first plan are opened before it
    // and reached through these handles from then on: a directory below
    // them that becomes a link later is refused, not followed. One that
    // cannot be opened is left for the plan (or the application) to report.
    (void)roots_.open(home_);
    (void)roots_.open(request_.sources.source);
    if (request_.sources.seed) (void)roots_.open(*request_.sources.seed);

    // A first plan whose seed is the content root walks the managed trees
    // that the new snapshot copies; it notes what a copy would keep from
    // its owner, which check() refuses.
    PlanSources first = request_.sources;
    if (notes_unreadable_copy()) first.unreadable_copy = &unreadable_copy_;
    auto plan = build_activation_plan(state_, request_.id, request_.target, first, home_, layout_,
                                      request_.in_place);
    if (!plan) return command_fail(plan.error());
    if (auto checked = check(*plan); !checked) return checked;

    // What pacman installed is recorded in the state file by now, also when
    // this fails or a later step does.
    if (auto brought = bring_in_packages(layout_.state_file(), state_, request_.packages, request_.mode); !brought) {
      return brought;
    }

    if (request_.snapshot_from == nullptr && !request_.packages.empty()) {
      // HOME may have changed while pacman ran (a link put in place of a
      // directory on the way to a target): the plan is checked again, as
      // the plan made from a new snapshot is below.
      plan = build_activation_plan(state_, request_.id, request_.target, request_.sources, home_, layout_,
                                   request_.in_place);
      if (!plan) return command_fail(plan.error());
    }

    if (request_.snapshot_from != nullptr) {
      // A replacement that an earlier update left halfway is settled against
      // the stored entry first: its leftovers are removed by this one.
      if (const auto stored = state_.profiles.find(request_.id); stored != state_.profiles.end()) {
        if (auto recovered = recover_managed_snapshot(*request_.snapshot_place, stored->second.manage); !recovered) {
          return command_fail(recovered.error());
        }
      }
      auto content_root = roots_.find(request_.snapshot_from->content_root);
      if (!content_root) return command_fail(content_root.error());
      auto replaced = replace_managed_snapshot(*request_.snapshot_from, *request_.snapshot_place, *content_root);
      if (!replaced) return command_fail(replaced.error());
      swap_.emplace(std::move(*replaced));
      // The managed paths now come from the fresh snapshot; a seed's other
      // files are written this once. The seed's managed trees were checked
      // by the first plan and have just been copied: they are not walked
      // again.
      plan = build_activation_plan(state_, request_.id, request_.target,
                                   PlanSources{request_.snapshot_place->snapshot, request_.sources.seed, true}, home_,
                                   layout_, request_.in_place);
      if (!plan) return after_snapshot(CommandError::from(plan.error()));
    }

    // What a failure leaves in the backup is named before the error line.
    auto applied = apply_activation_plan(*plan, home_, layout_, &roots_);
    if (!applied) {
      print_backup_line(applied.error().backup);
      return after_snapshot(CommandError::from(applied.error().error));
    }

    auto saved = save_state_replacing(layout_.state_file(), next_state());
    if (!saved) {
      // HOME is switched: the failure must not hide where its backup is.
      print_backup_line(applied->backup);
      if (!saved.error().renamed) return undo(CommandError::from(saved.error().error));
    }
    // The new state stands with the new snapshot, synced or not.
    if (swap_) swap_->keep();
    if (!saved) return std::unexpected(state_not_synced(saved.error().error));
    state_ = next_state();

    print_backup_line(applied->backup);
    print_kept_backups(applied->kept);
    return {};
  }

 private:
  // Whether the first plan walks, with its seed, the content root the new
  // snapshot is copied from (a first activation): its walk then also looks
  // for copies their owner could not read, and no other walk is needed.
  bool notes_unreadable_copy() const {
    const PlanSources& sources = request_.sources;
    return request_.snapshot_from != nullptr && !request_.check_source_trees && sources.seed &&
           *sources.seed == sources.source && sources.source == request_.snapshot_from->content_root;
  }

  UserState next_state() const {
    UserState next = state_;
    next.profiles[request_.id] = request_.target;
    if (!request_.in_place) next.active_profile = request_.id;
    return next;
  }

  CommandResult<void> check(const ActivationPlan& plan) {
    {
      // The state saved at the end must be one a later command can read.
      UserState next = next_state();
      next.introduced_packages.insert(request_.packages.begin(), request_.packages.end());
      if (auto fits = check_state_fits(layout_.state_file(), next); !fits) return command_fail(fits.error());
    }
    if (notes_unreadable_copy()) {
      // The snapshot's copies keep the content root's permission bits, with
      // the running user as their owner.
      if (unreadable_copy_) return command_fail(refuse_unreadable_copy(*unreadable_copy_).error());
    } else if (request_.snapshot_from != nullptr) {
      // The copy into the snapshot reads what the plan does not (`update`,
      // whose first plan has no seed).
      if (auto readable = check_source_trees(request_.snapshot_from->content_root, request_.target.manage);
          !readable) {
        return command_fail(readable.error());
      }
    }
    if (request_.snapshot_from != nullptr) {
      if (!request_.snapshot_place) {
        auto place = managed_snapshot_dir(layout_, request_.id);
        if (!place) return command_fail(place.error());
        request_.snapshot_place = std::move(*place);
      }
      if (auto room = check_snapshot_room(request_.snapshot_place->snapshot, request_.target.manage); !room) {
        return command_fail(room.error());
      }
    }
    if (request_.catalog != nullptr) {
      // No managed path may hold what the switch reads: the sources, and the
      // snapshot being replaced, which goes back on failure.
      PlanSources read = request_.sources;
      if (request_.snapshot_from != nullptr && !read.seed && state_.profiles.contains(request_.id)) {
        read.seed = request_.snapshot_place->snapshot;
      }
      if (auto spared = check_sources_spared(plan, *request_.catalog, *request_.profile_root, read); !spared) return spared;
    }
    if (request_.check_home_first) {
      if (auto refused = check_activation_plan(plan, home_, layout_, &roots_); !refused) {
        return command_fail(refused.error());
      }
    }
    return {};
  }

  // A failure after the snapshot step (with no snapshot taken, just the
  // error).
  std::unexpected<CommandError> after_snapshot(CommandError error) {
    if (!swap_ || !request_.entry_follows_snapshot) return undo(std::move(error));
    // The new snapshot is in place, so the entry it was built from is
    // stored with it. Only when that cannot be saved does the old snapshot
    // go back, to match the old entry.
    auto saved = save_state_replacing(layout_.state_file(), next_state());
    if (saved || saved.error().renamed) {
      swap_->keep();
      if (!saved) error = state_not_saved(std::move(error), saved.error());
      return std::unexpected(std::move(error));
    }
    return undo(state_not_saved(std::move(error), saved.error().error));
  }

  std::unexpected<CommandError> undo(CommandError error) {
    if (swap_) error = undo_snapshot_swap(*swap_, std::move(error));
    return std::unexpected(std::move(error));
  }

  const StateLayout& layout_;
  const std::string& home_;
  UserState& state_;
  SwitchRequest request_;
  std::optional<SnapshotSwap> swap_;
  TreeRoots roots_;
  std::optional<std::string> unreadable_copy_;  // noted by the first plan
};

}  // namespace

CommandResult<void> run_switch(const StateLayout& layout, const std::string& home, UserState& state,
                               SwitchRequest request) {
  return SwitchTransaction(layout, home, state, std::move(request)).run();
}

}  // namespace vorpel::commands
