/*
 * Tests create_private_dir: missing ancestors are made under the umask and only the final
 * directory is narrowed to 0700, an existing one is narrowed again, and a file or symbolic link at
 * the name is refused and left as it is.
 */
#include "core/activation/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::file_mode;
using testing::make_dirs;
using testing::make_symlink;
using testing::path_exists;
using testing::TempDir;
using testing::write_file;

TEST(CreatePrivateDir, CreatesAncestorsAndNarrowsOnlyTheDirectory) {
  TempDir t;
  // With umask 022 the ancestors come out 0755, so 0700 on the last one shows the function set it
  // itself.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(create_private_dir(t / "a/b/c"));
  ::umask(old_mask);
  EXPECT_EQ(file_mode(t / "a/b/c") & 07777, 0700u);
  EXPECT_EQ(file_mode(t / "a/b") & 07777, 0755u);
  // Widened to 0777, so the second call must narrow a directory that already exists.
  ASSERT_EQ(::chmod((t / "a/b/c").c_str(), 0777), 0);
  ASSERT_TRUE(create_private_dir(t / "a/b/c"));
  EXPECT_EQ(file_mode(t / "a/b/c") & 07777, 0700u);
  write_file(t / "file", "x");
  EXPECT_EQ(create_private_dir(t / "file").error().text(), "I/O at " + t / "file" + ": File exists (os error 17)");
}

TEST(CreatePrivateDir, LinkAtTheNameIsNeitherFollowedNorChanged) {
  TempDir t;
  make_dirs(t / "outside");
  ASSERT_EQ(::chmod((t / "outside").c_str(), 0755), 0);
  make_symlink(t / "outside", t / "to-dir");
  make_symlink(t / "nowhere/made", t / "dangling");
  // A trailing slash does not get the link followed; each case fails with os error 40.
  for (const std::string name : {"to-dir", "to-dir/", "dangling"}) {
    const auto made = create_private_dir(t / name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().text(), "I/O at " + t / name + ": Too many levels of symbolic links (os error 40)");
  }
  EXPECT_EQ(file_mode(t / "outside") & 07777, 0755u);
  // The dangling link's target was never created.
  EXPECT_FALSE(path_exists(t / "nowhere"));
  // links above the name are the user's to make
  ASSERT_TRUE(create_private_dir(t / "to-dir/new"));
  EXPECT_EQ(file_mode(t / "outside/new") & 07777, 0700u);
  EXPECT_EQ(file_mode(t / "outside") & 07777, 0755u);
}

}  // namespace
}  // namespace vorpel
