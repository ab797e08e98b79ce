// The backup of one application, and retention of the newest five.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/activation/rooted_tree.hpp"
#include "core/activation/tree_copy.hpp"
#include "core/os/core_error.hpp"
#include "core/os/entry_status.hpp"
#include "core/storage/state_layout.hpp"

namespace vorpel {

// The longest name a backup gets: the nanoseconds since the epoch (19
// digits until 2286), "-" and a process id (at most 7 digits).
inline constexpr std::size_t kLongestBackupName = 19 + 1 + 7;

// An old backup that retention could not remove; it stays where it is.
struct KeptBackup {
  std::string path;
  CoreError error;
};

// Creates `path` with any missing ancestors and sets it (only it) to 0700.
// A symbolic link at `path` is refused, neither followed nor changed.
Status create_private_dir(const std::string& path);

// The backup directory of one application: made before HOME changes,
// filled step by step, and removed again when nothing went into it. It is
// reached through its own descriptor, "home" below it name by name.
class Backup {
 public:
  // Under the state lock, which made the state directory private.
  static Result<Backup> make(const StateLayout& layout);

  const std::string& path() const { return tree_.root(); }
  const std::string& name() const { return name_; }
  DirIdentity state_identity() const { return state_identity_; }

  // Whether a rename could carry an entry from `where` into the backup:
  // not from another file system or mount.
  bool same_mount(const MountPlace& where) const;

  // Moves what is at `from` into the backup at `relative` below "home"
  // with one rename, never over anything there. False when the system
  // declines (another file system, a directory it may not re-parent,
  // something in the way); the caller copies then.
  Result<bool> move_in(const TreePlace& from, const std::string& relative);

  // Copies what is at `from` into the backup at `relative` (onto what an
  // earlier step put there, merging). A fresh copy that fails goes again:
  // HOME still holds all of it, and a partial copy would only mislead.
  // The copy is not durable until sync().
  Status copy_in(const TreePlace& from, const std::string& path, const std::string& relative);

  // Makes every copy so far durable: one syncfs of the backup's file
  // system, so that no original leaves HOME before its copy would survive
  // a power cut.
  Status sync();

  // Removes the copy of a path that is still in HOME: the backup names
  // only what left it.
  void drop(const std::string& relative);

  // Removes everything copied in so far, for a failure before HOME
  // changed.
  void discard();

  // Whether the backup directory remains to be named: one that nothing
  // went into is removed (and named all the same should that fail). One
  // that remains is marked complete: what it holds is whole.
  bool keep_if_filled();

 private:
  Backup(RootedTree tree, std::string name, DirIdentity state_identity, MountPlace place);

  Result<TreePlace> place_for(const std::string& relative);

  RootedTree tree_;
  std::string name_;  // its entry in "backups"
  std::string home_;
  DirIdentity state_identity_;
  MountPlace place_;
  bool holds_ = false;
  bool marked_ = false;
};

// Keeps the five complete backups with the greatest names, and always the
// backup just made (`new_backup`, its name): stray names or a clock set back
// can sort it among the oldest, and it holds the only copy of what this
// application overwrote. Anything else in "backups" is neither counted nor
// removed. What cannot be removed is left in place and returned: the switch
// it follows is complete, and undoing it would lose more than an old backup.
std::vector<KeptBackup> trim_backups(const StateLayout& layout, std::string_view new_backup);

}  // namespace vorpel
