#include "core/activation/managed_snapshot.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/activation/tree_copy.hpp"
#include "core/activation/tree_removal.hpp"
#include "core/os/dir_listing.hpp"
#include "core/os/directories.hpp"
#include "core/os/path.hpp"
#include "core/os/system_path.hpp"

namespace vorpel {

namespace {

// The new snapshot is built here, beside the one in use; after an exchange
// the replaced one waits here until the swap is settled.
std::string building_name(const std::string& name) { return name + ".swap"; }
// Where the replaced snapshot waits on a file system that cannot exchange
// two names in one rename.
std::string previous_name(const std::string& name) { return name + ".old"; }

// Fails at a symbolic link at "profiles", at the Profile's directory or at
// the snapshot itself: the three names below the state directory.
Status refuse_snapshot_links(const ProfilePlace& place) { return refuse_links_below(place.state_dir, place.relative); }

bool exists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Exchanges two names of one directory in a single step.
bool exchange_at(int dir, const std::string& a, const std::string& b) {
  return ::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool exchange_unsupported() { return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP; }

// Makes what the Profile's directory holds durable: the files of a new
// snapshot before it is put in place, so that no state names a snapshot
// whose files a power cut could empty, and the renames after that. One sync
// of the whole file system costs less than a sync of each file.
Status sync_snapshot_fs(int dir, const std::string& snapshot_dir) {
  if (::syncfs(dir) != 0) return fail_errno(snapshot_dir);
  return {};
}

Result<bool> matches_at(const std::string& profile_dir, const std::string& name, const PathSet& manage) {
  return snapshot_matches(join_path(profile_dir, name), manage);
}

// Puts `candidate`, the snapshot that matches the stored entry, in place of
// `name`; what stood there goes to `candidate` and is removed after.
Status put_back_at(int dir, const std::string& profile_dir, const std::string& name, const std::string& candidate,
                   const std::string& snapshot_dir) {
  if (!exists_at(dir, name)) {
    if (::renameat(dir, candidate.c_str(), dir, name.c_str()) != 0) return fail_errno(snapshot_dir);
  } else if (!exchange_at(dir, candidate, name)) {
    if (!exchange_unsupported()) return fail_errno(snapshot_dir);
    // Two renames: cut off between them, the one that matches waits
    // beside a missing snapshot, which the next recovery puts back.
    const std::string parked = candidate == building_name(name) ? previous_name(name) : building_name(name);
    if (auto removed = remove_path(join_path(profile_dir, parked)); !removed) return removed;
    if (::renameat(dir, name.c_str(), dir, parked.c_str()) != 0) return fail_errno(snapshot_dir);
    if (::renameat(dir, candidate.c_str(), dir, name.c_str()) != 0) return fail_errno(snapshot_dir);
    return remove_path(join_path(profile_dir, parked));
  }
  if (auto synced = sync_snapshot_fs(dir, snapshot_dir); !synced) return synced;
  return remove_path(join_path(profile_dir, candidate));
}

Status recover_at(int dir, const std::string& profile_dir, const std::string& name, const PathSet& manage,
                  const std::string& snapshot_dir) {
  const std::string building = building_name(name);
  const std::string previous = previous_name(name);
  const bool has_building = exists_at(dir, building);
  const bool has_previous = exists_at(dir, previous);
  if (!has_building && !has_previous) return {};
  const bool has_snapshot = exists_at(dir, name);
  const auto drop_leftovers = [&]() -> Status {
    for (const std::string& leftover : {building, previous}) {
      if (auto removed = remove_path(join_path(profile_dir, leftover)); !removed) return removed;
    }
    return {};
  };
  if (has_snapshot) {
    auto in_place = matches_at(profile_dir, name, manage);
    if (!in_place) return std::unexpected(std::move(in_place.error()));
    // A build cut off before its exchange, or a replacement whose state
    // was saved before the replaced snapshot went.
    if (*in_place) return drop_leftovers();
  }
  // The snapshot in place is missing or is a new one whose state was never
  // saved. Only a replaced snapshot can go back: one beside a missing
  // snapshot in ".swap" is a build that was never put in place, and no
  // state names it.
  std::vector<std::string> candidates;
  if (has_building && has_snapshot) candidates.push_back(building);
  if (has_previous) candidates.push_back(previous);
  for (const auto& candidate : candidates) {
    auto matches = matches_at(profile_dir, candidate, manage);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) continue;
    if (auto put = put_back_at(dir, profile_dir, name, candidate, snapshot_dir); !put) return put;
    return drop_leftovers();
  }
  // Nothing matches: the leftovers stay for the user to look at, and the
  // snapshot check of the command reports the mismatch.
  return {};
}

}  // namespace

Status recover_managed_snapshot(const ProfilePlace& place, const PathSet& manage) {
  const std::string& profile_dir = place.directory;
  if (auto checked = refuse_snapshot_links(place); !checked) return checked;
  const UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? Status{} : fail_errno(profile_dir);
  return recover_at(dir.get(), profile_dir, place.snapshot_name, manage, place.snapshot);
}

Result<bool> snapshot_matches(const std::string& snapshot_dir, const PathSet& manage) {
  // The names each directory above a managed path may hold, by its path
  // relative to the snapshot ("" for the snapshot itself).
  std::map<std::string, std::set<std::string>> allowed;
  allowed[""];
  for (const auto& managed : manage) {
    if (!check_path_io(managed)) return false;  // no file the system can name
    std::string above;
    for (const auto& component : path_components(managed)) {
      allowed[above].insert(std::string(component.name));
      above = above.empty() ? std::string(component.name) : join_path(above, component.name);
    }
    struct stat st {};
    if (::lstat(join_path(snapshot_dir, managed).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return fail_errno(join_path(snapshot_dir, managed));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  }
  for (const auto& [relative, names] : allowed) {
    const std::string dir = relative.empty() ? snapshot_dir : join_path(snapshot_dir, relative);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return fail_errno(dir);
    }
    if (!S_ISDIR(st.st_mode)) return false;
    auto listed = detail::read_directory_at(AT_FDCWD, dir.c_str());
    if (!listed) return fail_io(dir, std::move(listed.error()));
    const auto& listing = listed->listing;
    for (const auto& entry : listing.entries()) {
      if (!names.contains(std::string(listing.name(entry)))) return false;
    }
  }
  return true;
}

Status check_retained_snapshot(const std::string& snapshot_dir, const std::string& id, const PathSet& manage) {
  // A path the system cannot take at all is the stored entry's fault, which
  // planning reports for the HOME path.
  for (const auto& managed : manage) {
    if (!check_path_io(managed)) return {};
  }
  struct stat st {};
  if (::lstat(snapshot_dir.c_str(), &st) != 0 && errno == ENOENT) {
    return fail(
        fmt::format("managed snapshot of Profile {} is missing; run vorpel update {} to take it again", id, id));
  }
  auto matches = snapshot_matches(snapshot_dir, manage);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches) {
    return fail(fmt::format(
        "managed snapshot of Profile {} does not match its stored record; run vorpel update {} to take it again", id,
        id));
  }
  return {};
}

Result<ProfilePlace> managed_snapshot_dir(const StateLayout& layout, const std::string& id) {
  ProfilePlace place = layout.profile(id);
  if (auto checked = refuse_snapshot_links(place); !checked) return std::unexpected(checked.error());
  return place;
}

Status check_snapshot_room(const std::string& snapshot_dir, const PathSet& manage) {
  const std::string building = building_name(snapshot_dir);  // the longest name a copy goes to
  const long name_max = longest_name_at(snapshot_dir);
  for (const auto& managed : manage) {
    if (auto fits = check_path_fits(join_path(building, managed), managed, name_max); !fits) return fits;
  }
  return {};
}

void SnapshotSwap::keep() {
  if (settled_) return;
  settled_ = true;
  if (aside_.empty()) return;
  (void)remove_path(join_path(profile_dir_, aside_));
}

Status SnapshotSwap::undo() {
  if (settled_) return {};
  settled_ = true;
  if (aside_.empty()) {
    // There was no snapshot before: the new one goes, and the Profile's
    // directory too when nothing else is in it.
    if (auto removed = remove_path(snapshot_dir_); !removed) return removed;
    (void)::rmdir(profile_dir_.c_str());
    return {};
  }
  const std::string building = building_name(name_);
  if (aside_ == building) {
    if (!exchange_at(dir_.get(), building, name_)) return fail_errno(snapshot_dir_);
  } else {
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), building.c_str()) != 0) return fail_errno(snapshot_dir_);
    if (::renameat(dir_.get(), aside_.c_str(), dir_.get(), name_.c_str()) != 0) return fail_errno(snapshot_dir_);
  }
  (void)remove_path(join_path(profile_dir_, building));
  return {};
}

Result<SnapshotSwap> replace_managed_snapshot(const Profile& profile, const ProfilePlace& place,
                                              RootedTree* content_root) {
  const std::string& profile_dir = place.directory;
  const std::string& snapshot_dir = place.snapshot;
  if (auto checked = refuse_snapshot_links(place); !checked) return std::unexpected(checked.error());
  if (auto made = create_directories(profile_dir); !made) return fail_io(snapshot_dir, std::move(made.error()));
  UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail_errno(profile_dir);

  // Whatever an interrupted build left behind goes first. The caller has
  // settled a retained Profile's snapshot against its stored entry before;
  // a snapshot left aside beside a missing one is put back here, as no
  // saved state can name the build that was to replace it.
  const std::string& snapshot_name = place.snapshot_name;
  const std::string building = building_name(snapshot_name);
  const std::string previous = previous_name(snapshot_name);
  if (!exists_at(dir.get(), snapshot_name) && exists_at(dir.get(), previous)) {
    if (::renameat(dir.get(), previous.c_str(), dir.get(), snapshot_name.c_str()) != 0) {
      return fail_errno(snapshot_dir);
    }
  }
  const std::string building_path = join_path(profile_dir, building);
  for (const std::string& leftover : {building, previous}) {
    if (auto removed = remove_path(join_path(profile_dir, leftover)); !removed) return std::unexpected(removed.error());
  }

  if (::mkdirat(dir.get(), building.c_str(), 0777) != 0) return fail_errno(building_path);
  const auto discard_build = [&](CoreError error) -> Result<SnapshotSwap> {
    (void)remove_path(building_path);
    // At a first snapshot the Profile's directory was made for it: an
    // empty one would outlive the failure for nothing.
    (void)::rmdir(profile_dir.c_str());
    return std::unexpected(std::move(error));
  };
  // The sources are read through the content root's handle, each reached
  // name by name: a directory of the root swapped for a link since the
  // root was checked is refused, not followed.
  std::optional<RootedTree> own_root;
  if (content_root == nullptr) {
    auto opened = RootedTree::open(profile.content_root);
    if (!opened) return discard_build(std::move(opened.error()));
    content_root = &own_root.emplace(std::move(*opened));
  }
  UniqueFd building_fd(::openat(dir.get(), building.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!building_fd) return discard_build(core_io_error(building_path, OsError::last()));
  RootedTree build(building_path, std::move(building_fd));
  for (const auto& managed : profile.manage) {
    auto from = content_root->place(managed, DirCursor::Make::No);
    if (!from) return discard_build(source_way_error(*content_root, managed, from.error()));
    const std::string target = join_path(building_path, managed);
    auto to = build.place(managed, DirCursor::Make::Yes);
    if (!to) return discard_build(core_io_error(parent_path(target).value_or(target), to.error().error));
    auto copied = copy_profile_content_at(from->at(), join_path(profile.content_root, managed), to->at(), target,
                                          FileWrites::InPlace);
    if (!copied) return discard_build(std::move(copied.error()));
  }

  // Complete: durable, then swapped in.
  if (auto synced = sync_snapshot_fs(dir.get(), snapshot_dir); !synced) return discard_build(synced.error());
  std::string aside;
  if (!exists_at(dir.get(), snapshot_name)) {
    if (::renameat(dir.get(), building.c_str(), dir.get(), snapshot_name.c_str()) != 0) {
      return discard_build(core_io_error(snapshot_dir, OsError::last()));
    }
  } else if (exchange_at(dir.get(), building, snapshot_name)) {
    aside = building;
  } else if (!exchange_unsupported()) {
    return discard_build(core_io_error(snapshot_dir, OsError::last()));
  } else {
    // Two renames: a crash between them leaves no snapshot but the old one
    // beside it, which the next select or update puts back.
    if (::renameat(dir.get(), snapshot_name.c_str(), dir.get(), previous.c_str()) != 0) {
      return discard_build(core_io_error(snapshot_dir, OsError::last()));
    }
    if (::renameat(dir.get(), building.c_str(), dir.get(), snapshot_name.c_str()) != 0) {
      const OsError error = OsError::last();
      (void)::renameat(dir.get(), previous.c_str(), dir.get(), snapshot_name.c_str());
      return discard_build(core_io_error(snapshot_dir, error));
    }
    aside = previous;
  }
  // The renames too, before a state names the new snapshot.
  if (::fsync(dir.get()) != 0) {
    const OsError error = OsError::last();
    SnapshotSwap swap(std::move(dir), place, std::move(aside));
    (void)swap.undo();
    return std::unexpected(core_io_error(profile_dir, error));
  }
  return SnapshotSwap(std::move(dir), place, std::move(aside));
}

}  // namespace vorpel
