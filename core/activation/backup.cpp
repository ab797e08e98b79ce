#include "core/activation/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/activation/tree_removal.hpp"
#include "core/os/dir_listing.hpp"
#include "core/os/directories.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/path.hpp"
#include "core/os/system_path.hpp"
#include "core/storage/atomic_file.hpp"

namespace vorpel {
namespace {

constexpr std::size_t kBackupsKept = 5;

Result<std::string> backup_name() {
  const auto nanos = detail::epoch_nanos();
  if (!nanos) return std::unexpected(nanos.error());
  return fmt::format("{}-{}", detail::decimal(*nanos), ::getpid());
}

// The file that marks a backup complete: written once a run has taken
// every path it was going to take (also a run that failed afterwards),
// after the copies among them are synced. Retention counts and removes
// only backups that hold it, so what a killed run left is never counted.
constexpr const char* kCompleteMarker = "complete";

// A backup that a run finished taking paths into: a directory holding the
// marker. What a killed run left (directories only, a partial copy) never
// is, and so is never counted nor removed.
bool is_complete_backup(int backups_fd, std::string_view name) {
  struct stat st {};
  const std::string marker = join_path(name, kCompleteMarker);
  return ::fstatat(backups_fd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status create_private_dir(const std::string& path) { return make_private_directory(path, LinkAtName::Refuse); }

Result<Backup> Backup::make(const StateLayout& layout) {
  const std::string& state_dir = layout.directory();
  const std::string& backups = layout.backups();
  // The state directory may lie behind a link; "backups" and the backup
  // in it are the tool's own names and are never followed.
  if (auto made = create_private_dir(backups); !made) return std::unexpected(std::move(made.error()));
  // The backup lies in the state directory, so a copy entering it would
  // copy itself; the planner keeps it out of every plan, and the backup
  // refuses it should it turn up all the same.
  struct stat state_st {};
  if (::stat(state_dir.c_str(), &state_st) != 0) return fail_errno(state_dir);
  auto name = backup_name();
  if (!name) return std::unexpected(std::move(name.error()));
  std::string path = join_path(backups, *name);
  // Made but not narrowed to the owner (an I/O error), it holds nothing
  // and would outlive the failure: it goes again.
  const bool existed = exists_no_follow(path);
  const auto undo = [&](CoreError error) -> Result<Backup> {
    if (!existed) (void)::rmdir(path.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto made = create_private_dir(path); !made) return undo(std::move(made.error()));
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return undo(core_io_error(path, OsError::last()));
  struct statx stx {};
  if (!statx_at(At{fd.get(), ""}, stx, AT_EMPTY_PATH)) return undo(core_io_error(path, OsError::last()));
  const MountPlace place = place_of(stx);
  return Backup(RootedTree(path, std::move(fd)), std::move(*name),
                DirIdentity{state_st.st_dev, state_st.st_ino}, place);
}

bool Backup::same_mount(const MountPlace& where) const {
  return where.dev == place_.dev && (!where.mount || !place_.mount || *where.mount == *place_.mount);
}

Result<bool> Backup::move_in(const TreePlace& from, const std::string& relative) {
  auto to = place_for(relative);
  if (!to) return std::unexpected(std::move(to.error()));
  if (::renameat2(from.dir, from.name.c_str(), to->dir, to->name.c_str(), RENAME_NOREPLACE) != 0) return false;
  holds_ = true;
  return true;
}

Status Backup::copy_in(const TreePlace& from, const std::string& path, const std::string& relative) {
  auto to = place_for(relative);
  if (!to) return std::unexpected(std::move(to.error()));
  const std::string target = join_path(home_, relative);
  struct stat st {};
  const bool fresh = !stat_at(to->at(), st);
  if (auto copied = copy_backup_tree_at(from.at(), path, to->at(), target, state_identity_); !copied) {
    if (fresh) (void)remove_backup_at(to->at(), target);
    return copied;
  }
  holds_ = true;
  return {};
}

Status Backup::sync() {
  const UniqueFd fd(::openat(tree_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) return fail_errno(path());
  return {};
}

void Backup::drop(const std::string& relative) {
  auto place = tree_.place(join_path("home", relative), DirCursor::Make::No);
  if (place) (void)remove_backup_at(place->at(), join_path(home_, relative));
}

void Backup::discard() {
  (void)remove_backup_at(At{tree_.fd(), "home"}, home_);
  holds_ = false;
}

bool Backup::keep_if_filled() {
  if (!holds_) holds_ = !remove_backup(path());
  if (holds_ && !marked_) {
    marked_ = true;
    // Without the mark the backup is merely never counted by retention.
    const UniqueFd marker(::openat(tree_.fd(), kCompleteMarker,
                                   O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  return holds_;
}

Backup::Backup(RootedTree tree, std::string name, DirIdentity state_identity, MountPlace place)
    : tree_(std::move(tree)), name_(std::move(name)), home_(join_path(tree_.root(), "home")),
      state_identity_(state_identity), place_(place) {}

Result<TreePlace> Backup::place_for(const std::string& relative) {
  const std::string inside = join_path("home", relative);
  auto to = tree_.place(inside, DirCursor::Make::Yes);
  if (!to) {
    const std::string target = join_path(home_, relative);
    return fail_io(parent_path(target).value_or(target), to.error().error);
  }
  return std::move(*to);
}

std::vector<KeptBackup> trim_backups(const StateLayout& layout, std::string_view new_backup) {
  const std::string& backups = layout.backups();
  if (auto checked = check_path_io(backups); !checked) return {KeptBackup{backups, std::move(checked.error())}};
  // A link at "backups" is refused, as at its creation: trimming through it
  // would delete files elsewhere.
  auto dir = detail::read_directory_at(AT_FDCWD, backups.c_str(), detail::FinalLink::Refuse);
  if (!dir) return {KeptBackup{backups, core_io_error(backups, std::move(dir.error()))}};
  const detail::DirListing& listing = dir->listing;
  std::vector<std::string_view> counted;
  for (const auto& entry : listing.entries()) {
    const std::string_view name = listing.name(entry);
    if (name == new_backup || !is_complete_backup(dir->fd(), name)) continue;
    counted.push_back(name);
  }
  std::vector<KeptBackup> kept;
  // The new backup is one of the five.
  for (std::size_t i = 0; i + kBackupsKept < counted.size() + 1; ++i) {
    std::string path = join_path(backups, counted[i]);
    // Its content first: one that cannot go entirely keeps its mark, so
    // that it is counted (and tried) again next time.
    auto removed = remove_backup(join_path(path, "home"));
    if (removed) removed = remove_backup(path);
    if (!removed) {
      kept.push_back(KeptBackup{std::move(path), std::move(removed.error())});
    }
  }
  return kept;
}

}  // namespace vorpel
