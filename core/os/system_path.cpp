/*
 * Gates paths before they reach system calls: check_system_path refuses an embedded NUL and
 * check_path_io wraps that refusal as the Io error for the path. check_path_fits and
 * refuse_links_below work over the same components that path.hpp splits paths into.
 * longest_name_at asks the file system for its name limit, climbing through parents until one
 * answers.
 */
#include "core/os/system_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/os/path.hpp"

namespace vorpel {

std::expected<void, OsError> check_system_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(OsError::nul_in_path());
  return {};
}

Status check_path_io(std::string_view path) {
  if (auto checked = check_system_path(path); !checked) return fail_io(path, std::move(checked.error()));
  return {};
}

Status check_path_fits(std::string_view path, std::string_view relative, long name_max) {
  const auto too_long = [&] { return fail_io(path, OsError::from_errno(ENAMETOOLONG)); };
  // PATH_MAX counts the terminating NUL.
  if (path.size() >= PATH_MAX) return too_long();
  // Only Name components are measured, because the root, "." and ".." add no name that the tool
  // creates.
  for (const PathComponent& c : path_components(relative)) {
    if (c.kind == ComponentKind::Name && static_cast<long>(c.name.size()) > name_max) return too_long();
  }
  return {};
}

long longest_name_at(const std::string& path) {
  std::optional<std::string> at = path;
  while (at && !at->empty()) {
    if (check_system_path(*at)) {
      // pathconf returns -1 both on failure and when there is no limit, so errno is cleared first;
      // only a set errno tells the two apart.
      errno = 0;
      const long got = ::pathconf(at->c_str(), _PC_NAME_MAX);
      if (got > 0) return got;
      // A missing path or a non-directory ancestor moves on to the parent. Any other failure, or
      // an indefinite limit, falls back to NAME_MAX. For "/a/b/c" where only "/a" exists, the loop
      // asks "/a/b" and then "/a".
      if (errno != ENOENT && errno != ENOTDIR) break;
    }
    // parent_path yields "" for a one-component relative path and nothing for "/", and either one
    // ends the loop.
    at = parent_path(*at);
  }
  return NAME_MAX;
}

Status refuse_links_below(const std::string& base, std::string_view relative) {
  if (auto checked = check_path_io(base); !checked) return checked;
  std::string path = base;
  for (const PathComponent& c : path_components(relative)) {
    // Only names are appended and ".." is skipped, so "a/../b" is checked as base/a/b.
    if (c.kind != ComponentKind::Name) continue;
    append_path(path, c.name);
    if (auto checked = check_path_io(path); !checked) return checked;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    // lstat reports a final link as a link instead of following it, which is why each prefix is
    // tested one step at a time.
    if (S_ISLNK(st.st_mode)) return fail_io(path, OsError::from_errno(ELOOP));
    if (!S_ISDIR(st.st_mode)) return {};
  }
  return {};
}

}  // namespace vorpel
