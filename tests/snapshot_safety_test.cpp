// End-to-end runs around managed snapshots and the sources a switch reads:
// a snapshot that a cut-off command left behind, a Profile forgotten while
// its snapshot cannot all go, a write past the file-size limit, a Profile
// file whose copy its owner could not read, and managed paths that hold
// what the switch copies from.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/root_setup.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorpel::testing {
namespace {

using Names = std::vector<std::string>;

bool is_root() { return ::geteuid() == 0; }

// `work` manages "a" and is retained (not active, `other` is) with "a" =
// "old a" in its snapshot.
void retain_work(const Sandbox& box) {
  box.add_profile("work", {}, {"a"});
  box.write_content("work", "a", "old a\n");
  box.add_profile("other", {}, {"o"});
  box.write_content("other", "o", "o\n");
  ASSERT_EQ(box.run({"select", "work"}).status, 0);
  ASSERT_EQ(box.run({"select", "other"}).status, 0);
}

// What an `update` of `work` that grew its managed set to "a" and "b" and
// was killed after the exchange of its snapshot, before its state save,
// leaves: the new snapshot in place, the old one beside it in ".swap".
TEST(InterruptedUpdate, NextSelectUsesTheSnapshotOfTheStoredEntry) {
  for (const bool grew : {true, false}) {
    SCOPED_TRACE(grew ? "managed set grew" : "managed set shrank");
    Sandbox box;
    box.add_profile("work", {}, grew ? Names{"a"} : Names{"a", "b"});
    box.write_content("work", "a", "old a\n");
    if (!grew) box.write_content("work", "b", "old b\n");
    box.add_profile("other", {}, {"o"});
    box.write_content("other", "o", "o\n");
    ASSERT_EQ(box.run({"select", "work"}).status, 0);
    ASSERT_EQ(box.run({"select", "other"}).status, 0);
    const std::string snapshot = box.snapshot_dir("work");
    std::filesystem::rename(snapshot, snapshot + ".swap");
    write_file(snapshot + "/a", "new a\n");
    if (grew) write_file(snapshot + "/b", "new b\n");

    const auto r = box.run({"select", "work"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(box.home() + "/a"), "old a\n");
    EXPECT_EQ(path_exists(box.home() + "/b"), !grew);
    EXPECT_EQ(names_in(box.state_dir() + "/profiles/work"), Names{"managed"});
  }
}

TEST(RetainedSnapshot, MissingOrPartialSnapshotFailsSelectNamingUpdate) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& snapshot);
    std::string error;
  };
  const std::vector<Case> cases{
      {"snapshot gone", [](const std::string& s) { std::filesystem::remove_all(s); },
       "error: managed snapshot of Profile work is missing; run vorpel update work to take it again\n"},
      {"Profile directory gone",
       [](const std::string& s) { std::filesystem::remove_all(std::filesystem::path(s).parent_path()); },
       "error: managed snapshot of Profile work is missing; run vorpel update work to take it again\n"},
      {"a stray path in it", [](const std::string& s) { write_file(s + "/b", "half of something\n"); },
       "error: managed snapshot of Profile work does not match its stored record; run vorpel update work to take "
       "it again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ASSERT_NO_FATAL_FAILURE(retain_work(box));
    c.damage(box.snapshot_dir("work"));
    const TreeImage before = tree_image(box.home());

    const auto r = box.run({"select", "work"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree_image(box.home()), before);
  }
}

// A snapshot that cannot all be deleted (a mount inside it) must not be
// half deleted under a state that still retains its Profile.
TEST(RemoveProfile, SnapshotIsWholeOrGoneWithItsProfile) {
  if (!is_root()) GTEST_SKIP() << "needs root (euid 0) to mount inside the snapshot";
  Sandbox box;
  box.add_profile("work", {}, {"a", "d"});
  box.write_content("work", "a", "a\n");
  box.write_content("work", "d/x", "x\n");
  box.write_content("work", "d/y/z", "z\n");
  box.add_profile("other", {}, {"o"});
  box.write_content("other", "o", "o\n");
  ASSERT_EQ(box.run({"select", "work"}).status, 0);
  ASSERT_EQ(box.run({"select", "other"}).status, 0);
  auto mount = ScopedMount::tmpfs(box.snapshot_dir("work") + "/d/y", "1m");
  if (!mount) GTEST_SKIP() << "cannot mount a tmpfs";

  const auto r = box.run({"remove", "work"});
  const bool retained = read_file(box.state_file()).find("[profiles.work]") != std::string::npos;
  if (retained) {
    // Still retained: its whole snapshot is in place.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(names_in(box.snapshot_dir("work")), (Names{"a", "d"}));
    EXPECT_EQ(names_in(box.snapshot_dir("work") + "/d"), (Names{"x", "y"}));
  } else {
    // Forgotten: no snapshot of it is left to select.
    EXPECT_FALSE(path_exists(box.state_dir() + "/profiles/work"));
    const auto again = box.run({"select", "work"});
    EXPECT_EQ(again.status, 0) << again.err;  // a first activation again
    EXPECT_EQ(read_file(box.home() + "/d/y/z"), "z\n");
  }
}

TEST(RemoveProfile, FailedSaveLeavesTheSnapshotInPlace) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  Sandbox box;
  ASSERT_NO_FATAL_FAILURE(retain_work(box));
  const std::string state = read_file(box.state_file());
  RunOptions options;
  options.env = box.env;
  allow_tracer(options);
  // The first rename takes the Profile's directory aside; the second, the
  // state file's, fails.
  const auto r = run_program({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                              "inject=rename:error=EIO:when=2", vorpel_binary(), "remove", "work"},
                             options);
  if (r.err.find("strace:") != std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(box.state_file()), state);
  EXPECT_EQ(names_in(box.state_dir() + "/profiles"), (Names{"other", "work"}));
  const auto again = box.run({"select", "work"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(box.home() + "/a"), "old a\n");
}

TEST(RemoveProfile, LeftAsideDirectoryIsClearedByTheNextRemove) {
  Sandbox box;
  ASSERT_NO_FATAL_FAILURE(retain_work(box));
  // What a remove killed after its save, before the deletion, leaves.
  write_file(box.state_dir() + "/profiles/.gone.removed/managed/a", "a\n");
  const auto r = box.run({"remove", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(box.state_dir() + "/profiles"), Names{"other"});
}

// Writing past `ulimit -f` fails the write; it must not end the tool by
// signal in the middle of a switch.
TEST(FileSizeLimit, WritePastTheLimitFailsWithItsErrorAndBackupLines) {
  Sandbox box;
  box.add_profile("big", {}, {"big"});
  box.write_content("big", "big", std::string(1 << 20, 'x'));
  box.add_profile("small", {}, {"big"});
  box.write_content("small", "big", "small\n");
  ASSERT_EQ(box.run({"select", "big"}).status, 0);
  ASSERT_EQ(box.run({"select", "small"}).status, 0);

  RunOptions options;
  options.env = box.env;
  // 512-byte blocks: 256 KiB, a quarter of the file.
  const auto r = run_program({"/bin/sh", "-c", "ulimit -f 512 && exec \"$0\" select big", vorpel_binary()}, options);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, 2);
  const std::string backup = backup_dir_of(r.out);
  ASSERT_FALSE(backup.empty()) << r.out;
  EXPECT_EQ(r.out, "Backup: " + backup + "\n");
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(backup + "/home/big"), "small\n");
}

// A file of root's that nobody reads only through its "other" bits: its
// copy in the snapshot keeps mode 0244 and belongs to nobody, who as owner
// could not read it back.
TEST(UnreadableCopy, ProfileFileItsNewOwnerCouldNotReadIsRefusedBeforeAnyChange) {
  if (!is_root()) GTEST_SKIP() << "needs root (euid 0) to run as nobody with root's files";
  for (const char* command : {"select", "update"}) {
    SCOPED_TRACE(command);
    Sandbox box;
    box.add_profile("work", {}, {".config/app", ".profile"});
    box.write_content("work", ".config/app/conf", "conf\n");
    box.write_content("work", ".profile", "profile\n");
    box.add_profile("other", {}, {"o"});
    box.write_content("other", "o", "o\n");
    prepare_for_nobody(box);
    ASSERT_EQ(run_as_nobody(box, {"select", "other"}).status, 0);
    if (std::string(command) == "update") {
      ASSERT_EQ(run_as_nobody(box, {"select", "work"}).status, 0);
      ASSERT_EQ(run_as_nobody(box, {"select", "other"}).status, 0);
    }
    const std::string file = box.content_root("work") + "/.config/app/conf";
    ASSERT_EQ(::chmod(file.c_str(), 0244), 0);
    ASSERT_EQ(::chmod(box.content_root("work").c_str(), 0755), 0);
    const std::string state = read_file(box.state_file());
    const TreeImage before = tree_image(box.home());

    const auto r = run_as_nobody(box, std::string(command) == "select" ? Names{"select", "work"}
                                                                     : Names{"update", "work"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: profile content " + file +
                         " has no read permission for its owner, so its copy could not be read\n");
    EXPECT_EQ(tree_image(box.home()), before);
    EXPECT_EQ(read_file(box.state_file()), state);
  }
}

// A dotfiles repository inside HOME: the profile root is
// HOME/.config/dotfiles/vorpel/profiles, so the content root of `work` is
// HOME/.config/dotfiles/work, and `work` manages ".config" (or `held` does,
// which the switch gives up).
TEST(ManagedPathHoldingSources, RefusedBeforeAnyChange) {
  struct Case {
    const char* name;
    bool through_link;  // the profile root is named through a link outside HOME
    Names command;
  };
  const std::vector<Case> cases{
      {"select", false, {"select", "work"}},
      {"plan", false, {"plan", "work"}},
      {"select, root named through a link", true, {"select", "work"}},
      {"plan, root named through a link", true, {"plan", "work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string repo = box.home() + "/.config/dotfiles";
    write_file(repo + "/vorpel/profiles/work/profile.toml",
               "schema = 4\nname = \"work\"\nmanage = [\".config\"]\n");
    write_file(repo + "/work/.config/app/conf", "conf\n");
    write_file(box.home() + "/.config/mine", "mine\n");
    std::string root = repo + "/vorpel/profiles";
    if (c.through_link) {
      make_symlink(repo, box.root() + "/repo-link");
      root = box.root() + "/repo-link/vorpel/profiles";
    }
    box.env["VORPEL_PROFILE_ROOT"] = root;
    const TreeImage before = tree_image(box.home(), box.home() + "/.local");

    const auto r = box.run(c.command);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: configuration path " + box.home() + "/.config holds Profile source " + root + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree_image(box.home(), box.home() + "/.local"), before);
  }
}

TEST(ManagedPathHoldingSources, UpdateOfTheActiveProfileIsRefusedToo) {
  Sandbox box;
  box.add_profile("work", {}, {".config/app"});
  box.write_content("work", ".config/app/conf", "conf\n");
  ASSERT_EQ(box.run({"select", "work"}).status, 0);
  // The Profile now manages ".config", and its root moved into it.
  const std::string repo = box.home() + "/.config/dotfiles";
  write_file(repo + "/vorpel/profiles/work/profile.toml", "schema = 4\nname = \"work\"\nmanage = [\".config\"]\n");
  write_file(repo + "/work/.config/app/conf", "conf 2\n");
  box.env["VORPEL_PROFILE_ROOT"] = repo + "/vorpel/profiles";
  const TreeImage before = tree_image(box.home());

  const auto r = box.run({"update"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: configuration path " + box.home() + "/.config holds Profile source " + repo +
                       "/vorpel/profiles\n");
  EXPECT_EQ(tree_image(box.home()), before);
}

}  // namespace
}  // namespace vorpel::testing
