/*
 * Wraps statx, fchmodat and faccessat, each addressed by an At pair and never following a final
 * link. place_of and is_mount_root read a statx result requested with kStatxMask, and they use the
 * mount id only when the system reported it.
 */
#include "core/os/entry_status.hpp"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace vorpel {

namespace {
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_MNT_ID;
}  // namespace

bool statx_at(At at, struct statx& stx, int flags) {
  // AT_NO_AUTOMOUNT keeps the query from triggering an automount at the name.
  return ::statx(at.dir, at.name, flags | AT_NO_AUTOMOUNT, kStatxMask, &stx) == 0;
}

MountPlace place_of(const struct statx& stx) {
  MountPlace place{makedev(stx.stx_dev_major, stx.stx_dev_minor), std::nullopt};
  if ((stx.stx_mask & STATX_MNT_ID) != 0) place.mount = stx.stx_mnt_id;
  return place;
}

bool is_mount_root(const struct statx& stx, const std::optional<MountPlace>& from) {
  // The attribute counts only where the system both supports it (stx_attributes_mask) and sets it.
  if ((stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) return true;
  if (!from) return false;
  const MountPlace here = place_of(stx);
  // Mount ids are compared only when both sides have one; otherwise the device alone decides.
  return here.dev != from->dev || (here.mount && from->mount && *here.mount != *from->mount);
}

bool chmod_no_follow(At at, mode_t bits) {
  if (::fchmodat(at.dir, at.name, bits, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only EOPNOTSUPP falls back; any other failure is returned with errno as the call left it.
  if (errno != EOPNOTSUPP) return false;
  // A link, or no /proc to change the entry by its descriptor.
  struct stat st {};
  if (!stat_at(at, st)) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  return ::fchmodat(at.dir, at.name, bits, 0) == 0;
}

bool is_fixed(const struct statx& stx) {
  return (stx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

bool user_may(At at, uid_t euid, uid_t owner, mode_t mode, int want) {
  if (owner == euid) {
    mode_t bits = 0;
    if ((want & R_OK) != 0) bits |= S_IRUSR;
    if ((want & W_OK) != 0) bits |= S_IWUSR;
    if ((want & X_OK) != 0) bits |= S_IXUSR;
    if ((mode & bits) == bits) return true;
  }
  // When owner bits deny, or the user is not the owner, the system decides, which also covers
  // groups and privileges.
  return ::faccessat(at.dir, at.name, want, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace vorpel
