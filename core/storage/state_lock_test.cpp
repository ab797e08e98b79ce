/*
 * Exercises open_state_lock against real temporary directories. It checks that the call creates
 * the state directory and lock file or narrows their modes, keeps an existing lock file's
 * contents, and names the failing path. It also checks that a symbolic link at the lock name is
 * refused while one at the directory is followed, and that no descriptor is left after failures.
 * It checks that a second process blocks until the first releases, and that a program exec'd under
 * the lock does not inherit it. lock_is_taken probes through its own open of the file.
 */
#include "core/storage/state_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "tests/support/deep_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::TempDir;
using testing::file_mode;
using testing::make_dirs;
using testing::make_symlink;
using testing::open_descriptors;
using testing::path_exists;
using testing::read_file;
using testing::write_file;


// Whether some other open file holds the lock right now.
bool lock_is_taken(const std::string& lock_path) {
  // A fresh open makes a separate open file description, so its flock conflicts with the held lock
  // even inside this process.
  const UniqueFd probe(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(probe.valid());
  // Success means nobody held the lock. The probe's own lock goes away when probe is closed on
  // return.
  if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) return false;
  // Any failure other than EWOULDBLOCK fails the test instead of counting as taken.
  EXPECT_EQ(errno, EWOULDBLOCK);
  return true;
}

TEST(StateLock, LockFileLiesInTheStateDirectory) {
  EXPECT_EQ(StateLayout("/h/.local/state/vorpel").lock_file(), "/h/.local/state/vorpel/lock");
}

TEST(StateLock, CreatesPrivateDirectoryAndLockFile) {
  TempDir tmp;
  // With a zero mask, the modes checked below can only come from the code's own creation modes and
  // chmod calls, not from the process's umask.
  const mode_t old_mask = ::umask(0);
  const std::string dir = tmp / "state/vorpel";
  {
    auto lock = open_state_lock(StateLayout(dir));
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(file_mode(dir) & 07777, 0700u);
    EXPECT_EQ(file_mode(dir + "/lock") & 07777, 0600u);
    EXPECT_TRUE(lock_is_taken(dir + "/lock"));
  }
  EXPECT_FALSE(lock_is_taken(dir + "/lock"));  // released with the handle
  ::umask(old_mask);
}

TEST(StateLock, ExistingDirectoryAndLockFileAreMadePrivateAndKept) {
  TempDir tmp;
  const std::string dir = tmp / "vorpel";
  write_file(dir + "/lock", "left by someone\n");
  // Both start wider than required; the call must narrow them to 0700 and 0600.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/lock").c_str(), 0644), 0);
  auto lock = open_state_lock(StateLayout(dir));
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(file_mode(dir) & 07777, 0700u);
  EXPECT_EQ(file_mode(dir + "/lock") & 07777, 0600u);
  EXPECT_EQ(read_file(dir + "/lock"), "left by someone\n");  // neither truncated nor refused
}

// A directory at the lock name fails at open and names the lock path. A plain file in the
// directory's place fails earlier, names that file, and gets no lock created under it.
TEST(StateLock, FailuresNameTheirPath) {
  TempDir tmp;
  make_dirs(tmp / "vorpel/lock");
  const auto on_dir = open_state_lock(StateLayout(tmp / "vorpel"));
  ASSERT_FALSE(on_dir);
  ASSERT_NE(on_dir.error().as_io(), nullptr);
  EXPECT_EQ(on_dir.error().as_io()->path, tmp / "vorpel/lock");

  write_file(tmp / "file", "");
  const auto under_file = open_state_lock(StateLayout(tmp / "file"));
  ASSERT_FALSE(under_file);
  ASSERT_NE(under_file.error().as_io(), nullptr);
  EXPECT_EQ(under_file.error().as_io()->path, tmp / "file");
  EXPECT_FALSE(path_exists(tmp / "file/lock"));
}

// "lock" is the tool's own name: a link there must not have the mode change
// or the creation land on a file elsewhere. The state directory itself may
// be a link.
TEST(StateLock, LinkAtTheLockIsNeverFollowed) {
  TempDir tmp;
  write_file(tmp / "outside", "someone's file\n");
  ASSERT_EQ(::chmod((tmp / "outside").c_str(), 0644), 0);
  make_dirs(tmp / "vorpel");
  make_symlink(tmp / "outside", tmp / "vorpel/lock");
  const auto to_file = open_state_lock(StateLayout(tmp / "vorpel"));
  ASSERT_FALSE(to_file);
  // O_NOFOLLOW makes open fail with ELOOP on a final symbolic link, whether it points at a file or
  // at nothing. The message carries the system text and errno.
  EXPECT_EQ(to_file.error().text(),
            "I/O at " + tmp / "vorpel/lock" + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(file_mode(tmp / "outside") & 07777, 0644u);
  EXPECT_EQ(read_file(tmp / "outside"), "someone's file\n");

  make_dirs(tmp / "other");
  make_symlink(tmp / "made-by-lock", tmp / "other/lock");
  const auto dangling = open_state_lock(StateLayout(tmp / "other"));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(),
            "I/O at " + tmp / "other/lock" + ": Too many levels of symbolic links (os error 40)");
  // The dangling link's target is not created either.
  EXPECT_FALSE(path_exists(tmp / "made-by-lock"));

  make_dirs(tmp / "disk/vorpel");
  ASSERT_EQ(::chmod((tmp / "disk/vorpel").c_str(), 0755), 0);
  // Only the last component is refused as a link, so a link naming the state directory is followed
  // and its target is the one made private.
  make_symlink(tmp / "disk/vorpel", tmp / "state");
  const auto through_link = open_state_lock(StateLayout(tmp / "state"));
  ASSERT_TRUE(through_link) << through_link.error().text();
  EXPECT_EQ(file_mode(tmp / "disk/vorpel") & 07777, 0700u);
  EXPECT_EQ(file_mode(tmp / "disk/vorpel/lock") & 07777, 0600u);
}

TEST(StateLock, FailedAttemptsLeaveNoDescriptorOpen) {
  TempDir tmp;
  make_dirs(tmp / "vorpel/lock");
  write_file(tmp / "file", "");
  // Two failing calls and one successful call, whose lock is dropped at the end of its statement,
  // must leave the descriptor count as it was.
  const std::size_t before = open_descriptors();
  EXPECT_FALSE(open_state_lock(StateLayout(tmp / "vorpel")));
  EXPECT_FALSE(open_state_lock(StateLayout(tmp / "file")));
  EXPECT_TRUE(open_state_lock(StateLayout(tmp / "ok")));  // released and closed at once
  EXPECT_EQ(open_descriptors(), before);
}

TEST(StateLock, SecondProcessWaitsUntilTheFirstReleases) {
  TempDir tmp;
  const StateLayout layout(tmp / "vorpel");
  const std::string marker = tmp / "released";
  // Kept in an optional so that reset() can drop the lock at a chosen moment.
  std::optional<Result<StateLock>> held(open_state_lock(layout));
  ASSERT_TRUE(*held);

  int ready[2];
  // The child writes one byte once it is about to ask for the lock, so the parent knows the
  // request is under way.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close((*held)->fd());  // a forked copy would keep the parent's lock alive
    (void)!::write(ready[1], "w", 1);
    auto lock = open_state_lock(layout);
    // Getting the lock before the parent wrote the marker means it did not wait.
    ::_exit(lock && path_exists(marker) ? 0 : 1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // Written while the lock is still held. Only the reset on the next line releases it and lets a
  // waiting child through.
  write_file(marker, "");
  held.reset();

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's verdict travels only through its exit code, since its checks cannot reach the
  // parent's test report.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StateLock, ProgramStartedUnderTheLockDoesNotHoldIt) {
  TempDir tmp;
  const StateLayout layout(tmp / "vorpel");
  const std::string& lock_path = layout.lock_file();
  std::optional<Result<StateLock>> held(open_state_lock(layout));
  ASSERT_TRUE(*held);

  int input[2];
  int exec_done[2];  // closed by the exec itself
  // Both pipes are close-on-exec; only standard input, made by dup2, survives into the shell.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(input[0], 0);
    ::execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(exec_done[1]);
  char c = 0;
  // Reading 0 bytes means every write end is closed, which for the child happens at exec (or
  // exit); the parent closed its own end just above.
  ASSERT_EQ(::read(exec_done[0], &c, 1), 0);
  ::close(exec_done[0]);
  // The lock is released while the exec'd shell still runs and holds whatever descriptors it
  // inherited.
  held.reset();
  // The program still runs (it waits for a line); had it inherited the
  // descriptor, the lock would still be held through it.
  EXPECT_FALSE(lock_is_taken(lock_path));
  (void)!::write(input[1], "\n", 1);
  ::close(input[1]);
  // The shell exits 0 once it has read the line written above.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vorpel
