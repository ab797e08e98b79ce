/*
 * Opens a tree's root once and reaches every place below it through the tree's DirCursor. place
 * walks a relative path's parent name by name and returns that directory with the last name,
 * text_of rebuilds a path prefix as text for messages, and source_way_error turns a failure met on
 * the way into the user's error.
 */
#include "core/activation/rooted_tree.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/os/path.hpp"
#include "core/os/path_text.hpp"

namespace vorpel {

Result<RootedTree> RootedTree::open(const std::string& root) {
  auto fd = open_root(root);
  if (!fd) return fail_io(root, std::move(fd.error()));
  return RootedTree(root, std::move(*fd));
}

std::expected<TreePlace, WayFailure> RootedTree::place(std::string_view relative, DirCursor::Make make) {
  const auto names = path_names(relative);
  // An empty path has no last name to place, so it fails as EINVAL at index 0.
  if (names.empty()) {
    return std::unexpected(WayFailure{WayFailure::Kind::Other, 0, OsError::from_errno(EINVAL)});
  }
  // Only the parents are reached: for "a/b/c" the cursor reaches a, then b, and c is returned as
  // the name.
  auto dir = cursor_.reach(std::span(names).first(names.size() - 1), make);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return TreePlace{*dir, std::string(names.back())};
}

std::string RootedTree::text_of(std::string_view relative, std::size_t count) const {
  std::string text = root_;
  const auto names = path_names(relative);
  for (std::size_t i = 0; i < count && i < names.size(); ++i) append_path(text, names[i]);
  return text;
}

CoreError source_way_error(const RootedTree& tree, std::string_view relative, const WayFailure& failure) {
  if (failure.kind == WayFailure::Kind::Link) {
    return CoreError::message(fmt::format("profile content may not contain symbolic link {}",
                                          display_path(tree.text_of(relative, failure.index + 1))));
  }
  return core_io_error(join_path(tree.root(), relative), failure.error);
}

}  // namespace vorpel
