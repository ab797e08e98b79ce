#include "core/os/dir_cursor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::path_exists;
using testing::TempDir;
using testing::write_file;

// What reach() makes of each way below a root holding a/b/c, a file f, a
// link l to a/b and a link m inside a: the kind of failure and the
// position of the name it failed at, or "ok".
TEST(DirCursor, ReachesNameByNameAndRefusesLinksAnywhere) {
  TempDir t;
  make_dirs(t / "root/a/b/c");
  write_file(t / "root/f", "f");
  make_symlink(t / "root/a/b", t / "root/l");
  make_symlink("b", t / "root/a/m");
  auto root = open_root(t / "root");
  ASSERT_TRUE(root);
  const struct {
    const char* way;
    DirCursor::Make make;
    const char* expected;
  } cases[] = {
      {"", DirCursor::Make::No, "ok"},
      {"a/b/c", DirCursor::Make::No, "ok"},
      {"a/b/x", DirCursor::Make::No, "missing 2"},
      {"a/b/x/y", DirCursor::Make::No, "missing 2"},
      {"l/c", DirCursor::Make::No, "link 0"},
      {"a/m/c", DirCursor::Make::No, "link 1"},
      {"a/m/c", DirCursor::Make::Yes, "link 1"},
      {"f/x", DirCursor::Make::No, "other 0"},
      {"f/x", DirCursor::Make::Yes, "other 0"},
      {"a/new/deeper", DirCursor::Make::Yes, "ok"},
  };
  DirCursor cursor(root->get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    const auto names = path_names(c.way);
    const auto reached = cursor.reach(names, c.make);
    std::string got = "ok";
    if (!reached) {
      const char* kinds[] = {"link", "missing", "other"};
      got = std::string(kinds[static_cast<int>(reached.error().kind)]) + " " + std::to_string(reached.error().index);
    }
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(path_exists(t / "root/a/new/deeper"));
  EXPECT_FALSE(path_exists(t / "root/f/x"));
}

// A directory swapped for a link between two calls is refused by the next
// call that reaches it anew; nothing is made through the link.
TEST(DirCursor, DirectorySwappedForALinkIsRefusedWhenReachedAgain) {
  TempDir t;
  make_dirs(t / "root/a/b");
  make_dirs(t / "root/z");
  make_dirs(t / "outside/b");
  auto root = open_root(t / "root");
  ASSERT_TRUE(root);
  DirCursor cursor(root->get());
  ASSERT_TRUE(cursor.reach(path_names("a/b"), DirCursor::Make::No));
  ASSERT_TRUE(cursor.reach(path_names("z"), DirCursor::Make::No));
  ASSERT_EQ(std::rename((t / "root/a").c_str(), (t / "aside").c_str()), 0);
  make_symlink(t / "outside", t / "root/a");
  const auto reached = cursor.reach(path_names("a/b/new"), DirCursor::Make::Yes);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().kind, WayFailure::Kind::Link);
  EXPECT_EQ(reached.error().index, 0u);
  EXPECT_FALSE(path_exists(t / "outside/b/new"));
  EXPECT_FALSE(path_exists(t / "aside/b/new"));
}

}  // namespace
}  // namespace vorpel
