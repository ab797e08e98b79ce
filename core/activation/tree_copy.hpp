// Copies of trees into a backup and of Profile content into HOME. Kinds
// are read without following a final symbolic link; the first failure ends
// a copy and nothing copied before it is undone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/os/core_error.hpp"
#include "core/os/entry_status.hpp"

namespace vorpel {

// What the caller knows about the parent directory of a copy's target.
enum class ParentDir {
  Unknown,  // created with missing ancestors when a file or link needs it
  Exists,   // made (or found a directory) by an earlier step of the caller
};

// A directory as the system knows it, wherever paths lead to it.
struct DirIdentity {
  dev_t dev;
  ino_t ino;
};

// Copies files, directories and symbolic links (as links); a directory gets
// its source's permission bits after its entries are copied. The copy
// fails with an `Io` error for the first source directory that is
// `never_enter` (the directory the backup is written into) instead of
// copying a tree into itself. With ParentDir::Exists the creation of the
// target's parent, which would find it in place and change nothing, is
// left out.
Status copy_backup_tree(const std::string& source, const std::string& target, ParentDir parent,
                        std::optional<DirIdentity> never_enter);

// Where a copy of Profile content writes the bytes of each file.
enum class FileWrites {
  ByRename,  // to a new file beside the target, renamed over it once complete
  InPlace,   // to the target itself: for a tree renamed into place once complete
  // A file as ByRename; a directory with everything in it under a new name
  // beside the target (its files in place), renamed into the target's
  // place once complete, never over anything there. A failure removes the
  // new tree, so no partial directory ever stands at the target.
  WholeByRename,
};

// Copies files and directories and refuses symbolic links; a directory gets
// its source's permission bits before any entry is copied.
Status copy_profile_content(const std::string& source, const std::string& target, ParentDir parent,
                            FileWrites writes = FileWrites::ByRename);

// The two copies between places reached through open directories: `source`
// and `target` are names in directories the caller opened (the target's
// exists), so no name above them is resolved again. The texts name them in
// messages.
Status copy_backup_tree_at(At source, const std::string& source_text, At target, const std::string& target_text,
                           std::optional<DirIdentity> never_enter);
Status copy_profile_content_at(At source, const std::string& source_text, At target, const std::string& target_text,
                               FileWrites writes = FileWrites::ByRename);

// Creates the parent of `path` with any missing ancestors.
Status ensure_parent_dir(const std::string& path);

}  // namespace vorpel
