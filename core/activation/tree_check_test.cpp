/*
 * Tests check_backup_tree_at through the backup_check helper on trees built in a TempDir. The
 * tests cover refusals of pipes, of the never_enter directory, of unreadable or unremovable
 * entries, of immutable and append-only files and of mount points, and the multi_link fact.
 * Permission cases skip under root, while the flag and mount cases need root. Bits taken away for
 * a case are put back before the TempDir removes the tree.
 */
#include "core/activation/tree_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/activation/tree_test_support.hpp"
#include "core/os/path_text.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/root_setup.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::file_mode;
using testing::deep_relative_path;
using testing::make_deep_dirs;
using testing::on_small_stack;
using testing::raise_descriptor_limit;
using testing::make_dirs;
using testing::make_symlink;
using testing::path_exists;
using testing::read_file;
using testing::read_link;
using testing::TempDir;
using testing::write_file;
using namespace tree_test;

TEST(CheckBackupTree, RefusesWhatTheCopyRefusesAndTouchesNothing) {
  TempDir t;
  write_file(t / "src/a/x", "x");
  make_symlink("x", t / "src/a/link");
  make_dirs(t / "src/b/deep");
  ASSERT_EQ(::mkfifo((t / "src/b/deep/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "src/c-pipe").c_str(), 0600), 0);
  make_dirs(t / "src/empty");
  set_bits(t / "src/empty", 0500);
  // src also holds src/c-pipe, yet the check and the copy must both name the pipe deep in src/b
  // with the same message.
  const std::string refusal = "unsupported backup target " + t / "src/b/deep/pipe";
  EXPECT_EQ(message_of(backup_check(t / "src")), refusal);
  EXPECT_EQ(message_of(backup_copy(t / "src", t / "copy")), refusal);
  EXPECT_EQ(message_of(backup_check(t / "src/c-pipe")),
            "unsupported backup target " + t / "src/c-pipe");
  // An empty read-only directory is copied and removed like any other.
  for (const char* fine : {"src/a", "src/a/x", "src/a/link", "src/empty"}) {
    EXPECT_TRUE(backup_check(t / fine)) << fine;
  }
  // The check changed no bits, not even those of the read-only directory it looked at.
  EXPECT_EQ(bits_of(t / "src/empty"), 0500u);
  // The failed check and copy left src with the same four entries.
  EXPECT_EQ(testing::names_in(t / "src"), (std::vector<std::string>{"a", "b", "c-pipe", "empty"}));
  struct stat st {};
  ASSERT_EQ(::stat((t / "src/b").c_str(), &st), 0);
  // With src/b given as never_enter, the check of src refuses on reaching b and names b itself.
  EXPECT_EQ(message_of(backup_check(t / "src", DirIdentity{st.st_dev, st.st_ino})),
            io_text(t / "src/b", "the state directory cannot be copied into its own backup"));
}

// A moved file with another link would change in the backup with every
// write through that link: the check reports it, so that it is copied.
TEST(CheckBackupTree, ReportsFilesWithMoreLinks) {
  TempDir t;
  write_file(t / "tree/sub/shared", "s");
  write_file(t / "tree/own", "o");
  // The hard link outside the tree gives shared a link count of 2.
  ASSERT_EQ(::link((t / "tree/sub/shared").c_str(), (t / "elsewhere").c_str()), 0);
  make_symlink("own", t / "tree/link");
  // multi_link covers every tree holding shared, so tree and tree/sub report it; own and the
  // symlink to it have one link each.
  for (const auto& [path, multi] : std::vector<std::pair<std::string, bool>>{
           {"tree", true}, {"tree/sub", true}, {"tree/sub/shared", true}, {"tree/own", false}, {"tree/link", false}}) {
    const auto facts = backup_check(t / path);
    ASSERT_TRUE(facts) << facts.error().text();
    EXPECT_EQ(facts->multi_link, multi) << path;
  }
}

// The same refusals whether the tree would be renamed (which needs only
// its parent) or copied and removed (which needs all of it).
TEST(CheckBackupTree, RefusesWhatTheUserCouldNotReadOrRemove) {
  // Under euid 0 these bits would not stop access, so no case could be refused.
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root (euid 0)";
  const std::string not_readable = "no read permission, so the backup could not copy it";
  const std::string not_removable = "no write and search permission, so what it holds could not be removed";
  struct Case {
    mode_t dir_bits;
    mode_t file_bits;
    const char* refused;  // relative to the tree; nullptr: accepted
    const std::string* reason;
  };
  // Traced through the check: 0500 on d can be read and searched but not written, so f could not
  // be removed; 0300 cannot be listed; 0600 is listed but not searched; a 0200 file is unreadable
  // inside a usable d.
  const Case cases[] = {
      {0700, 0600, nullptr, nullptr},   {0500, 0600, "tree/d", &not_removable},
      {0300, 0600, "tree/d", &not_readable}, {0600, 0600, "tree/d", &not_readable},
      {0700, 0200, "tree/d/f", &not_readable},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "tree/d/f", "f");
    set_bits(t / "tree/d/f", c.file_bits);
    set_bits(t / "tree/d", c.dir_bits);
    const auto checked = backup_check(t / "tree");
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      EXPECT_EQ(message_of(checked), io_text(t / c.refused, c.reason->c_str())) << std::oct << c.dir_bits;
    }
    // Puts d back to 0700 so the TempDir can remove it.
    set_bits(t / "tree/d", 0700);
  }
  // The tree's own directory has to let it go.
  TempDir t;
  write_file(t / "parent/tree/f", "f");
  // A parent at 0500 denies write, so tree cannot leave it, and the message names parent, not
  // tree.
  set_bits(t / "parent", 0500);
  EXPECT_EQ(message_of(backup_check(t / "parent/tree")),
            io_text(t / "parent", not_removable.c_str()));
  set_bits(t / "parent", 0700);
}

// Sets an inode flag (chattr) for the test's duration.
class InodeFlag {
 public:
  InodeFlag(const std::string& path, int flag) : path_(path), flag_(flag) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    // The comma expression ORs the flag in before FS_IOC_SETFLAGS stores it; set_ is true only if
    // the open and both ioctls succeed.
    set_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
  }
  // Clears only this object's flag and keeps the other flags read back, and does nothing if
  // setting had failed.
  ~InodeFlag() {
    if (!set_) return;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~flag_;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool set() const { return set_; }

 private:
  std::string path_;
  int flag_;
  bool set_ = false;
};

TEST(CheckBackupTree, RefusesImmutableAndAppendOnlyEntries) {
  if (!running_as_root()) GTEST_SKIP() << "needs root (euid 0) to make a file immutable";
  for (const int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    TempDir t;
    write_file(t / "tree/d/f", "f");
    InodeFlag fixed(t / "tree/d/f", flag);
    // A false set() means the file system took no such flag, so the test skips rather than fails.
    if (!fixed.set()) GTEST_SKIP() << "the file system of TMPDIR keeps no immutable flag";
    // The flag on f alone stops the check of the whole tree, and the message names f.
    EXPECT_EQ(message_of(backup_check(t / "tree")),
              io_text(t / "tree/d/f", "immutable or append-only, so it could not be removed"));
  }
}

TEST(CheckBackupTree, RefusesMountPointsAtOrBelowIt) {
  if (!running_as_root()) GTEST_SKIP() << "needs root (euid 0) to mount";
  TempDir t;
  write_file(t / "outside/keep", "k");
  make_dirs(t / "tree/sub/m");
  // Bind-mounts outside onto tree/sub/m, so m is the root of another mount.
  const auto mounted = testing::ScopedMount::bind(t / "outside", t / "tree/sub/m");
  ASSERT_TRUE(mounted);
  // Whether the check starts at the mount point or one or two levels above it, the refusal names
  // tree/sub/m.
  for (const char* top : {"tree", "tree/sub", "tree/sub/m"}) {
    EXPECT_EQ(message_of(backup_check(t / top)),
              io_text(t / "tree/sub/m", "another file system is mounted here"))
        << top;
  }
}

}  // namespace
}  // namespace vorpel
