#include "core/os/tree_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/os/unique_fd.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::TempDir;
using testing::write_file;

// Each level carries the text of its directory, so that Leave can be
// checked to hand back the data of the directory it names.
using Walk = TreeWalk<std::string>;

// Walks everything below `top`, entering every directory, and writes down
// each step: "+path" for an entry, "-path" for a directory left, with the
// data the walk handed back for it.
std::vector<std::string> steps_of(Walk& walk) {
  std::vector<std::string> steps;
  while (true) {
    switch (walk.next()) {
      case Walk::Step::End: return steps;
      case Walk::Step::Leave:
        steps.push_back("-" + walk.path() + (walk.left() == walk.path() ? "" : " (data " + walk.left() + ")"));
        break;
      case Walk::Step::Entry: {
        steps.push_back("+" + walk.path());
        const auto kind = walk.entry_kind();
        EXPECT_TRUE(kind) << walk.path();
        if (kind && *kind == FileKind::Directory) {
          EXPECT_TRUE(walk.enter(walk.path())) << walk.path();
        }
        break;
      }
    }
  }
}

// A name handed out for an entry must still name it once the walk has gone
// into it: the checks of a directory just entered ask about it by that name.
// Short listings and many levels (the levels move as they grow) are the case
// where that broke.
TEST(TreeWalk, NameOfAnEntryOutlivesEnteringIt) {
  TempDir t;
  std::string deep = "top";
  for (int i = 0; i < 40; ++i) deep += "/d";
  make_dirs(t / deep);
  Walk walk("top");
  ASSERT_TRUE(walk.enter_top(AT_FDCWD, (t / "top").c_str(), detail::FinalLink::Refuse, "top"));
  int levels = 0;
  while (walk.next() == Walk::Step::Entry) {
    const int parent = walk.dir_fd();
    const char* name = walk.c_name();
    ASSERT_TRUE(walk.enter(walk.path()));
    ASSERT_STREQ(name, "d") << "after entering level " << levels;
    struct stat st {};
    EXPECT_EQ(::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW), 0) << levels;
    ++levels;
  }
  EXPECT_EQ(levels, 40);
}

TEST(TreeWalk, PreOrderEntriesAndPostOrderLeavesWithNamesInByteOrder) {
  TempDir t;
  for (const char* f : {"b", "a-b", "a/x", "a/.h", "c/d/e"}) write_file(t / (std::string("top/") + f), f);
  make_dirs(t / "top/c/empty");
  Walk walk("top");
  ASSERT_TRUE(walk.enter_top(AT_FDCWD, (t / "top").c_str(), detail::FinalLink::Refuse, "top"));
  EXPECT_EQ(steps_of(walk), (std::vector<std::string>{"+top/a", "+top/a/.h", "+top/a/x", "-top/a", "+top/a-b", "+top/b",
                                                      "+top/c", "+top/c/d", "+top/c/d/e", "-top/c/d", "+top/c/empty",
                                                      "-top/c/empty", "-top/c", "-top"}));
}

TEST(TreeWalk, ListingOrderVisitsEveryNameOnce) {
  TempDir t;
  for (const char* f : {"z", "m/1", "a"}) write_file(t / (std::string("top/") + f), f);
  Walk listed("", NameOrder::Listing);
  ASSERT_TRUE(listed.enter_top(AT_FDCWD, (t / "top").c_str(), detail::FinalLink::Refuse, ""));
  auto steps = steps_of(listed);
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"+a", "+m", "+m/1", "+z", "-", "-m"}));
}

// Every step is relative to a descriptor the walk holds: the top is opened
// through a directory handle, and a link is never entered, at the top or
// below it, unless the caller says so for the top.
TEST(TreeWalk, WorksThroughHandlesAndNeverEntersALink) {
  TempDir t;
  write_file(t / "home/real/f", "f");
  make_symlink("real", t / "home/link");
  const UniqueFd home(::open((t / "home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(home);

  Walk refused("link");
  const auto at_top = refused.enter_top(home.get(), "link", detail::FinalLink::Refuse, "");
  ASSERT_FALSE(at_top);
  EXPECT_TRUE(at_top.error().code() == ENOTDIR || at_top.error().code() == ELOOP) << at_top.error().text();

  Walk followed("link");
  ASSERT_TRUE(followed.enter_top(home.get(), "link", detail::FinalLink::Follow, "link"));
  EXPECT_EQ(steps_of(followed), (std::vector<std::string>{"+link/f", "-link"}));

  Walk below("home");
  ASSERT_TRUE(below.enter_top(home.get(), ".", detail::FinalLink::Refuse, "home"));
  ASSERT_EQ(below.next(), Walk::Step::Entry);
  ASSERT_EQ(below.name(), "link");
  EXPECT_FALSE(below.enter("link"));
  EXPECT_EQ(below.depth(), 1u);
  ASSERT_EQ(below.next(), Walk::Step::Entry);
  EXPECT_EQ(below.name(), "real");
}

// On Leave the directory left is closed and named in its open parent, so
// a removal can take it away there; the walk goes on with the parent.
TEST(TreeWalk, LeaveNamesTheDirectoryInItsParent) {
  TempDir t;
  make_dirs(t / "top/a/b");
  make_dirs(t / "top/c");
  Walk walk("");
  ASSERT_TRUE(walk.enter_top(AT_FDCWD, (t / "top").c_str(), detail::FinalLink::Refuse, ""));
  std::vector<std::string> removed;
  while (true) {
    const auto step = walk.next();
    if (step == Walk::Step::End) break;
    if (step == Walk::Step::Entry) {
      ASSERT_TRUE(walk.enter(walk.path()));
      continue;
    }
    if (walk.depth() == 0) {
      EXPECT_EQ(std::string(walk.c_name()), t / "top");
      continue;
    }
    ASSERT_EQ(::unlinkat(walk.dir_fd(), walk.c_name(), AT_REMOVEDIR), 0) << walk.path();
    removed.push_back(walk.path());
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"a/b", "a", "c"}));
  EXPECT_TRUE(testing::names_in(t / "top").empty());
}

// A tree of any depth: the levels wait on the heap, and each step resolves
// one name relative to an open parent.
TEST(TreeWalk, DeepTreeOnASmallStack) {
  const std::size_t depth = std::min<std::size_t>(3000, testing::raise_descriptor_limit() - 64);
  if (depth < 2000) GTEST_SKIP() << "the descriptor limit allows only " << depth << " levels";
  TempDir t;
  make_dirs(t / "top");
  testing::make_deep_dirs(t / "top", depth, "d", "leaf");
  testing::on_small_stack([&] {
    TreeWalk<int> walk("");
    ASSERT_TRUE(walk.enter_top(AT_FDCWD, (t / "top").c_str(), detail::FinalLink::Refuse, 0));
    std::size_t deepest = 0;
    std::string leaf;
    while (true) {
      const auto step = walk.next();
      if (step == TreeWalk<int>::Step::End) break;
      if (step == TreeWalk<int>::Step::Leave) continue;
      if (walk.name() == "leaf") {
        leaf = walk.path();
        continue;
      }
      ASSERT_TRUE(walk.enter(walk.innermost() + 1));
      deepest = std::max<std::size_t>(deepest, walk.innermost());
    }
    EXPECT_EQ(deepest, depth);
    EXPECT_EQ(leaf, testing::deep_relative_path(depth, "leaf"));
  });
}

}  // namespace
}  // namespace vorpel
