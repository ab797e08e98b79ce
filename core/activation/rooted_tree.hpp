// A tree the activation reads or writes only through handles from its
// root: HOME, a content root, a snapshot, a backup. The root is opened
// once (a link at the root itself is followed: where it lies is the
// user's choice); every place below it is reached one name at a time
// without following links, so a directory swapped for a link after it was
// checked is refused, never followed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/core_error.hpp"
#include "core/os/dir_cursor.hpp"
#include "core/os/entry_status.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel {

// A name in an open directory of a rooted tree.
struct TreePlace {
  int dir;
  std::string name;
  At at() const { return At{dir, name.c_str()}; }
};

class RootedTree {
 public:
  // Fails with the `Io` error for `root`.
  static Result<RootedTree> open(const std::string& root);
  // Takes over a root opened already.
  RootedTree(std::string root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)), cursor_(fd_.get()) {}
  RootedTree(RootedTree&& other) noexcept
      : root_(std::move(other.root_)), fd_(std::move(other.fd_)), cursor_(fd_.get()) {}
  RootedTree& operator=(RootedTree&&) = delete;

  const std::string& root() const { return root_; }
  int fd() const { return fd_.get(); }

  // The place of `relative` (a clean relative path): its parent reached
  // (and with Make::Yes made) name by name.
  std::expected<TreePlace, WayFailure> place(std::string_view relative, DirCursor::Make make);

  // Drops the directories the cursor holds open and what it found
  // missing: the next place is reached from the root afresh.
  void forget() { cursor_.forget(); }

  // The text of the first `count` names of `relative` below the root.
  std::string text_of(std::string_view relative, std::size_t count) const;

 private:
  std::string root_;
  UniqueFd fd_;
  DirCursor cursor_;
};

// The failure to reach a source below a content root or snapshot: a link
// on the way is refused as the catalogue refuses links in a Profile's
// content ("profile content may not contain symbolic link {}"), anything
// else is the `Io` error for the source.
CoreError source_way_error(const RootedTree& tree, std::string_view relative, const WayFailure& failure);

}  // namespace vorpel
