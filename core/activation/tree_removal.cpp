#include "core/activation/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include "core/os/entry_status.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/system_path.hpp"
#include "core/os/tree_walk.hpp"

namespace vorpel {
namespace {

enum class Locked { Fail, Unlock };

using RemovalWalk = TreeWalk<std::monostate>;

// Checks the directory just entered: one on another file system or mount
// than the top is refused, never entered: its files are not the removal's
// to delete. `where` names it then.
template <class Where>
std::expected<void, OsError> prepare_entered(const RemovalWalk& walk, Locked locked, const MountPlace& top,
                                             Where where) {
  struct statx stx {};
  if (!statx_at(At{walk.innermost_fd(), ""}, stx, AT_EMPTY_PATH)) return std::unexpected(OsError::last());
  if (is_mount_root(stx, top)) {
    return std::unexpected(
        OsError::custom(fmt::format("another file system is mounted at {}", display_path(where()))));
  }
  if (locked == Locked::Unlock && walk.innermost_size() != 0) {
    // A copy keeps its source's bits, so a backed-up read-only directory
    // would otherwise stay in the tool's own backups for good.
    if ((stx.stx_mode & S_IRWXU) != S_IRWXU && ::fchmod(walk.innermost_fd(), (stx.stx_mode & 07777) | S_IRWXU) != 0) {
      return std::unexpected(OsError::last());
    }
  }
  return {};
}

// Empties the directory at `at`, deepest entries first, never leaving the
// file system and mount `place` it is on.
std::expected<void, OsError> remove_contents(At at, Locked locked, const MountPlace& place) {
  // The walk's text is the place relative to the top, for messages.
  RemovalWalk walk("");
  if (auto top = walk.enter_top(at.dir, at.name, detail::FinalLink::Refuse, {}); !top) return top;
  if (auto top = prepare_entered(walk, locked, place, [&] { return std::string(at.name); }); !top) return top;
  while (true) {
    switch (walk.next()) {
      case RemovalWalk::Step::End: return {};
      case RemovalWalk::Step::Leave:
        // The top itself is the caller's to remove.
        if (walk.depth() == 0) return {};
        // Closed by now, so it goes as soon as it is unlinked.
        if (::unlinkat(walk.dir_fd(), walk.c_name(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return std::unexpected(OsError::last());
        }
        break;
      case RemovalWalk::Step::Entry: {
        const auto kind = walk.entry_kind();
        if (!kind) {
          if (kind.error().is_not_found()) break;  // gone already
          return std::unexpected(kind.error());
        }
        if (*kind == FileKind::Directory) {
          if (auto entered = walk.enter({}); !entered) return entered;
          if (auto checked = prepare_entered(walk, locked, place, [&] { return walk.path(); }); !checked) {
            return checked;
          }
          break;
        }
        if (::unlinkat(walk.dir_fd(), walk.c_name(), 0) != 0 && errno != ENOENT) {
          return std::unexpected(OsError::last());
        }
        break;
      }
    }
  }
}

Status remove_tree_at(At at, const std::string& path, Locked locked) {
  struct statx stx {};
  if (!statx_at(at, stx)) {
    if (errno == ENOENT) return {};
    return fail_errno(path);
  }
  if (!S_ISDIR(stx.stx_mode)) {
    if (::unlinkat(at.dir, at.name, 0) != 0) return fail_errno(path);
    return {};
  }
  if (is_mount_root(stx, std::nullopt)) return fail_io(path, OsError::custom(kMounted));
  if (auto emptied = remove_contents(at, locked, place_of(stx)); !emptied) {
    return fail_io(path, std::move(emptied.error()));
  }
  if (::unlinkat(at.dir, at.name, AT_REMOVEDIR) != 0) return fail_errno(path);
  return {};
}

Status remove_tree(const std::string& path, Locked locked) {
  if (auto checked = check_path_io(path); !checked) return checked;
  const std::string os_path = trim_path_end(path);
  return remove_tree_at(At{AT_FDCWD, os_path.c_str()}, path, locked);
}

}  // namespace

Status remove_path(const std::string& path) { return remove_tree(path, Locked::Fail); }

Status remove_backup(const std::string& path) { return remove_tree(path, Locked::Unlock); }

Status remove_path_at(At at, const std::string& path) { return remove_tree_at(at, path, Locked::Fail); }

Status remove_backup_at(At at, const std::string& path) { return remove_tree_at(at, path, Locked::Unlock); }

}  // namespace vorpel
