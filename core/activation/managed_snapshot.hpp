// The private copy of a retained Profile's managed paths that later
// activations are planned from.
#pragma once

#include <string>

#include "core/activation/rooted_tree.hpp"
#include "core/os/core_error.hpp"
#include "core/storage/path_rules.hpp"
#include "core/storage/profile.hpp"
#include "core/storage/state_layout.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel {

// The places of Profile `id`: <state directory>/profiles/<id>/managed and its
// parent. Fails with an `Io` error when
// "profiles", the id's directory or "managed" is a symbolic link, so that
// nothing reading, writing or planning from a snapshot leaves the state
// directory; nothing is created.
Result<ProfilePlace> managed_snapshot_dir(const StateLayout& layout, const std::string& id);

// Settles what a replacement cut off by a kill or a power cut left in the
// Profile's directory, so that the snapshot in place is the one `manage`
// (the managed set of the stored entry) describes. A replacement can leave
// beside the snapshot a build of the new one (".swap", before the
// exchange), the replaced one (".swap" after an exchange, ".old" after two
// renames), or only the replaced one with no snapshot in place. When the
// snapshot in place matches `manage` the others go; otherwise the one of
// them that matches takes its place. A build is never put in place: until
// it is, no state names it. Changes nothing when nothing is beside the
// snapshot.
Status recover_managed_snapshot(const ProfilePlace& place, const PathSet& manage);

// Whether the tree at `snapshot_dir` holds exactly the managed paths of
// `manage`, each a directory or a regular file, and nothing beside them.
// Only the directories above managed paths are listed.
Result<bool> snapshot_matches(const std::string& snapshot_dir, const PathSet& manage);

// Fails, naming `update`, when the retained Profile `id` has no snapshot or
// one that does not match `manage`, its stored managed set: planning from it
// would write a partial Profile.
Status check_retained_snapshot(const std::string& snapshot_dir, const std::string& id, const PathSet& manage);

// Fails with the `Io` error a copy into the snapshot would end with for a
// managed path whose place there is longer than the system takes.
Status check_snapshot_room(const std::string& snapshot_dir, const PathSet& manage);

// A new snapshot put in place by replace_managed_snapshot. The snapshot it
// replaced waits beside it until the command knows whether the state that
// describes the new one was saved: keep() then drops the old one, undo()
// puts it back (or, when there was none, removes the new one), so that the
// snapshot always matches the stored entry.
class SnapshotSwap {
 public:
  // Drops the replaced snapshot. What cannot be removed now is removed by
  // the next replacement.
  void keep();
  // Puts the replaced snapshot back in place.
  Status undo();

 private:
  friend Result<SnapshotSwap> replace_managed_snapshot(const Profile& profile, const ProfilePlace& place,
                                                       RootedTree* content_root);
  SnapshotSwap(UniqueFd profile_dir, const ProfilePlace& place, std::string aside)
      : dir_(std::move(profile_dir)), profile_dir_(place.directory), snapshot_dir_(place.snapshot),
        name_(place.snapshot_name), aside_(std::move(aside)) {}

  UniqueFd dir_;  // the Profile's directory, the snapshot's parent
  std::string profile_dir_;
  std::string snapshot_dir_;
  std::string name_;   // the snapshot's name in dir_
  std::string aside_;  // where the replaced snapshot waits in dir_; empty: there was none
  bool settled_ = false;
};

// Builds a fresh copy of the Profile's managed paths from its content root
// beside the snapshot directory and swaps it in with renames only once it
// is complete and synced to disk, so that a state saved after it never
// names a snapshot whose files a power cut could empty. On failure the
// previous snapshot is untouched. Leftovers of an interrupted build are
// removed first. The managed paths are read through `content_root` (none:
// the Profile's content root, opened here), never through a link below it.
Result<SnapshotSwap> replace_managed_snapshot(const Profile& profile, const ProfilePlace& place,
                                              RootedTree* content_root = nullptr);

}  // namespace vorpel
