/*
 * Walks down from a borrowed root descriptor one name at a time with openat and O_NOFOLLOW,
 * keeping each opened level in chain_. A later call reopens only the names after the prefix it
 * shares with the chain. With Make::Yes missing levels are created on the way. Without it, a miss
 * is remembered in missing_, so a repeat below the same place fails without a lookup. Each failure
 * carries its kind and the index of the failing name.
 */
#include "core/os/dir_cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/os/system_path.hpp"

namespace vorpel {
namespace {

// O_PATH suffices because each descriptor only serves as the base of further *at calls, and
// O_NOFOLLOW makes a link at the name fail with ELOOP.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `dir` did not open as a directory: the open's own error
// does not tell a link from a file.
WayFailure classify(int dir, const std::string& name, int err, std::size_t index) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW examines the entry itself, so a link, dangling or not, is reported as
  // Link.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return WayFailure{WayFailure::Kind::Link, index, OsError::from_errno(ELOOP)};
    if (!S_ISDIR(st.st_mode)) return WayFailure{WayFailure::Kind::Other, index, OsError::from_errno(ENOTDIR)};
  } else if (errno == ENOENT) {
    return WayFailure{WayFailure::Kind::Missing, index, OsError::from_errno(ENOENT)};
  }
  // The status could not be read, or a directory stands there after all, so the open's own error
  // decides the kind.
  if (err == ENOENT) return WayFailure{WayFailure::Kind::Missing, index, OsError::from_errno(ENOENT)};
  return WayFailure{WayFailure::Kind::Other, index, OsError::from_errno(err)};
}

}  // namespace

std::expected<int, WayFailure> DirCursor::reach(std::span<const std::string_view> names, Make make) {
  std::size_t kept = 0;
  while (kept < chain_.size() && kept < names.size() && chain_[kept].name == names[kept]) ++kept;
  // Making may create what was missing, so the remembered miss is dropped. Without making, a miss
  // just below an unchanged chain is answered from memory.
  if (make == Make::Yes) {
    missing_.reset();
  } else if (missing_ && kept == chain_.size() && kept < names.size() && names[kept] == *missing_) {
    // Found missing by the call before, with nothing made since.
    return std::unexpected(WayFailure{WayFailure::Kind::Missing, kept, OsError::from_errno(ENOENT)});
  }
  // Dropping the levels past the shared prefix closes their descriptors, so the descriptor the
  // previous call returned may no longer be valid.
  chain_.resize(kept);
  missing_.reset();
  for (std::size_t i = kept; i < names.size(); ++i) {
    const int dir = chain_.empty() ? root_ : chain_.back().fd.get();
    std::string name(names[i]);
    // A name the system could not take, such as one holding a NUL byte, fails as Other at its own
    // index.
    if (auto checked = check_system_path(name); !checked) {
      return std::unexpected(WayFailure{WayFailure::Kind::Other, i, std::move(checked.error())});
    }
    UniqueFd fd(::openat(dir, name.c_str(), kDirFlags));
    if (!fd && errno == ENOENT && make == Make::Yes) {
      // EEXIST means another creator got there first. The reopen below checks what is really
      // there, so a link put there meanwhile still fails.
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(WayFailure{WayFailure::Kind::Other, i, OsError::last()});
      }
      fd.reset(::openat(dir, name.c_str(), kDirFlags));
    }
    if (!fd && errno == ENOENT && make == Make::No) {
      // No link either: O_NOFOLLOW fails with ELOOP for one, dangling or not.
      missing_ = std::move(name);
      return std::unexpected(WayFailure{WayFailure::Kind::Missing, i, OsError::from_errno(ENOENT)});
    }
    if (!fd) {
      WayFailure failure = classify(dir, name, errno, i);
      // Made a moment ago and gone again: the maker lost a race.
      if (failure.kind == WayFailure::Kind::Missing && make == Make::Yes) failure.kind = WayFailure::Kind::Other;
      return std::unexpected(std::move(failure));
    }
    chain_.push_back(Level{std::move(name), std::move(fd)});
  }
  // With no names the chain is empty and the root itself is returned.
  return chain_.empty() ? root_ : chain_.back().fd.get();
}

std::expected<UniqueFd, OsError> open_root(const std::string& path) {
  if (auto checked = check_system_path(path); !checked) return std::unexpected(std::move(checked.error()));
  // No O_NOFOLLOW here: links on the way to the root and at the root are followed, unlike anything
  // below it.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(OsError::last());
  return fd;
}

// Empty parts and "." are dropped, so "a//./b/" gives a and b; ".." is not filtered out.
std::vector<std::string_view> path_names(std::string_view relative) {
  std::vector<std::string_view> names;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (!name.empty() && name != ".") names.push_back(name);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return names;
}

}  // namespace vorpel
