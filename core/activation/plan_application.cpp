#include "core/activation/plan_application.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "core/activation/backup.hpp"
#include "core/activation/tree_check.hpp"
#include "core/activation/tree_copy.hpp"
#include "core/activation/tree_removal.hpp"
#include "core/activation/rooted_tree.hpp"
#include "core/os/entry_status.hpp"
#include "core/os/dir_listing.hpp"
#include "core/os/directories.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/system_path.hpp"

namespace vorpel {
namespace {

std::unexpected<CoreError> escapes_home(const std::string& path) {
  return fail(fmt::format("backup target {} escapes HOME", display_path(path)));
}

// HOME through the descriptor opened when the application starts: each
// place in it is reached one name at a time, and a directory on the way
// that is a link at that moment fails the step with the planner's
// refusal, so nothing is ever read, moved, removed or written through a
// link below HOME.
class HomeTree {
 public:
  explicit HomeTree(RootedTree& tree) : tree_(tree) {}

  // `path` less HOME: the names the cursor walks.
  Result<std::string> relative(const std::string& path) const {
    auto relative = strip_path_prefix(path, tree_.root());
    if (!relative || relative->empty()) return escapes_home(path);
    return std::move(*relative);
  }

  // Where `path` is, reached without making anything; none when a
  // directory on the way is missing (or, with `not_dir_absent`, is no
  // directory, which the path leaving with a chosen one above it makes
  // no matter).
  Result<std::optional<TreePlace>> find(const std::string& path, const std::string& relative,
                                        bool not_dir_absent = false) {
    auto place = tree_.place(relative, DirCursor::Make::No);
    if (place) return std::optional<TreePlace>(std::move(*place));
    const WayFailure& failure = place.error();
    if (failure.kind == WayFailure::Kind::Link) return link_on_the_way(relative, failure);
    if (failure.kind == WayFailure::Kind::Missing) return std::optional<TreePlace>();
    if (not_dir_absent && failure.error.code() == ENOTDIR) return std::optional<TreePlace>();
    return fail_io(path, failure.error);
  }

  // Where `path` is, every missing directory on the way made.
  Result<TreePlace> make_parent(const std::string& path, const std::string& relative) {
    auto place = tree_.place(relative, DirCursor::Make::Yes);
    if (place) return std::move(*place);
    const WayFailure& failure = place.error();
    if (failure.kind == WayFailure::Kind::Link) return link_on_the_way(relative, failure);
    return fail_io(parent_path(path).value_or(path), failure.error);
  }

 private:
  std::unexpected<CoreError> link_on_the_way(const std::string& relative, const WayFailure& failure) const {
    return fail(fmt::format("configuration parent {} is a symbolic link",
                            display_path(tree_.text_of(relative, failure.index + 1))));
  }

  RootedTree& tree_;
};

struct Candidate {
  const std::string* path;
  std::vector<PathComponent> components;
};

// In HOME component by component, HOME itself included. A ".." below HOME
// could lead anywhere, so it counts as leaving it.
bool lies_in_home(const std::vector<PathComponent>& path, const std::vector<PathComponent>& home) {
  if (path.size() < home.size() || !std::equal(home.begin(), home.end(), path.begin())) return false;
  return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(home.size()), path.end(),
                     [](const PathComponent& c) { return c.kind == ComponentKind::Name; });
}

// One text per component sequence, so that paths equal by components meet
// in a hash set: each component followed by "/", a root as nothing.
void append_key(std::string& key, const PathComponent& c) {
  switch (c.kind) {
    case ComponentKind::Root: break;
    case ComponentKind::CurDir: key += '.'; break;
    case ComponentKind::ParentDir: key += ".."; break;
    case ComponentKind::Name: key += c.name; break;
  }
  key += '/';
}

// The candidates that existed when the application started, shallowest
// first, each unless a path chosen before it already holds it. Every one is
// checked before anything changes; each leaves HOME at the step that first
// removes it or a path below it.
class ChosenPaths {
 public:
  struct Path {
    const std::string* path;
    std::string relative;
    bool copy_only = false;  // copied into the backup, never moved
    bool copied = false;     // its copy is in the backup already, synced
    bool touched = false;    // a step has taken it, or a path below it, out of HOME
  };

  // Fails for a candidate whose status cannot be read for another reason
  // than its absence (a file where a directory is needed on its way, a
  // directory that cannot be searched, a link on the way): its own step
  // would fail with that error, so it fails before anything changes. One
  // that a chosen path holds is no such case, as that path leaves first.
  static Result<ChosenPaths> choose(const std::vector<Candidate>& candidates, HomeTree& home) {
    ChosenPaths out;
    for (const auto& candidate : candidates) {
      if (out.held(candidate.components)) continue;
      if (auto checked = check_path_io(*candidate.path); !checked) return std::unexpected(std::move(checked.error()));
      auto relative = home.relative(*candidate.path);
      if (!relative) return std::unexpected(std::move(relative.error()));
      auto place = home.find(*candidate.path, *relative);
      if (!place) return std::unexpected(std::move(place.error()));
      if (!*place) continue;
      struct stat st {};
      if (!stat_at((*place)->at(), st)) {
        if (errno == ENOENT) continue;
        return fail_errno(*candidate.path);
      }
      out.keys_.emplace(out.key_, out.chosen_.size());
      out.chosen_.push_back(Path{candidate.path, std::move(*relative)});
    }
    return out;
  }

  std::vector<Path>& all() { return chosen_; }

  // The chosen path at or above `path`, or none.
  Path* covering(const std::string& path) {
    if (chosen_.empty()) return nullptr;
    const auto found = held(path_components(path));
    return found ? &chosen_[*found] : nullptr;
  }

 private:
  // The chosen path equal to or above `components`; key_ is left as the
  // key of all of them.
  std::optional<std::size_t> held(const std::vector<PathComponent>& components) {
    key_.clear();
    for (const auto& c : components) {
      append_key(key_, c);
      if (const auto it = keys_.find(key_); it != keys_.end()) return it->second;
    }
    return std::nullopt;
  }

  std::vector<Path> chosen_;
  std::unordered_map<std::string, std::size_t> keys_;
  std::string key_;
};

// Fails for a path the application may take into the backup (a chosen
// one, or one below it that a step names) whose place there would not fit
// a system call, as if the backup had the longest name it can have: the
// answer must not depend on the name the backup then gets.
Status check_backup_places(ChosenPaths& chosen, const ActivationPlan& plan, const std::string& home,
                           const StateLayout& layout) {
  if (chosen.all().empty()) return {};
  const std::string backup_home = join_path(join_path(layout.backups(), std::string(kLongestBackupName, '0')), "home");
  const long name_max = longest_name_at(backup_home);
  const auto check = [&](const std::string& path) -> Status {
    if (chosen.covering(path) == nullptr) return {};
    const auto relative = strip_path_prefix(path, home);
    if (!relative) return escapes_home(path);
    if (check_path_fits(join_path(backup_home, *relative), *relative, name_max)) return {};
    return fail_io(path, OsError::custom("its place in the backup would be longer than the system allows"));
  };
  for (const auto& path : plan.removed) {
    if (auto checked = check(path); !checked) return checked;
  }
  for (const auto& write : plan.written) {
    if (auto checked = check(write.target); !checked) return checked;
  }
  return {};
}

// The plan's existing paths to take into the backup, after refusing any
// that lies outside HOME, whose status cannot be read or whose place in the
// backup would be too long.
Result<ChosenPaths> choose_paths(const ActivationPlan& plan, const std::string& home, const StateLayout& layout,
                                 HomeTree& home_tree) {
  std::vector<Candidate> candidates;
  candidates.reserve(plan.removed.size() + plan.written.size());
  for (const auto& path : plan.removed) candidates.push_back(Candidate{&path, path_components(path)});
  for (const auto& write : plan.written) candidates.push_back(Candidate{&write.target, path_components(write.target)});
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.components.size() < b.components.size();
  });

  // Every candidate is checked before anything on disk is touched.
  const auto home_components = path_components(home);
  for (const auto& candidate : candidates) {
    if (!lies_in_home(candidate.components, home_components)) return escapes_home(*candidate.path);
  }
  auto chosen = ChosenPaths::choose(candidates, home_tree);
  if (!chosen) return chosen;
  if (auto fits = check_backup_places(*chosen, plan, home, layout); !fits) return std::unexpected(fits.error());
  return chosen;
}

// Refuses what the backup or the removal of a chosen path could not do,
// and notes which paths may only be copied: a file with more links (moving
// one link would carry the other's later changes into the backup), and,
// once the backup is known, whatever a rename could not carry there.
Status check_chosen_paths(ChosenPaths& chosen, HomeTree& home, const Backup* backup,
                          std::optional<DirIdentity> state_identity) {
  const uid_t euid = ::geteuid();
  for (auto& path : chosen.all()) {
    auto place = home.find(*path.path, path.relative);
    if (!place) return std::unexpected(std::move(place.error()));
    if (!*place) return fail_io(*path.path, OsError::from_errno(ENOENT));
    const TreePlace& at = **place;
    auto facts = check_backup_tree_at(at.dir, at.name.c_str(), *path.path, state_identity);
    if (!facts) return std::unexpected(std::move(facts.error()));
    path.copy_only = facts->multi_link;
    if (backup == nullptr || path.copy_only) continue;
    struct statx stx {};
    if (!statx_at(at.at(), stx)) return fail_errno(*path.path);
    // Another file system or mount; a directory the user may not write,
    // which a rename could not re-parent.
    path.copy_only = !backup->same_mount(place_of(stx)) ||
                     (S_ISDIR(stx.stx_mode) && !user_may(at.at(), euid, stx.stx_uid, stx.stx_mode, W_OK));
  }
  return {};
}

// The root a write's source is read from and the source's path below it:
// the source less the write's relative path at its end.
std::pair<std::string, std::string> source_root_of(const PlannedWrite& write) {
  const std::string& source = write.source;
  const std::string& relative = write.relative;
  if (!relative.empty() && source.size() > relative.size() && source.ends_with(relative) &&
      source[source.size() - relative.size() - 1] == '/') {
    return {trim_path_end(source.substr(0, source.size() - relative.size())), relative};
  }
  return {parent_path(source).value_or("."), std::string(file_name(source).value_or(source))};
}

// Whether HOME is not there at all (a path the system cannot take is left
// for the first step that reaches it to report).
bool home_missing(const std::string& home) {
  struct stat st {};
  return check_system_path(home) && ::stat(home.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Status TreeRoots::open(const std::string& root) {
  auto tree = find(root);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return {};
}

Result<RootedTree*> TreeRoots::find(const std::string& root) {
  const std::string key = trim_path_end(root);
  for (auto& tree : trees_) {
    if (tree.root() == key) return &tree;
  }
  auto tree = RootedTree::open(key);
  if (!tree) return std::unexpected(std::move(tree.error()));
  trees_.push_back(std::move(*tree));
  return &trees_.back();
}

void TreeRoots::forget() {
  for (auto& tree : trees_) tree.forget();
}

Status check_activation_plan(const ActivationPlan& plan, const std::string& home, const StateLayout& layout,
                             TreeRoots* roots) {
  TreeRoots own_roots;
  if (roots == nullptr) roots = &own_roots;
  // Without HOME nothing the plan touches exists yet.
  if (home_missing(home)) return {};
  roots->forget();
  auto home_root = roots->find(home);
  if (!home_root) return std::unexpected(std::move(home_root.error()));
  HomeTree home_tree(**home_root);
  auto chosen = choose_paths(plan, home, layout, home_tree);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (chosen->all().empty()) return {};
  const std::string& state_dir = layout.directory();
  // A state directory still to be made lies in no tree of HOME: the plan
  // keeps its targets clear of it.
  std::optional<DirIdentity> state_identity;
  struct stat st {};
  if (::stat(state_dir.c_str(), &st) == 0) {
    state_identity = DirIdentity{st.st_dev, st.st_ino};
  } else if (errno != ENOENT) {
    return fail_errno(state_dir);
  }
  return check_chosen_paths(*chosen, home_tree, nullptr, state_identity);
}

std::expected<AppliedPlan, FailedApplication> apply_activation_plan(const ActivationPlan& plan,
                                                                    const std::string& home,
                                                                    const StateLayout& layout, TreeRoots* roots) {
  const auto refused = [](CoreError error) {
    return std::unexpected(FailedApplication{std::move(error), std::nullopt});
  };
  TreeRoots own_roots;
  if (roots == nullptr) roots = &own_roots;
  // HOME is opened once; every step reaches its place from here. A HOME
  // still to be made is made as the writes' parent.
  if (home_missing(home)) {
    if (plan.written.empty()) return AppliedPlan{};
    if (auto made = create_directories(home); !made) return refused(core_io_error(home, std::move(made.error())));
  }
  roots->forget();
  auto home_root = roots->find(home);
  if (!home_root) return refused(std::move(home_root.error()));
  HomeTree home_tree(**home_root);

  // Every refusal comes before the first change in HOME: the backup
  // directory made so far goes again, as it holds nothing.
  auto chosen_paths = choose_paths(plan, home, layout, home_tree);
  if (!chosen_paths) return refused(std::move(chosen_paths.error()));
  ChosenPaths& chosen = *chosen_paths;
  std::optional<Backup> backup;
  if (!chosen.all().empty()) {
    auto made = Backup::make(layout);
    if (!made) return refused(std::move(made.error()));
    backup.emplace(std::move(*made));
    const auto abandon = [&](CoreError error) {
      backup->discard();
      backup->keep_if_filled();
      return refused(std::move(error));
    };
    if (auto checked = check_chosen_paths(chosen, home_tree, &*backup, backup->state_identity()); !checked) {
      return abandon(std::move(checked.error()));
    }
    // What can only be copied is copied first, and made durable by one
    // sync, before anything leaves HOME; a failure here leaves HOME as it
    // was and takes the partial copies away again.
    bool copied_any = false;
    for (auto& path : chosen.all()) {
      if (!path.copy_only) continue;
      auto place = home_tree.find(*path.path, path.relative);
      if (!place) return abandon(std::move(place.error()));
      if (!*place) return abandon(core_io_error(*path.path, OsError::from_errno(ENOENT)));
      if (auto copied = backup->copy_in(**place, *path.path, path.relative); !copied) {
        return abandon(std::move(copied.error()));
      }
      path.copied = true;
      copied_any = true;
    }
    if (copied_any) {
      if (auto synced = backup->sync(); !synced) return abandon(std::move(synced.error()));
    }
  }
  const auto failed = [&](CoreError error) {
    if (backup) {
      // Copies made ahead of paths whose steps never came go again: those
      // paths are in HOME as they were.
      bool touched_any = false;
      for (const auto& path : chosen.all()) touched_any = touched_any || path.touched;
      if (!touched_any) {
        backup->discard();
      } else {
        for (const auto& path : chosen.all()) {
          if (path.copied && !path.touched) backup->drop(path.relative);
        }
      }
    }
    std::optional<std::string> named;
    if (backup && backup->keep_if_filled()) named = backup->path();
    return std::unexpected(FailedApplication{std::move(error), std::move(named)});
  };

  // Each path leaves HOME at its own step, into the backup when it existed
  // at the start, so that a failure leaves every later path as it was.
  const auto take_out = [&](const std::string& path) -> Status {
    auto relative = home_tree.relative(path);
    if (!relative) return std::unexpected(std::move(relative.error()));
    ChosenPaths::Path* covering = chosen.covering(path);
    // Below a chosen path nothing is there also when a file stands where
    // the path needs a directory: the chosen one leaves whole.
    auto found = home_tree.find(path, *relative, covering != nullptr);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return {};
    const TreePlace& place = **found;
    if (covering == nullptr) return remove_path_at(place.at(), path);
    struct stat st {};
    if (!stat_at(place.at(), st)) {
      if (errno == ENOENT) return {};
      return fail_errno(path);
    }
    covering->touched = true;
    if (covering->copied) return remove_path_at(place.at(), path);
    auto moved = backup->move_in(place, *relative);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (*moved) return {};
    // The system declined the rename after all: copied, made durable, and
    // only then removed.
    if (auto copied = backup->copy_in(place, path, *relative); !copied) return copied;
    if (auto synced = backup->sync(); !synced) return synced;
    return remove_path_at(place.at(), path);
  };
  for (const auto& path : plan.removed) {
    if (auto removed = take_out(path); !removed) return failed(std::move(removed.error()));
  }
  // Each target is replaced whole: what was there goes first, so nothing
  // of it survives in a directory written over it. The source is read
  // through its root's handle, the target written through HOME's.
  for (const auto& write : plan.written) {
    if (auto removed = take_out(write.target); !removed) return failed(std::move(removed.error()));
    const auto [root, source_relative] = source_root_of(write);
    auto source_tree = roots->find(root);
    if (!source_tree) return failed(std::move(source_tree.error()));
    auto source = (*source_tree)->place(source_relative, DirCursor::Make::No);
    if (!source) return failed(source_way_error(**source_tree, source_relative, source.error()));
    auto relative = home_tree.relative(write.target);
    if (!relative) return failed(std::move(relative.error()));
    auto target = home_tree.make_parent(write.target, *relative);
    if (!target) return failed(std::move(target.error()));
    if (auto copied = copy_profile_content_at(source->at(), write.source, target->at(), write.target,
                                              FileWrites::WholeByRename);
        !copied) {
      return failed(std::move(copied.error()));
    }
  }

  if (!backup || !backup->keep_if_filled()) return AppliedPlan{};
  return AppliedPlan{backup->path(), trim_backups(layout, backup->name())};
}

}  // namespace vorpel
