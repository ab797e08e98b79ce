// The walk over a Profile's content: which files a Profile puts into HOME,
// and whether what it copies there could be copied at all.
#pragma once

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
// as a regular file or a directory.
struct CoveredWalk {
  bool skip_covered = false;
  std::vector<bool>* found = nullptr;
};
Status collect_content_files(const std::string& root, std::vector<std::string>& files, const PathSet& covered,
                             CoveredWalk how = {});

// Fails as collect_content_files of `directory` would, and where copying
// its tree later could not: a file the user cannot read, a tree deeper
// than the open descriptors allow, a directory whose bits would keep its
// copy from being filled. Lists nothing.
Status check_content_tree(const std::string& directory);

}  // namespace vorpel
