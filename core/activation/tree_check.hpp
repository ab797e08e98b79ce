// The check of a tree in HOME before it goes into a backup: it reads kinds
// and bits, opens no file and changes nothing.
#pragma once

#include <optional>
#include <string>

#include "core/activation/tree_copy.hpp"
#include "core/os/core_error.hpp"

namespace vorpel {

// What the check of a tree found that decides how it may go into a backup.
struct BackupFacts {
  bool multi_link = false;  // it holds a regular file with more than one link
};

// Refuses what a backup copy of the entry `name` in the open directory
// `parent` (the directory it leaves) and then its removal could not do: a
// pipe, socket or device anywhere in it ("unsupported backup target {}"),
// `never_enter`, a mount point at or below it, a file or directory the
// running user could not read, a directory holding entries that the user
// could not remove (for want of permissions, or in a sticky directory of
// another user), an immutable or append-only entry, a parent that would
// not let it go, a tree deeper than the descriptors left let the copy go.
// The answer does not depend on whether the tree is then moved or copied.
// `source` names it in messages.
Result<BackupFacts> check_backup_tree_at(int parent, const char* name, const std::string& source,
                                         std::optional<DirIdentity> never_enter);

}  // namespace vorpel
