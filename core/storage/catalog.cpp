#include "core/storage/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/os/dir_listing.hpp"
#include "core/os/file_kind.hpp"
#include "core/storage/manifest.hpp"
#include "core/os/open_file_limit.hpp"
#include "core/os/path_text.hpp"
#include "core/os/system_path.hpp"
#include "core/os/text_file.hpp"
#include "core/os/tree_walk.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel {
namespace {

std::expected<FileKind, OsError> entry_status_kind(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(OsError::last());
  return file_kind(st.st_mode);
}

// Steps 3 to 13 for one Profile directory; the error refuses it.
Result<Profile> load_profile(const std::string& root, const std::string& name, const std::string& manifest_path) {
  if (!is_valid_utf8(name)) return fail("profile directory name is not valid UTF-8");
  const std::string& id = name;
  if (!is_valid_profile_id(id)) return fail(fmt::format("invalid profile id {}", id));

  auto text = io_error_with_path(manifest_path, read_text_file(manifest_path));
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = parse_raw_manifest(*text);
  if (!manifest) return std::unexpected(CoreError::toml(manifest_path, std::move(manifest.error())));

  if (manifest->schema != kManifestSchema) {
    return fail(fmt::format("unsupported profile schema {}; expected {}", manifest->schema, kManifestSchema));
  }
  if (is_blank_text(manifest->name)) return fail("profile name cannot be empty");

  const auto content_root = profile_content_root(root, id);
  if (!content_root) return fail("profile root must be below <share>/vorpel/profiles");
  const std::string& c = *content_root;
  struct stat st {};
  if (::lstat(c.c_str(), &st) != 0) return fail_errno(c);
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("profile content root {} must be a real directory", display_path(c)));
  }
  if (auto tree = validate_content_tree(c); !tree) return std::unexpected(std::move(tree.error()));

  std::vector<std::string> packages;
  std::set<std::string> accepted;
  for (const auto& p : manifest->packages) {
    if (!is_valid_package_name(p)) return fail(fmt::format("invalid package name {}", display_named(p)));
    if (!accepted.insert(p).second) return fail(fmt::format("duplicate package name {}", display_named(p)));
    packages.push_back(p);
  }

  PathSet manage;
  for (const auto& s : manifest->manage) {
    if (!is_clean_relative_path(s)) return fail(fmt::format("invalid managed path {}", display_named(s)));
    if (overlaps_state_directory_path(s)) {
      return fail(fmt::format("managed path {} overlaps Vorpel state", display_named(s)));
    }
    const std::string target = join_path(c, s);
    if (!check_system_path(target) || ::stat(target.c_str(), &st) != 0) {
      return fail(fmt::format("managed path {} does not exist in {}", display_named(s), display_path(c)));
    }
    if (paths_overlap_any(manage, s)) {
      return fail(fmt::format("managed path {} overlaps another managed path", display_named(s)));
    }
    manage.insert(manage.end(), s);  // the manifest's set is in this order already
  }

  return Profile{id, std::move(manifest->name), std::move(manifest->description), c, std::move(packages),
                 std::move(manage)};
}

}  // namespace

std::string resolve_profile_root(const std::optional<std::string>& variable) {
  if (variable) return *variable;
  return std::string(kDefaultProfileRoot);
}

std::optional<std::string> profile_content_root(std::string_view profile_root, std::string_view id) {
  const auto parent = parent_path(profile_root);
  if (!parent) return std::nullopt;
  const auto grandparent = parent_path(*parent);
  if (!grandparent) return std::nullopt;
  return join_path(*grandparent, id);
}

Result<ProfileCatalog> load_profile_catalog(const std::string& profile_root) {
  ProfileCatalog catalog;
  struct stat st {};
  if (::stat(profile_root.c_str(), &st) != 0) return catalog;

  // The whole listing first, so that a failing entry leaves no partial work.
  // Entries of one directory: the order of paths is the byte order of names.
  auto dir = detail::read_directory_at(AT_FDCWD, profile_root.c_str(), detail::FinalLink::Follow);
  if (!dir) return fail_io(profile_root, std::move(dir.error()));
  std::vector<std::string> directories;
  for (const auto& entry : dir->listing.entries()) {
    auto kind = detail::entry_kind(dir->fd(), dir->listing, entry);
    if (!kind) return fail_io(join_path(profile_root, dir->listing.name(entry)), std::move(kind.error()));
    if (*kind == FileKind::Directory) directories.emplace_back(dir->listing.name(entry));
  }
  dir->dir.reset();

  for (const auto& name : directories) {
    const std::string directory = join_path(profile_root, name);
    const std::string manifest = join_path(directory, kManifestFileName);
    if (::stat(manifest.c_str(), &st) != 0) continue;  // not a Profile directory
    auto profile = load_profile(profile_root, name, manifest);
    if (!profile) {
      catalog.rejected.push_back(RejectedProfile{directory, manifest, profile.error().text()});
      continue;
    }
    std::string id = profile->id;
    catalog.profiles.emplace(std::move(id), std::move(*profile));
  }
  return catalog;
}

Status validate_content_tree(const std::string& directory) {
  if (auto checked = check_path_io(directory); !checked) return checked;
  // Entries in listing order, each subdirectory completely before the
  // entries after it.
  TreeWalk<std::monostate> walk(directory, NameOrder::Listing);
  if (auto top = walk.enter_top(AT_FDCWD, directory.c_str(), detail::FinalLink::Follow, {}); !top) {
    return fail_io(directory, std::move(top.error()));
  }
  // The Profile's trees are copied later, holding two descriptors per level
  // where this walk holds one: what the copies could not reach fails here.
  const CopyDepthLimit depth_limit;
  while (true) {
    const auto step = walk.next();
    if (step == TreeWalk<std::monostate>::Step::End) return {};
    if (step == TreeWalk<std::monostate>::Step::Leave) continue;
    const std::string& path = walk.path();
    // Each entry's status is what counts, and reading it needs search
    // permission on the directory, which the listing does not: the first
    // entry's status is always read, so a directory that can be listed but
    // not searched fails here. Past it the listing's kinds are as good.
    const auto kind = walk.first_in_directory() ? entry_status_kind(walk.dir_fd(), walk.c_name()) : walk.entry_kind();
    if (!kind) return fail_io(path, kind.error());
    switch (*kind) {
      case FileKind::Directory: {
        if (auto deep = depth_limit.check(walk.depth() + 1, path); !deep) return deep;
        if (auto entered = walk.enter({}); !entered) return fail_io(path, std::move(entered.error()));
        break;
      }
      case FileKind::Regular: break;
      case FileKind::Symlink:
        return fail(fmt::format("profile content may not contain symbolic link {}", display_path(path)));
      case FileKind::Other: return fail(fmt::format("unsupported profile content {}", display_path(path)));
    }
  }
}

}  // namespace vorpel
