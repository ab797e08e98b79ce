#include "core/activation/content_walk.hpp"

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

// --- collect_content_files ---

TEST(CollectContentFiles, PreOrderWithNamesInByteOrder) {
  TempDir t;
  for (const char* f : {"b", "a-b", "a/x", "a/.hidden", ".z/y", "c/d/e"}) write_file(t / (std::string("seed/") + f), f);
  make_dirs(t / "seed/empty");
  std::vector<std::string> files{"kept"};  // appended to, never cleared
  ASSERT_TRUE(collect_content_files(t / "seed", files, PathSet{}));
  EXPECT_EQ(files, (std::vector<std::string>{"kept", ".z/y", "a/.hidden", "a/x", "a-b", "b", "c/d/e"}));
}

TEST(CollectContentFiles, LinkAtTheRootIsFollowedAndCoveredFilesAreLeftOut) {
  TempDir t;
  write_file(t / "seed/a/b/x", "x");
  write_file(t / "seed/a/c/y", "y");
  write_file(t / "seed/m", "m");
  make_dirs(t / "seed/only-dirs/deeper");
  make_symlink(t / "seed", t / "seed-link");

  std::vector<std::string> files;
  ASSERT_TRUE(collect_content_files(t / "seed-link", files, PathSet{}));
  EXPECT_EQ(files, (std::vector<std::string>{"a/b/x", "a/c/y", "m"}));

  files.clear();
  ASSERT_TRUE(collect_content_files(t / "seed-link", files, PathSet{"a/c", "m"}));
  EXPECT_EQ(files, std::vector<std::string>{"a/b/x"});

  // a covered tree is still walked: what could not be installed fails alike
  ASSERT_EQ(::mkfifo((t / "seed/a/c/pipe").c_str(), 0600), 0);
  EXPECT_EQ(message_of(collect_content_files(t / "seed", files, PathSet{"a/c"})),
            "unsupported profile content " + t / "seed/a/c/pipe");
}

TEST(CollectContentFiles, RefusesLinksAndSpecialFilesByFullPath) {
  TempDir t;
  write_file(t / "seed/a/file", "x");
  make_symlink("file", t / "seed/a/link");  // even a link to a file inside the tree
  std::vector<std::string> files;
  EXPECT_EQ(message_of(collect_content_files(t / "seed", files, PathSet{})),
            "unsupported profile content " + t / "seed/a/link");

  TempDir u;
  make_dirs(u / "seed");
  ASSERT_EQ(::mkfifo((u / "seed/pipe").c_str(), 0600), 0);
  EXPECT_EQ(message_of(collect_content_files(u / "seed", files, PathSet{})),
            "unsupported profile content " + u / "seed/pipe");

  EXPECT_EQ(message_of(collect_content_files(u / "nope", files, PathSet{})),
            io_text(u / "nope", "No such file or directory (os error 2)"));
}

TEST(CollectContentFiles, UnreadableDirectoryIsAnErrorForIt) {
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root (euid 0)";
  TempDir t;
  write_file(t / "seed/closed/x", "x");
  set_bits(t / "seed/closed", 0000);
  std::vector<std::string> files;
  EXPECT_EQ(message_of(collect_content_files(t / "seed", files, PathSet{})),
            io_text(t / "seed/closed", "Permission denied (os error 13)"));
}

}  // namespace
}  // namespace vorpel
