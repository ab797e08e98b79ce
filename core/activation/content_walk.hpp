// The walk over a Profile's content: which files a Profile puts into HOME,
// and whether what it copies there could be copied at all.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/os/core_error.hpp"
#include "core/storage/path_rules.hpp"

namespace vorpel {

// Appends the regular files below `root` to `files`, relative to `root`, in
// pre-order with each directory's names in byte order, leaving out those at
// or below a `covered` path: they are still walked, so whatever could not
// be installed fails the same way, but a large managed tree costs no
// memory. A link at `root` itself is followed; any entry below that is
// neither a directory nor a regular file is refused, as are a file the
// user could not read and a tree deeper than the copies could go.
//
// With `skip_covered` the covered paths are not walked at all (their trees
// were checked already and are copied from elsewhere). `found`, when given,
// gets one flag per covered path in the set's order: whether the walk met it
// as a regular file or a directory. `unreadable_copy`, when given, gets the
// first file or directory at or below a covered path whose copy its owner
// could not read (see below).
struct CoveredWalk {
  bool skip_covered = false;
  std::vector<bool>* found = nullptr;
  std::optional<std::string>* unreadable_copy = nullptr;
};
Status collect_content_files(const std::string& root, std::vector<std::string>& files, const PathSet& covered,
                             CoveredWalk how = {});

// Fails as collect_content_files of `directory` would, and where copying
// its tree later could not: a file the user cannot read, a tree deeper
// than the open descriptors allow, a directory whose bits would keep its
// copy from being filled. Lists nothing. `unreadable_copy`, when given,
// gets the first entry of the tree, `directory` itself included, whose copy
// its owner could not read.
Status check_content_tree(const std::string& directory, std::optional<std::string>* unreadable_copy = nullptr);

// A copy keeps its source's permission bits and belongs to the running
// user, so one of a file without owner read permission (which the user
// reads now only through its group or other bits), or of a directory
// without owner read and search permission, could not be read back by the
// user. The walks above only note such an entry, by its full path, and go
// on: what they refuse outright comes first, and the caller refuses it
// with this when nothing else failed. Root reads its copies whatever their
// bits, so for euid 0 nothing is noted.
bool copy_readable_by_owner(mode_t mode);
Status refuse_unreadable_copy(const std::string& path);

}  // namespace vorpel
