#include "core/activation/tree_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>

#include "core/os/entry_status.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/open_file_limit.hpp"
#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/tree_walk.hpp"

namespace vorpel {
namespace {

constexpr const char* kUnreadable = "no read permission, so the backup could not copy it";
constexpr const char* kNotRemovable = "no write and search permission, so what it holds could not be removed";
constexpr const char* kFixed = "immutable or append-only, so it could not be removed";
constexpr const char* kInSticky = "another user's entry in a sticky directory, so it could not be removed";

// What the check keeps of each directory it is in.
struct CheckLevel {
  MountPlace place{};
  bool sticky = false;  // only the entries the user owns may leave it
};

// Walks a tree about to go into a backup and refuses, opening no file and
// changing nothing, whatever its backup or its removal from HOME could not
// do: the answer is the same whether the tree is then moved or copied.
class BackupCheck {
 public:
  // `at` is the tree's place for the system; `parent` the directory it is
  // in, which the caller holds open.
  BackupCheck(const std::string& source, At at, int parent, std::optional<DirIdentity> never_enter)
      : source_os_(trim_path_end(source)), at_(at), parent_(parent), never_enter_(never_enter), euid_(::geteuid()),
        walk_(source) {}

  Result<BackupFacts> run() {
    // The tree leaves the directory it is in, which has to let it go. The
    // parent lies in HOME and is no link (HOME itself may be one).
    std::optional<std::string> parent_text = parent_path(source_os_);
    if (parent_text && parent_text->empty()) parent_text = ".";
    struct statx pst {};
    const At parent{parent_, "."};
    const std::string shown = parent_text ? *parent_text : source_os_;
    if (!statx_at(parent, pst, 0)) return fail_errno(shown);
    if (is_fixed(pst)) return refuse(shown, kFixed);
    if (!may(parent, pst, W_OK | X_OK)) return refuse(shown, kNotRemovable);
    const std::optional<MountPlace> from = place_of(pst);
    const bool parent_sticky = keeps_others_entries(pst);
    struct statx top {};
    const At at = at_;
    if (!statx_at(at, top)) return fail_errno(walk_.path());
    if (parent_sticky && top.stx_uid != euid_) return refuse(walk_.path(), kInSticky);
    if (auto checked = check(at, top, from, /*top=*/true); !checked) return std::unexpected(std::move(checked.error()));
    while (true) {
      const auto step = walk_.next();
      if (step == TreeWalk<CheckLevel>::Step::End) break;
      if (step == TreeWalk<CheckLevel>::Step::Leave) continue;
      const CheckLevel& level = walk_.innermost();
      // A link is backed up as its text: nothing to check, unless its
      // directory keeps it from being removed.
      if (walk_.listed_type() == DT_LNK && !level.sticky) continue;
      const At child{walk_.dir_fd(), walk_.c_name()};
      struct statx stx {};
      if (!statx_at(child, stx)) return fail_errno(walk_.path());
      if (level.sticky && stx.stx_uid != euid_) return refuse(walk_.path(), kInSticky);
      const MountPlace place = level.place;  // `level` may not survive a directory entered
      if (auto checked = check(child, stx, place, /*top=*/false); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    return facts_;
  }

 private:
  static std::unexpected<CoreError> refuse(std::string_view path, const char* reason) {
    return fail_io(path, OsError::custom(reason));
  }

  bool may(At at, const struct statx& stx, int want) const {
    return user_may(at, euid_, stx.stx_uid, stx.stx_mode, want);
  }

  // A sticky directory of another user lets the running user remove only
  // the entries it owns; root may remove any.
  bool keeps_others_entries(const struct statx& dir) const {
    return (dir.stx_mode & S_ISVTX) != 0 && dir.stx_uid != euid_ && euid_ != 0;
  }

  Status check(At at, const struct statx& stx, const std::optional<MountPlace>& from, bool top) {
    const std::string& path = walk_.path();
    switch (file_kind(stx.stx_mode)) {
      case FileKind::Symlink: return {};
      case FileKind::Other: return fail(fmt::format("unsupported backup target {}", display_path(path)));
      case FileKind::Regular:
      case FileKind::Directory: break;
    }
    if (is_mount_root(stx, from)) return refuse(path, kMounted);
    if (is_fixed(stx)) return refuse(path, kFixed);
    if (file_kind(stx.stx_mode) == FileKind::Regular) {
      if (!may(at, stx, R_OK)) return refuse(path, kUnreadable);
      // Moving one of its links would carry the other link's later changes into the backup.
      if (stx.stx_nlink > 1) facts_.multi_link = true;
      return {};
    }
    const MountPlace place = place_of(stx);
    if (never_enter_ && place.dev == never_enter_->dev && stx.stx_ino == never_enter_->ino) {
      // The backup lies in there: copying it would copy the copy.
      return fail_io(path, OsError::custom("the state directory cannot be copied into its own backup"));
    }
    if (!may(at, stx, R_OK)) return refuse(path, kUnreadable);
    // A rename would move a tree of any depth; the copy, where one is
    // declined, could not go deeper than this.
    if (auto deep = depth_limit_.check(walk_.depth() + 1, path); !deep) return deep;
    CheckLevel level{place, keeps_others_entries(stx)};
    auto entered = top ? walk_.enter_top(at.dir, at.name, detail::FinalLink::Refuse, level) : walk_.enter(level);
    if (!entered) return fail_io(walk_.path(), std::move(entered.error()));
    // An empty directory needs neither: nothing in it is read or removed.
    if (walk_.innermost_size() != 0) {
      if (!may(at, stx, X_OK)) return refuse(walk_.path(), kUnreadable);
      if (!may(at, stx, W_OK)) return refuse(walk_.path(), kNotRemovable);
    }
    return {};
  }

  std::string source_os_;
  At at_;
  int parent_;
  std::optional<DirIdentity> never_enter_;
  uid_t euid_;
  const CopyDepthLimit depth_limit_;
  BackupFacts facts_;
  TreeWalk<CheckLevel> walk_;
};

}  // namespace

Result<BackupFacts> check_backup_tree_at(int parent, const char* name, const std::string& source,
                                         std::optional<DirIdentity> never_enter) {
  return BackupCheck(source, At{parent, name}, parent, never_enter).run();
}

}  // namespace vorpel
