/*
 * Tests for the managed snapshot of a Profile under the state directory. They cover where the
 * snapshot lives, and how a refresh copies only the managed paths from the content root. They
 * check that replacement can be kept or undone, and which snapshot recovery keeps after a
 * replacement is cut off at any step. They also cover when a snapshot counts as matching a managed
 * set. Each test builds its trees in a fresh TempDir and checks the names and file contents left
 * behind.
 */
#include "core/activation/managed_snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::names_in;
using testing::path_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;

// Pure path arithmetic on a given state directory: the snapshot is profiles/<id>/managed, and the
// Profile's directory is its parent.
TEST(ManagedSnapshotDir, BelowTheStateDirectory) {
  const auto place = managed_snapshot_dir(StateLayout("/home/u/.local/state/vorpel"), "work");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->snapshot, "/home/u/.local/state/vorpel/profiles/work/managed");
  EXPECT_EQ(place->directory, "/home/u/.local/state/vorpel/profiles/work");
}

// The id is always "work", so it names the same Profile directory that every place in these tests
// is built for.
Profile profile_at(const std::string& content_root, PathSet manage) {
  Profile p;
  p.id = "work";
  p.name = "Work";
  p.content_root = content_root;
  p.manage = std::move(manage);
  return p;
}

// What a command does once the new state stands: the replaced snapshot goes.
Status refresh(const Profile& profile, const ProfilePlace& place) {
  // A successful replacement already has the new snapshot in place; keep() then drops the replaced
  // one, while undo() would put it back, as the replace tests below show.
  auto swap = replace_managed_snapshot(profile, place);
  if (!swap) return std::unexpected(std::move(swap.error()));
  swap->keep();
  return {};
}

// Only the managed paths are copied, so seed-only never reaches the snapshot.
TEST(RefreshManagedSnapshot, CopiesOnlyManagedPathsAndReplacesTheOldSnapshot) {
  TempDir t;
  write_file(t / "content/.config/app/conf", "v1");
  write_file(t / "content/.bashrc", "rc");
  write_file(t / "content/seed-only", "not kept");
  const ProfilePlace place = *managed_snapshot_dir(StateLayout(t / "state/vorpel"), "work");
  const std::string& snapshot = place.snapshot;

  ASSERT_TRUE(refresh(profile_at(t / "content", {".config/app", ".bashrc"}), place));
  EXPECT_EQ(read_file(snapshot + "/.config/app/conf"), "v1");
  EXPECT_EQ(read_file(snapshot + "/.bashrc"), "rc");
  EXPECT_FALSE(path_exists(snapshot + "/seed-only"));

  // the managed set lost .bashrc; a stray file in the snapshot goes too
  write_file(snapshot + "/stray", "s");
  write_file(t / "content/.config/app/conf", "v2");
  // The snapshot is rebuilt rather than patched: both the path dropped from the managed set and a
  // stray file added by hand are gone afterwards.
  ASSERT_TRUE(refresh(profile_at(t / "content", {".config/app"}), place));
  EXPECT_EQ(read_file(snapshot + "/.config/app/conf"), "v2");
  EXPECT_FALSE(path_exists(snapshot + "/.bashrc"));
  EXPECT_FALSE(path_exists(snapshot + "/stray"));

  // An empty managed set still leaves an existing, empty snapshot directory.
  ASSERT_TRUE(refresh(profile_at(t / "content", {}), place));
  EXPECT_TRUE(path_exists(snapshot));
  EXPECT_FALSE(path_exists(snapshot + "/.config"));
}

TEST(RefreshManagedSnapshot, FailureLeavesThePreviousSnapshotWhole) {
  TempDir t;
  write_file(t / "content/a", "a");
  write_file(t / "content/c", "c");
  // Here the TempDir itself is the state directory, so the Profile's directory is t/profiles/work.
  const ProfilePlace place = StateLayout(t.path()).profile("work");
  const std::string& snapshot = place.snapshot;
  write_file(snapshot + "/old", "old");
  // "b" does not exist, so the build fails after "a" may already have been copied.
  const auto refreshed = refresh(profile_at(t / "content", {"a", "b", "c"}), place);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text(),
            "I/O at " + t / "content/b" + ": No such file or directory (os error 2)");
  // Only "managed" is left in the Profile's directory: no temporary name from the failed build
  // remains, and "old" is untouched.
  EXPECT_EQ(names_in(t / "profiles/work"), Names{"managed"});
  EXPECT_EQ(names_in(snapshot), Names{"old"});

  // A link in the content is refused with its own message and, like the I/O failure above, leaves
  // the previous snapshot whole.
  make_symlink("a", t / "content/link");
  EXPECT_EQ(refresh(profile_at(t / "content", {"link"}), place).error().text(),
            "profile content may not contain symbolic link " + t / "content/link");
  EXPECT_EQ(names_in(t / "profiles/work"), Names{"managed"});
  EXPECT_EQ(read_file(snapshot + "/old"), "old");
}

// A first snapshot that fails leaves no Profile directory behind.
TEST(RefreshManagedSnapshot, FailedFirstSnapshotLeavesNothing) {
  TempDir t;
  write_file(t / "content/a", "a");
  make_dirs(t / "profiles");
  // profiles exists but holds no work directory yet, so the failure must also take away the work
  // directory it made.
  const auto refreshed = refresh(profile_at(t / "content", {"a", "b"}), StateLayout(t.path()).profile("work"));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(names_in(t / "profiles"), Names{});
}

TEST(ReplaceManagedSnapshot, UndoPutsThePreviousSnapshotBackAndKeepDropsIt) {
  TempDir t;
  write_file(t / "content/a", "new");
  const ProfilePlace place = StateLayout(t.path()).profile("work");
  const std::string& snapshot = place.snapshot;
  write_file(snapshot + "/a", "old");

  // undo() restores the old contents and keep() leaves the new ones; in both cases "managed" is
  // the only name left in the Profile's directory.
  auto undone = replace_managed_snapshot(profile_at(t / "content", {"a"}), place);
  ASSERT_TRUE(undone);
  EXPECT_EQ(read_file(snapshot + "/a"), "new");
  ASSERT_TRUE(undone->undo());
  EXPECT_EQ(read_file(snapshot + "/a"), "old");
  EXPECT_EQ(names_in(t / "profiles/work"), Names{"managed"});

  auto kept = replace_managed_snapshot(profile_at(t / "content", {"a"}), place);
  ASSERT_TRUE(kept);
  kept->keep();
  EXPECT_EQ(read_file(snapshot + "/a"), "new");
  EXPECT_EQ(names_in(t / "profiles/work"), Names{"managed"});
}

TEST(ReplaceManagedSnapshot, UndoOfAFirstSnapshotRemovesIt) {
  TempDir t;
  write_file(t / "content/a", "new");
  make_dirs(t / "profiles");
  const ProfilePlace place = StateLayout(t.path()).profile("work");
  const std::string& snapshot = place.snapshot;
  // With no previous snapshot, undo() removes the whole work directory and leaves profiles empty.
  auto swap = replace_managed_snapshot(profile_at(t / "content", {"a"}), place);
  ASSERT_TRUE(swap);
  EXPECT_EQ(read_file(snapshot + "/a"), "new");
  ASSERT_TRUE(swap->undo());
  EXPECT_EQ(names_in(t / "profiles"), Names{});
}

// Every set of names a replacement can leave when it is cut off, with the
// managed set of the entry the state file holds at that moment. The old
// snapshot manages "a"; the new one "a" and "b".
TEST(RecoverManagedSnapshot, LeavesTheSnapshotThatMatchesTheStoredEntry) {
  const PathSet old_set{"a"};
  const PathSet new_set{"a", "b"};
  // Each case describes the directory names left in the Profile's directory, the set the state
  // file records, and the expected outcome.
  struct Case {
    const char* name;
    std::map<std::string, std::string> present;  // name in the Profile's directory -> "old", "new" or "partial"
    PathSet stored;                              // managed set of the stored entry
    Names after;
    std::string snapshot;  // what "managed" holds afterwards; empty: nothing
  };
  // Every case except the last expects recovery to leave the single name "managed". The
  // first-build case leaves "managed.swap" untouched. When no directory matches {"c"}, nothing is
  // removed.
  const std::vector<Case> cases{
      {"nothing beside the snapshot", {{"managed", "old"}}, old_set, {"managed"}, "old"},
      {"build cut off before the exchange", {{"managed", "old"}, {"managed.swap", "partial"}}, old_set, {"managed"},
       "old"},
      {"exchanged, state not saved", {{"managed", "new"}, {"managed.swap", "old"}}, old_set, {"managed"}, "old"},
      {"exchanged, state saved", {{"managed", "new"}, {"managed.swap", "old"}}, new_set, {"managed"}, "new"},
      {"first of two renames done", {{"managed.old", "old"}, {"managed.swap", "new"}}, old_set, {"managed"}, "old"},
      {"two renames done, state not saved", {{"managed", "new"}, {"managed.old", "old"}}, old_set, {"managed"},
       "old"},
      {"two renames done, state saved", {{"managed", "new"}, {"managed.old", "old"}}, new_set, {"managed"}, "new"},
      {"replaced snapshot partly removed after the save", {{"managed", "new"}, {"managed.swap", "partial"}}, new_set,
       {"managed"}, "new"},
      // No state names a build that never took the snapshot's place.
      {"first build cut off before its rename", {{"managed.swap", "new"}}, new_set, {"managed.swap"}, ""},
      {"nothing matches", {{"managed", "new"}, {"managed.swap", "partial"}}, PathSet{"c"},
       {"managed", "managed.swap"}, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string profile_dir = t / "profiles/work";
    make_dirs(profile_dir);
    for (const auto& [name, kind] : c.present) {
      make_dirs(profile_dir + "/" + name);
      // "old" yields {a} holding "old", "new" adds b, giving {a, b}, and "partial" is an "a" with
      // empty contents. The read check therefore tells a partial copy from "old" even where their
      // names agree.
      write_file(profile_dir + "/" + name + "/a", kind == "partial" ? "" : kind);
      if (kind == "new") write_file(profile_dir + "/" + name + "/b", "new");
    }
    ASSERT_TRUE(recover_managed_snapshot(StateLayout(t.path()).profile("work"), c.stored));
    EXPECT_EQ(names_in(profile_dir), c.after);
    // An empty expected snapshot means no "managed" is left, so there is nothing to read.
    if (!c.snapshot.empty()) {
      EXPECT_EQ(read_file(profile_dir + "/managed/a"), c.snapshot);
      // Only the new snapshot holds b, so b's presence shows which of the two was kept.
      EXPECT_EQ(path_exists(profile_dir + "/managed/b"), c.snapshot == "new");
    }
  }
  TempDir t;
  // Recovery without any Profile directory succeeds and makes nothing, not even profiles.
  EXPECT_TRUE(recover_managed_snapshot(StateLayout(t.path()).profile("none"), old_set));  // no Profile directory at all
  EXPECT_FALSE(path_exists(t / "profiles"));
}

// A match means exactly the managed paths and nothing else. An extra entry at the top fails, as
// does a missing path or a sibling under a managed path's parent. A missing directory fails even
// for an empty set.
TEST(SnapshotMatches, HoldsExactlyTheManagedPaths) {
  TempDir t;
  write_file(t / "s/.config/app/conf", "x");
  write_file(t / "s/.profile", "x");
  const PathSet manage{".config/app", ".profile"};
  EXPECT_EQ(snapshot_matches(t / "s", manage), true);
  EXPECT_EQ(snapshot_matches(t / "s", PathSet{".config/app"}), false);             // .profile beside it
  EXPECT_EQ(snapshot_matches(t / "s", PathSet{".config/app", ".profile", "x"}), false);  // x missing
  write_file(t / "s/.config/other", "x");
  EXPECT_EQ(snapshot_matches(t / "s", manage), false);  // beside a managed path, below its parent
  EXPECT_EQ(snapshot_matches(t / "none", manage), false);
  EXPECT_EQ(snapshot_matches(t / "none", PathSet{}), false);

  make_dirs(t / "e");
  // An existing empty directory does match the empty set.
  EXPECT_EQ(snapshot_matches(t / "e", PathSet{}), true);
  make_symlink("elsewhere", t / "e/.profile");
  EXPECT_EQ(snapshot_matches(t / "e", PathSet{".profile"}), false);  // a snapshot never holds a link
}

TEST(CheckRetainedSnapshot, NamesUpdateForAMissingOrPartialSnapshot) {
  TempDir t;
  const std::string snapshot = t / "profiles/work/managed";
  // A missing snapshot and one that does not match the recorded set each give their own message
  // naming the update command.
  EXPECT_EQ(check_retained_snapshot(snapshot, "work", PathSet{"a"}).error().text(),
            "managed snapshot of Profile work is missing; run vorpel update work to take it again");
  write_file(snapshot + "/a", "x");
  EXPECT_TRUE(check_retained_snapshot(snapshot, "work", PathSet{"a"}));
  EXPECT_EQ(check_retained_snapshot(snapshot, "work", PathSet{"a", "b"}).error().text(),
            "managed snapshot of Profile work does not match its stored record; run vorpel update work to take it "
            "again");
}

TEST(ManagedSnapshotDir, RefusesLinksBelowTheStateDirectory) {
  TempDir t;
  make_dirs(t / "elsewhere/work/managed");
  // The layout is built before t/state exists, so the check happens at call time rather than at
  // construction.
  const StateLayout layout(t / "state");
  make_dirs(t / "state");
  // The state directory itself may be reached through a link.
  make_symlink(t / "state", t / "state-link");
  // A link at the state directory itself is followed.
  EXPECT_TRUE(managed_snapshot_dir(StateLayout(t / "state-link"), "work"));

  // A link at profiles below the state directory is refused with the ELOOP error.
  make_symlink(t / "elsewhere", t / "state/profiles");
  const auto refused = managed_snapshot_dir(layout, "work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "I/O at " + t / "state/profiles" + ": Too many levels of symbolic links (os error 40)");
  // refresh fails with the very same error, and nothing is written into the link's target.
  EXPECT_EQ(refresh(profile_at(t / "content", {}), layout.profile("work")).error().text(),
            refused.error().text());
  EXPECT_EQ(names_in(t / "elsewhere/work/managed"), Names{});
}

TEST(RefreshManagedSnapshot, UnusableLocationIsAnErrorForTheSnapshotDirectory) {
  TempDir t;
  write_file(t / "profiles", "a file where the directory should be");
  const ProfilePlace place = StateLayout(t.path()).profile("work");
  const std::string& snapshot = place.snapshot;
  // A file standing at profiles gives ENOTDIR, reported at the snapshot path rather than at
  // profiles.
  EXPECT_EQ(refresh(profile_at(t / "content", {}), place).error().text(),
            "I/O at " + snapshot + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorpel
