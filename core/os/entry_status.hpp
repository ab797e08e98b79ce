// What the walks ask the system about one entry, always relative to an open
// directory and never following a final symbolic link: its status, the file
// system and mount it lies on, and what the running user may do to it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vorpel {

// A place for the *at calls: a directory descriptor and a name in it, or
// AT_FDCWD and a whole path at the top of an operation.
struct At {
  int dir;
  const char* name;
};

inline bool stat_at(At at, struct stat& st) { return ::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0; }

// statx without following a final link; AT_EMPTY_PATH in `flags` reads the
// open directory `at.dir` itself. Reads type, mode, links, owner, inode and
// mount.
bool statx_at(At at, struct statx& stx, int flags = AT_SYMLINK_NOFOLLOW);

// Where an entry lies: its device and, where the system tells it, its
// mount. Two bind mounts of one file system share a device but not a mount.
struct MountPlace {
  dev_t dev;
  std::optional<std::uint64_t> mount;
};

MountPlace place_of(const struct statx& stx);

// The root of a mount: the system says so, or the entry lies on another
// device or mount than the directory it was reached from.
bool is_mount_root(const struct statx& stx, const std::optional<MountPlace>& from);

// Why a walk does not enter a mount root met in a tree it is to remove.
inline constexpr const char* kMounted = "another file system is mounted here";

// Sets the permission bits of the entry at `at` without following a link
// that was put there meanwhile (one there fails with ELOOP). Through the
// system's own descriptor path where /proc is mounted; without it, the
// kind is read just before a plain change.
bool chmod_no_follow(At at, mode_t bits);

// Immutable and append-only entries cannot be unlinked, not even by root.
bool is_fixed(const struct statx& stx);

// Whether the running user `euid` may do `want` (R_OK, W_OK, X_OK or'ed) to
// the entry at `at`, owned by `owner` with `mode`, as the system decides
// it: owner bits that grant it answer at once; groups, access lists and
// capabilities are the system's to judge.
bool user_may(At at, uid_t euid, uid_t owner, mode_t mode, int want);

}  // namespace vorpel
