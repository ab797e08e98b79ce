/*
 * Tests of remove_path and remove_backup, each called on a whole path inside its own TempDir. They
 * check that absence counts as success and only absence, that links go without their targets, that
 * a failure deep inside a tree is reported against the path given, and that another mount is
 * refused rather than entered. The mount test needs root, while the permission test skips when run
 * as root.
 */
#include "core/activation/tree_removal.hpp"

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

// --- remove_path ---

TEST(RemovePath, NothingThereIsSuccess) {
  TempDir t;
  EXPECT_TRUE(remove_path(t / "missing"));
  // A missing parent is also absence (ENOENT), so this counts as success as well.
  EXPECT_TRUE(remove_path(t / "missing/below"));
}

TEST(RemovePath, LinksGoButNeverWhatTheyPointTo) {
  TempDir t;
  write_file(t / "outside/keep", "k");
  make_dirs(t / "home");
  make_symlink(t / "outside", t / "home/dir-link");
  make_symlink("nowhere", t / "home/dangling");
  // a tree holding a link to a directory outside it
  write_file(t / "home/tree/sub/f", "x");
  make_symlink(t / "outside", t / "home/tree/sub/out");
  // A 0400 file can still be unlinked, since removing it depends on the write bit of the directory
  // that holds it.
  set_bits(t / "home/tree/sub/f", 0400);

  // a trailing separator would make the system resolve the link: still only the link goes
  EXPECT_TRUE(remove_path(t / "home/dir-link/"));
  EXPECT_TRUE(remove_path(t / "home/dangling"));
  // The link inside the tree goes as an entry of its own, so outside/keep is left untouched.
  EXPECT_TRUE(remove_path(t / "home/tree"));

  EXPECT_FALSE(path_exists(t / "home/dir-link"));
  EXPECT_FALSE(path_exists(t / "home/dangling"));
  EXPECT_FALSE(path_exists(t / "home/tree"));
  EXPECT_EQ(read_file(t / "outside/keep"), "k");
}

TEST(RemovePath, OnlyAbsenceCountsAsSuccess) {
  TempDir t;
  write_file(t / "file", "x");
  // ENOTDIR means the path cannot exist, but only ENOENT counts as absence, so this is an error.
  EXPECT_EQ(message_of(remove_path(t / "file/below")),
            io_text(t / "file/below", "Not a directory (os error 20)"));
}

TEST(RemovePath, FailureInsideTheTreeNamesThePathGiven) {
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root (euid 0)";
  TempDir t;
  write_file(t / "tree/locked/f", "x");
  // remove_path does not add owner bits to a directory, so unlinking f inside 0500 is denied.
  set_bits(t / "tree/locked", 0500);
  // The error names the path that was given, not the entry where it failed.
  EXPECT_EQ(message_of(remove_path(t / "tree")), io_text(t / "tree", "Permission denied (os error 13)"));
  EXPECT_TRUE(path_exists(t / "tree/locked/f"));
}

// Removal walks delete only what lies on the file system and mount where
// they start: a mount inside is refused, its files left alone.
TEST(RemovePath, NeverEntersAnotherMount) {
  if (!running_as_root()) GTEST_SKIP() << "needs root (euid 0) to mount";
  TempDir t;
  write_file(t / "outside/keep", "k");
  write_file(t / "tree/a", "a");
  make_dirs(t / "tree/sub/m");
  const auto mounted = testing::ScopedMount::bind(t / "outside", t / "tree/sub/m");
  ASSERT_TRUE(mounted);
  // The message gives the mount's path relative to the top of the removal: "sub/m" from the tree,
  // "m" from sub.
  EXPECT_EQ(message_of(remove_path(t / "tree")),
            io_text(t / "tree", "another file system is mounted at sub/m"));
  // remove_backup adds owner bits but likewise refuses to enter the mount.
  EXPECT_EQ(message_of(remove_backup(t / "tree/sub")),
            io_text(t / "tree/sub", "another file system is mounted at m"));
  // A mount root at the top itself is refused before any walk begins, with a message of its own.
  EXPECT_EQ(message_of(remove_path(t / "tree/sub/m")),
            io_text(t / "tree/sub/m", "another file system is mounted here"));
  EXPECT_EQ(read_file(t / "outside/keep"), "k");
}

}  // namespace
}  // namespace vorpel
