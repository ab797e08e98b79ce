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

// A directory as the system knows it, wherever paths lead to it.
struct DirIdentity {
  dev_t dev;
  ino_t ino;
};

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

// The two copies between places reached through open directories: `source`
// and `target` are names in directories the caller opened (the target's
// exists), so no name above them is resolved again. The texts name them in
// messages.

// Copies files, directories and symbolic links (as links); a directory gets
// its source's permission bits after its entries are copied. The copy
// fails with an `Io` error for the first source directory that is
// `never_enter` (the directory the backup is written into) instead of
// copying a tree into itself.
Status copy_backup_tree_at(At source, const std::string& source_text, At target, const std::string& target_text,
                           std::optional<DirIdentity> never_enter);

// Copies files and directories and refuses symbolic links; a directory gets
// its source's permission bits before any entry is copied.
Status copy_profile_content_at(At source, const std::string& source_text, At target, const std::string& target_text,
                               FileWrites writes = FileWrites::ByRename);

}  // namespace vorpel
