/*
 * Checks that the tree operations refuse a path holding a NUL byte before they act on it, walk
 * trees thousands of levels deep without one stack frame per level, and fail with the system's own
 * error once a tree is deeper than the open-file limit allows. Each test builds its trees in a
 * TempDir and judges the operations by their message text or by listing the copies they made.
 */
#include "core/activation/content_walk.hpp"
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

// --- paths the system cannot take ---

TEST(NulInPath, EveryOperationRefusesBeforeTouchingTheShortenedPath) {
  TempDir t;
  write_file(t / "a", "kept");
  // The system stops reading at the NUL, so an operation that passed this path on would act on the
  // file "a"; reading "a" back after each case shows it was left alone.
  const std::string cut = t / "a" + std::string(1, '\0') + "b";  // the system would read it as .../a
  const std::string refused = io_text(cut, "file name contained an unexpected NUL byte");
  std::vector<std::string> files;
  const std::vector<std::pair<const char*, std::function<Status()>>> cases{
      {"remove_path", [&] { return remove_path(cut); }},
      {"remove_backup", [&] { return remove_backup(cut); }},
      {"collect_content_files", [&] { return collect_content_files(cut, files, PathSet{}); }},
      {"check_content_tree", [&] { return check_content_tree(cut); }},
  };
  for (const auto& [name, operation] : cases) {
    EXPECT_EQ(message_of(operation()), refused) << name;
    EXPECT_EQ(read_file(t / "a"), "kept") << name;
  }
  // The refused collection must not have listed anything before it failed.
  EXPECT_TRUE(files.empty());
}

// --- trees of any depth ---

TEST(DeepTrees, EveryWalkKeepsItsLevelsOffTheStack) {
  // The copies hold a descriptor for the source and one for the target per level.
  const std::size_t depth = std::min<std::size_t>(4000, (raise_descriptor_limit() - 64) / 2);
  if (depth < 3000) GTEST_SKIP() << "the descriptor limit allows only " << depth << " levels";
  TempDir t;
  make_dirs(t / "src");
  make_deep_dirs(t / "src", depth, "d", "leaf");
  // A small stack makes any walk that keeps a frame per level overflow, so passing here shows each
  // walk keeps its levels elsewhere.
  on_small_stack([&] {
    std::vector<std::string> files;
    ASSERT_TRUE(collect_content_files(t / "src", files, PathSet{}));
    EXPECT_EQ(files, std::vector<std::string>{deep_relative_path(depth, "leaf")});
    ASSERT_TRUE(profile_copy(t / "src", t / "profile"));
    ASSERT_TRUE(backup_copy(t / "src", t / "backup"));
    for (const char* copy : {"profile", "backup"}) {
      files.clear();
      ASSERT_TRUE(collect_content_files(t / copy, files, PathSet{})) << copy;
      EXPECT_EQ(files, std::vector<std::string>{deep_relative_path(depth, "leaf")}) << copy;
    }
    files.clear();
    // "d/d" covers everything below the second level, leaf included, so nothing is listed even
    // though the whole tree is still walked.
    ASSERT_TRUE(collect_content_files(t / "src", files, PathSet{"d/d"}));
    EXPECT_TRUE(files.empty());
    ASSERT_TRUE(remove_path(t / "profile"));
    ASSERT_TRUE(remove_backup(t / "backup"));
  });
  EXPECT_FALSE(path_exists(t / "profile"));
  EXPECT_FALSE(path_exists(t / "backup"));
}

// Deeper than the descriptors reach: the walks stop with the system's own
// error, and the removal leaves the tree as far as it got.
TEST(DeepTrees, RunningOutOfDescriptorsIsAnIoError) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  TempDir t;
  make_dirs(t / "src");
  make_deep_dirs(t / "src", 200, "d", "leaf");
  rlimit low = saved;
  // 64 descriptors run out long before 200 levels, so every walk stops partway; all four results
  // are taken before the limit is restored.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> files;
  const std::vector<std::pair<const char*, Status>> results{
      {"collect", collect_content_files(t / "src", files, PathSet{})},
      {"profile copy", profile_copy(t / "src", t / "profile")},
      {"backup copy", backup_copy(t / "src", t / "backup")},
      {"removal", remove_path(t / "src")},
  };
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (const auto& [name, result] : results) {
    const std::string message = message_of(result);
    EXPECT_TRUE(message.starts_with("I/O at " + t.path()) && message.ends_with(": Too many open files (os error 24)"))
        << name << ": " << message;
  }
  // With the limit back, a second removal finishes what the first left, so the partial tree is
  // still removable.
  EXPECT_EQ(message_of(remove_path(t / "src")), "success");
}

}  // namespace
}  // namespace vorpel
