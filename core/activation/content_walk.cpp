#include "core/activation/content_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/os/entry_status.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/open_file_limit.hpp"
#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/system_path.hpp"
#include "core/os/tree_walk.hpp"

namespace vorpel {
namespace {

// What the walk keeps of each directory it is in.
struct ContentLevel {
  std::size_t relative_size = 0;  // where its text ends in the relative path
  bool covered = false;           // at or below a covered path: its files are checked but not listed
};

class ContentWalk {
 public:
  ContentWalk(const std::string& root, std::vector<std::string>* files, const PathSet* covered, CoveredWalk how)
      : files_(files), how_(how), walk_(root) {
    if (covered == nullptr) return;
    if (how_.found != nullptr) how_.found->assign(covered->size(), false);
    // The walk spells relative paths as names joined by single "/".
    std::size_t index = 0;
    for (const auto& path : *covered) {
      std::string spelled;
      for (const auto& c : path_components(path)) append_path(spelled, c.name);
      covered_.emplace(std::move(spelled), index++);
    }
  }

  // The directory handed in is listed wherever a link there leads (planning
  // accepts a seed reached through one); every entry below is taken as it is.
  // With `top_copied` the directory handed in is copied itself (a managed
  // directory), not only what lies below it.
  Status run(const std::string& root, bool top_copied) {
    const std::string os_path = trim_path_end(root);
    if (auto entered = enter(At{AT_FDCWD, os_path.c_str()}, /*covered=*/false, /*top=*/true); !entered) {
      return entered;
    }
    if (top_copied) {
      struct stat st {};
      if (::fstat(walk_.innermost_fd(), &st) != 0) return fail_errno(walk_.path());
      if (auto fillable = check_fillable(st.st_mode); !fillable) return fillable;
      note_copy(st.st_mode);
    }
    while (true) {
      const auto step = walk_.next();
      if (step == TreeWalk<ContentLevel>::Step::End) return {};
      if (step == TreeWalk<ContentLevel>::Step::Leave) continue;
      const ContentLevel& level = walk_.innermost();
      relative_.resize(level.relative_size);
      append_path(relative_, walk_.name());
      bool covered = level.covered;
      if (!covered && !covered_.empty()) {
        if (const auto it = covered_.find(relative_); it != covered_.end()) {
          if (how_.skip_covered) continue;
          covered = true;
          if (how_.found != nullptr) (*how_.found)[it->second] = true;  // a link or device fails the walk
        }
      }
      const At child{walk_.dir_fd(), walk_.c_name()};
      const bool copied = covered || files_ == nullptr;
      // The copies open every file; the listing alone would not tell. For a
      // file listed as regular the system's answer is all that is asked,
      // unless its owner bits are to be looked at too.
      if (walk_.listed_type() == DT_REG && !(copied && noting_unreadable())) {
        if (::faccessat(child.dir, child.name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
          if (!covered && files_ != nullptr) files_->push_back(relative_);
          continue;
        }
        if (errno == EACCES) return fail_io(walk_.path(), OsError::from_errno(EACCES));
        // Gone or replaced since the listing: its status tells.
      }
      struct stat st {};
      if (!stat_at(child, st)) return fail_errno(walk_.path());
      switch (file_kind(st.st_mode)) {
        case FileKind::Regular:
          if (!user_may(child, euid_, st.st_uid, st.st_mode, R_OK)) {
            return fail_io(walk_.path(), OsError::from_errno(EACCES));
          }
          if (copied) note_copy(st.st_mode);
          if (!covered && files_ != nullptr) files_->push_back(relative_);
          break;
        case FileKind::Directory:
          if (auto entered = enter(child, covered, /*top=*/false); !entered) return entered;
          // Directories on the way to seed files are made afresh; those of
          // a managed tree are copied with their bits.
          if (copied) {
            if (auto fillable = check_fillable(st.st_mode); !fillable) return fillable;
            note_copy(st.st_mode);
          }
          break;
        case FileKind::Symlink:
        case FileKind::Other:
          return fail(fmt::format("unsupported profile content {}", display_path(walk_.path())));
      }
    }
  }

 private:
  Status enter(At at, bool covered, bool top) {
    if (auto deep = depth_limit_.check(walk_.depth() + 1, walk_.path()); !deep) return deep;
    ContentLevel level{relative_.size(), covered};
    auto entered = top ? walk_.enter_top(at.dir, at.name, detail::FinalLink::Follow, level) : walk_.enter(level);
    if (!entered) return fail_io(walk_.path(), std::move(entered.error()));
    return {};
  }

  // A copy gives a directory its source's bits before it copies into it,
  // and the copy is the user's own: without the owner's write and search
  // bits nobody but the superuser could then fill it. The directory just
  // entered is refused where it has entries.
  Status check_fillable(mode_t mode) const {
    constexpr mode_t kFill = S_IWUSR | S_IXUSR;
    if (euid_ == 0 || (mode & kFill) == kFill || walk_.innermost_size() == 0) return {};
    return fail_io(walk_.path(), OsError::from_errno(EACCES));
  }

  // Whether a copied entry's owner bits are still to be looked at: only
  // until the first one is noted, and never for root, who reads its copies
  // whatever their bits.
  bool noting_unreadable() const {
    return how_.unreadable_copy != nullptr && euid_ != 0 && !how_.unreadable_copy->has_value();
  }
  // After the entry (or the directory just entered) was found to be one the
  // walk takes: a copy of it would have `mode`.
  void note_copy(mode_t mode) {
    if (noting_unreadable() && !copy_readable_by_owner(mode)) *how_.unreadable_copy = walk_.path();
  }

  std::vector<std::string>* files_;  // none: the walk only checks
  CoveredWalk how_;
  const CopyDepthLimit depth_limit_;
  const uid_t euid_ = ::geteuid();
  TreeWalk<ContentLevel> walk_;  // with the full path, for messages
  std::string relative_;         // the walk's place relative to the root
  // Looked up at every entry of the walk, so a Profile with many managed
  // paths must not cost a scan of them each time.
  std::unordered_map<std::string, std::size_t> covered_;  // to the path's place in the set
};

}  // namespace

Status collect_content_files(const std::string& root, std::vector<std::string>& files, const PathSet& covered,
                             CoveredWalk how) {
  if (auto checked = check_path_io(root); !checked) return checked;
  return ContentWalk(root, &files, &covered, how).run(root, /*top_copied=*/false);
}

Status check_content_tree(const std::string& directory, std::optional<std::string>* unreadable_copy) {
  if (auto checked = check_path_io(directory); !checked) return checked;
  return ContentWalk(directory, nullptr, nullptr, CoveredWalk{false, nullptr, unreadable_copy})
      .run(directory, /*top_copied=*/true);
}

bool copy_readable_by_owner(mode_t mode) {
  if (S_ISDIR(mode)) return (mode & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR);
  return !S_ISREG(mode) || (mode & S_IRUSR) != 0;
}

Status refuse_unreadable_copy(const std::string& path) {
  return fail(fmt::format("profile content {} has no read permission for its owner, so its copy could not be read",
                          display_path(path)));
}

}  // namespace vorpel
