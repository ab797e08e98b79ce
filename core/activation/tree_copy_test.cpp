/*
 * Tests of the two copies as callers make them, through the tree_test helpers that turn whole
 * paths into names opened from the current directory. Each test builds its own TempDir, runs
 * backup_copy, profile_copy or both over it, and checks the bytes, permission bits and links that
 * result, or the exact error text. The tests also pin down the rules the copies keep: the order in
 * which entries fail, that nothing copied before a failure is undone, merging into an existing
 * directory, and never writing through a link at the target. Tests that rely on permission checks
 * skip when run as root.
 */
#include "core/activation/tree_copy.hpp"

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

// --- the copies ---

TEST(CopyBackupTree, FilesDirectoriesAndLinksWithTheirBits) {
  TempDir t;
  write_file(t / "src/plain", "plain");
  write_file(t / "src/bin/tool", "#!/bin/sh\n");
  write_file(t / "src/secret", "s");
  // Group and other bits such as 0751 and 0710 must survive too, not only the owner's.
  set_bits(t / "src/bin/tool", 0751);
  set_bits(t / "src/secret", 0600);
  set_bits(t / "src/bin", 0710);
  // A relative target is copied as its text and never resolved; the dangling link below shows that
  // a link's target need not exist.
  make_symlink("../plain", t / "src/bin/rel");
  make_symlink("/nonexistent/target", t / "src/dangling");
  make_dirs(t / "src/empty");
  set_bits(t / "src/empty", 0705);

  // Only the target's parent is made here; the copy itself creates dst.
  make_dirs(t / "backup/home/deep");
  ASSERT_TRUE(backup_copy(t / "src", t / "backup/home/deep/dst"));
  EXPECT_EQ(read_file(t / "backup/home/deep/dst/plain"), "plain");
  EXPECT_EQ(read_file(t / "backup/home/deep/dst/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(bits_of(t / "backup/home/deep/dst/bin/tool"), 0751u);
  EXPECT_EQ(bits_of(t / "backup/home/deep/dst/secret"), 0600u);
  EXPECT_EQ(bits_of(t / "backup/home/deep/dst/bin"), 0710u);
  EXPECT_EQ(bits_of(t / "backup/home/deep/dst/empty"), 0705u);
  // The top directory gets its source's bits as well, not only the directories inside it.
  EXPECT_EQ(bits_of(t / "backup/home/deep/dst"), bits_of(t / "src"));
  EXPECT_TRUE(S_ISLNK(file_mode(t / "backup/home/deep/dst/bin/rel")));
  EXPECT_EQ(read_link(t / "backup/home/deep/dst/bin/rel"), "../plain");
  EXPECT_EQ(read_link(t / "backup/home/deep/dst/dangling"), "/nonexistent/target");
}

TEST(CopyBackupTree, SingleLinkAndItsRefusals) {
  TempDir t;
  make_symlink("relative/leads/nowhere", t / "link");
  make_dirs(t / "b/home/.config");
  ASSERT_TRUE(backup_copy(t / "link", t / "b/home/.config/link"));
  EXPECT_EQ(read_link(t / "b/home/.config/link"), "relative/leads/nowhere");
  // anything at the target, the same link included, is refused
  EXPECT_EQ(message_of(backup_copy(t / "link", t / "b/home/.config/link")),
            io_text(t / "b/home/.config/link", "File exists (os error 17)"));

  // A FIFO is neither a file, a directory nor a link, so the refusal is a custom text rather than
  // an I/O error, and no target is left behind.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(message_of(backup_copy(t / "pipe", t / "out")), "unsupported backup target " + t / "pipe");
  EXPECT_FALSE(path_exists(t / "out"));
  // A missing source is reported against the source path, not the target.
  EXPECT_EQ(message_of(backup_copy(t / "missing", t / "out")),
            io_text(t / "missing", "No such file or directory (os error 2)"));
}

TEST(CopyBackupTree, ReadOnlyDirectoryIsCopiedWholeThenNarrowed) {
  TempDir t;
  write_file(t / "src/ro/a", "a");
  write_file(t / "src/ro/sub/b", "b");
  set_bits(t / "src/ro/sub", 0555);
  set_bits(t / "src/ro", 0500);
  // Under 0500 the copy could not write a/ and sub/ into dst if the bits came first; the backup
  // copy sets them only after the entries, so it succeeds even without root.
  ASSERT_TRUE(backup_copy(t / "src/ro", t / "dst"));
  EXPECT_EQ(bits_of(t / "dst"), 0500u);
  EXPECT_EQ(bits_of(t / "dst/sub"), 0555u);
  EXPECT_EQ(read_file(t / "dst/sub/b"), "b");
}

TEST(CopyProfileContent, ReadOnlyDirectoryIsNarrowedBeforeItsEntries) {
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root (euid 0)";
  TempDir t;
  write_file(t / "src/ro/a", "a");
  make_dirs(t / "src/empty-ro");
  set_bits(t / "src/ro", 0500);
  set_bits(t / "src/empty-ro", 0500);
  // The profile copy sets 0500 on dst before any entry, so writing dst/a is denied and the error
  // names that entry.
  EXPECT_EQ(message_of(profile_copy(t / "src/ro", t / "dst")),
            io_text(t / "dst/a", "Permission denied (os error 13)"));
  // The failed copy leaves dst in place with its narrowed bits: nothing is undone.
  EXPECT_EQ(bits_of(t / "dst"), 0500u);
  // With no entries to write after the bits are set, a read-only directory copies without error.
  EXPECT_TRUE(profile_copy(t / "src/empty-ro", t / "dst2"));
  EXPECT_EQ(bits_of(t / "dst2"), 0500u);
}

TEST(CopyProfileContent, RefusesLinksAndSpecialFiles) {
  TempDir t;
  write_file(t / "src/file", "x");
  make_symlink("file", t / "src/link");
  // A link at the top is refused before anything is created at the target.
  EXPECT_EQ(message_of(profile_copy(t / "src/link", t / "out")),
            "profile content may not contain symbolic link " + t / "src/link");
  EXPECT_FALSE(path_exists(t / "out"));
  // Inside a tree the refusal comes only when the link is reached, so "file" (before "link" in
  // byte order) is already copied.
  EXPECT_EQ(message_of(profile_copy(t / "src", t / "tree")),
            "profile content may not contain symbolic link " + t / "src/link");
  EXPECT_EQ(read_file(t / "tree/file"), "x");  // entries before it stay
  EXPECT_FALSE(path_exists(t / "tree/link"));

  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(message_of(profile_copy(t / "pipe", t / "p")), "unsupported profile content " + t / "pipe");
}

// A failure stops the copy at the first entry in byte order that fails:
// "a" (and all below it) comes before "a-b", although "a-b" < "a/..." as text.
TEST(CopyProfileContent, EntriesInByteOrderDepthFirst) {
  TempDir t;
  write_file(t / "src/a/x", "x");
  make_symlink("x", t / "src/a/y");
  make_symlink("a", t / "src/a-b");
  // "0" sorts before "a" and is copied; in "a", "x" is copied and "y" stops the copy, so "a-b" is
  // never reached.
  write_file(t / "src/0", "0");
  EXPECT_EQ(message_of(profile_copy(t / "src", t / "dst")),
            "profile content may not contain symbolic link " + t / "src/a/y");
  EXPECT_TRUE(path_exists(t / "dst/0"));
  EXPECT_TRUE(path_exists(t / "dst/a/x"));
  EXPECT_FALSE(path_exists(t / "dst/a-b"));
}

TEST(CopyProfileContent, MergesIntoAnExistingDirectory) {
  TempDir t;
  write_file(t / "src/both", "new");
  write_file(t / "src/sub/new", "n");
  write_file(t / "src/only-src", "s");
  set_bits(t / "src/sub", 0750);
  set_bits(t / "src", 0751);
  // The target's file is longer than the source's, so leftover bytes would show if the file were
  // not truncated.
  write_file(t / "dst/both", "old and longer");
  write_file(t / "dst/sub/old", "o");
  write_file(t / "dst/only-dst", "d");
  // Both copies run over the same dst in turn; the second finds the first one's result already
  // there and must merge into it again.
  for (auto copy : {profile_copy, backup_copy}) {
    ASSERT_TRUE(copy(t / "src", t / "dst"));
    EXPECT_EQ(read_file(t / "dst/both"), "new");
    EXPECT_EQ(read_file(t / "dst/sub/new"), "n");
    EXPECT_EQ(read_file(t / "dst/sub/old"), "o");
    // Entries found only in the target are kept, not removed.
    EXPECT_EQ(read_file(t / "dst/only-dst"), "d");
    EXPECT_EQ(read_file(t / "dst/only-src"), "s");
    EXPECT_EQ(bits_of(t / "dst/sub"), 0750u);
    EXPECT_EQ(bits_of(t / "dst"), 0751u);
  }
}

// Targets are never written through a symbolic link, neither at the top nor
// inside a merge, so nothing outside the target tree changes.
TEST(CopyProfileContent, NeverWritesThroughLinksAtTheTarget) {
  TempDir t;
  write_file(t / "outside/file", "outside");
  make_dirs(t / "outside/dir");
  write_file(t / "src/file", "new");
  write_file(t / "src/dir/inner", "i");
  // ELOOP is the error the system reports when a final link is opened without being followed.
  const char* loop = "Too many levels of symbolic links (os error 40)";

  make_dirs(t / "d1");
  make_symlink(t / "outside/file", t / "d1/file");
  EXPECT_EQ(message_of(profile_copy(t / "src/file", t / "d1/file")), io_text(t / "d1/file", loop));
  // A backup copy of the whole tree merges into d1 and fails at the same link.
  EXPECT_EQ(message_of(backup_copy(t / "src", t / "d1")), io_text(t / "d1/file", loop));

  make_dirs(t / "d2");
  // A link stands where the directory "dir" would go; making that directory fails with EEXIST and
  // the link is never entered.
  make_symlink(t / "outside/dir", t / "d2/dir");
  for (auto copy : {profile_copy, backup_copy}) {
    EXPECT_EQ(message_of(copy(t / "src", t / "d2")), io_text(t / "d2/dir", "File exists (os error 17)"));
  }

  // The target itself is a link to a directory, and a directory copy refuses it just the same.
  make_symlink(t / "outside/dir", t / "d3");
  EXPECT_EQ(message_of(profile_copy(t / "src/dir", t / "d3")), io_text(t / "d3", "File exists (os error 17)"));

  // Neither the outside file nor the outside directory gained anything through any of the links.
  EXPECT_EQ(read_file(t / "outside/file"), "outside");
  EXPECT_FALSE(path_exists(t / "outside/dir/inner"));
}

TEST(CopyFiles, BitsBytesAndWhatIsAtTheTarget) {
  TempDir t;
  // Over 3 MiB plus 17 odd bytes, filled with varying values so that a lost, doubled or shifted
  // chunk changes the result.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_file(t / "big", big);
  write_file(t / "private", "p");
  write_file(t / "exec", "e");
  write_file(t / "empty", "");
  set_bits(t / "private", 0600);
  // The setuid bit in 04755 has to be kept along with the rest.
  set_bits(t / "exec", 04755);
  for (auto copy : {profile_copy, backup_copy}) {
    TempDir d;
    ASSERT_TRUE(copy(t / "big", d / "big"));
    EXPECT_EQ(read_file(d / "big"), big);
    ASSERT_TRUE(copy(t / "private", d / "private"));
    EXPECT_EQ(bits_of(d / "private"), 0600u);
    ASSERT_TRUE(copy(t / "exec", d / "exec"));
    EXPECT_EQ(bits_of(d / "exec"), 04755u);
    ASSERT_TRUE(copy(t / "empty", d / "empty"));
    EXPECT_EQ(read_file(d / "empty"), "");
    // an existing file is truncated and overwritten; a directory is refused
    write_file(d / "longer", std::string(100, 'x'));
    // Copying "p" over 100 bytes of 'x' gives exactly "p", so the old content is cut off.
    ASSERT_TRUE(copy(t / "private", d / "longer"));
    EXPECT_EQ(read_file(d / "longer"), "p");
    make_dirs(d / "dir");
    // A directory at a file's target gives EISDIR and stays where it is.
    EXPECT_EQ(message_of(copy(t / "private", d / "dir")), io_text(d / "dir", "Is a directory (os error 21)"));
  }
}

// A file whose size the system reports as 0 but that does have bytes.
TEST(CopyFiles, FallsBackToReadingWhenTheKernelCopiesNothing) {
  TempDir t;
  // The expected bytes are read with an ordinary stream, which reads until end of file whatever
  // size is reported.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  // The copy must likewise keep reading past the zero size the system reports.
  ASSERT_TRUE(backup_copy("/proc/self/cmdline", t / "cmdline"));
  EXPECT_EQ(read_file(t / "cmdline"), expected);
}

// Another program swaps a pipe and the file back and forth while the copies
// run: whichever a copy opens, it never turns the pipe into an empty file.
TEST(CopyFiles, APipeSwappedInAfterItsKindWasReadIsRefused) {
  TempDir t;
  write_file(t / "src", "content\n");
  ASSERT_EQ(::mkfifo((t / "other").c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, (t / "src").c_str(), AT_FDCWD, (t / "other").c_str(), RENAME_EXCHANGE);
  });
  const std::string refused = "unsupported profile content " + t / "src";
  // The swaps race the copies, so it runs until both outcomes were seen (or
  // long enough that a loaded machine has had its chance at both): a copy
  // of the file, whole, and a refusal of the pipe, never an empty file.
  int copied = 0;
  int refusals = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs until both outcomes were seen or 20 seconds have passed; the eight target names are
  // reused, since an existing target file is overwritten.
  for (int i = 0; (copied == 0 || refusals == 0) && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string target = t / ("out" + std::to_string(i % 8));
    const auto done = profile_copy(t / "src", target);
    if (!done) {
      // Any error other than refusing the pipe fails the test at once.
      ASSERT_EQ(done.error().text(), refused);
      ++refusals;
      continue;
    }
    ++copied;
    // A copy that succeeded must hold the file's content whole, never an empty file made from the
    // pipe.
    ASSERT_EQ(read_file(target), "content\n") << "copy " << i;
  }
  // The swapper loops until told to stop, so stop is set before join or join would never return.
  stop = true;
  swapper.join();
  EXPECT_GT(copied, 0);
  EXPECT_GT(refusals, 0);
}

TEST(CopyFiles, UnreadableSourceIsAnErrorForTheTarget) {
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root (euid 0)";
  TempDir t;
  write_file(t / "closed", "x");
  // With mode 0000 the source cannot be opened for reading, although it can still be stat'ed.
  set_bits(t / "closed", 0000);
  // The error names the target "out", not the source that could not be read.
  EXPECT_EQ(message_of(profile_copy(t / "closed", t / "out")),
            io_text(t / "out", "Permission denied (os error 13)"));
}

// The check before a path leaves HOME for a backup.
// The backup is written inside the state directory; a tree holding that
// directory would have the copy chase its own output.
TEST(CopyBackupTree, RefusesToEnterTheDirectoryItWritesInto) {
  TempDir t;
  write_file(t / "home/.config/a", "a");
  write_file(t / "home/x/state/backups/old/f", "f");
  struct stat st {};
  // stat follows links, so the identity is that of the directory itself: its device and inode.
  ASSERT_EQ(::stat((t / "home/x/state").c_str(), &st), 0);
  const DirIdentity state{st.st_dev, st.st_ino};
  const std::string refused = "the state directory cannot be copied into its own backup";

  // The copy of HOME reaches x/state and is refused there, with the error naming the source path.
  EXPECT_EQ(message_of(backup_copy_never_entering(t / "home", t / "b1", state)),
            io_text(t / "home/x/state", refused.c_str()));
  // Nothing from inside the state directory was written into the backup.
  EXPECT_FALSE(path_exists(t / "b1/x/state"));
  // When the source is the state directory itself, it is refused before any target is made.
  EXPECT_EQ(message_of(backup_copy_never_entering(t / "home/x/state", t / "b2", state)),
            io_text(t / "home/x/state", refused.c_str()));
  EXPECT_FALSE(path_exists(t / "b2"));
  // reached through a link it is still the same directory, but a link itself is copied as a link
  make_symlink(t / "home/x", t / "home/link");
  // A link to the directory above state is copied as a link and never entered, so the copy
  // succeeds.
  EXPECT_TRUE(backup_copy_never_entering(t / "home/link", t / "b3", state));
  EXPECT_EQ(read_link(t / "b3"), t / "home/x");
  // A sibling tree that does not hold the state directory copies normally.
  EXPECT_TRUE(backup_copy_never_entering(t / "home/.config", t / "b4", state));
  EXPECT_EQ(read_file(t / "b4/a"), "a");
}

}  // namespace
}  // namespace vorpel
