// Removal of trees from HOME, from Profile snapshots and from the tool's
// own backups. Kinds are read without following a final symbolic link; the
// first failure ends a removal and nothing removed before it comes back.
#pragma once

#include <string>

#include "core/os/core_error.hpp"
#include "core/os/entry_status.hpp"

namespace vorpel {

// Removes whatever is at `path` (a directory with everything below it, a
// link itself, never its target). Nothing there counts as success. A mount
// point at or below `path` is refused, never entered.
Status remove_path(const std::string& path);

// remove_path for an old backup: a directory in it without owner
// permissions (copied so from HOME) gets them before its entries go. Like
// remove_path it never enters another file system or mount.
Status remove_backup(const std::string& path);

// The two removals of a name in an open directory, which no other name is
// resolved to reach; `path` names it in messages.
Status remove_path_at(At at, const std::string& path);
Status remove_backup_at(At at, const std::string& path);

}  // namespace vorpel
