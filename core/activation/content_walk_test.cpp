#include "core/activation/content_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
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
using testing::kNobody;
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

// --- copies their owner could not read ---

// Runs `walk` in a child that has become kNobody without groups and hands
// back what it returned: the walk's euid decides what it notes.
std::string as_nobody(const std::function<std::string()>& walk) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                              ::setresuid(kNobody, kNobody, kNobody) == 0
                          ? walk()
                          : "could not become nobody";
    const char* p = out.data();
    for (std::size_t left = out.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

std::string noted_text(const Status& status, const std::optional<std::string>& noted) {
  if (!status) return status.error().text();
  return noted ? "noted " + *noted : "none";
}

// Root's files that nobody reads through their group and other bits: a copy
// keeps the bits and belongs to nobody, who as owner could not read it.
// Only entries that are copied count, the first in walk order, and the
// walk goes on past it, so its own refusals come first.
TEST(UnreadableCopyNote, TheWalksNoteTheFirstCopiedEntryItsOwnerCouldNotRead) {
  if (!running_as_root()) GTEST_SKIP() << "needs root (euid 0) to walk root's files as nobody";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, mode_t>> bits;  // below seed/, set after the tree is written
    bool fifo_after;                                   // seed/m/z is a pipe, met after every other entry
    const char* expected;                              // below seed/, or a whole message
  };
  const std::vector<Case> cases{
      {"readable tree", {}, false, "none"},
      {"file without owner read", {{"m/b/f", 0244}}, false, "noted m/b/f"},
      {"the first in walk order", {{"m/b/f", 0244}, {"m/a", 0355}}, false, "noted m/a"},
      {"directory without owner read", {{"m/b", 0355}}, false, "noted m/b"},
      // (one with entries the walk refuses: its copy could not be filled)
      {"empty directory without owner search", {{"m/e", 0655}}, false, "noted m/e"},
      {"managed file at the top", {{"top", 0244}}, false, "noted top"},
      {"seed file, written afresh", {{"free", 0244}}, false, "none"},
      {"refusal after it", {{"m/b/f", 0244}}, true, "unsupported profile content "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    for (const char* f : {"seed/m/a/x", "seed/m/b/f", "seed/top", "seed/free"}) write_file(t / f, "x");
    make_dirs(t / "seed/m/e");
    if (c.fifo_after) {
      ASSERT_EQ(::mkfifo((t / "seed/m/z").c_str(), 0644), 0);
    }
    for (const auto& [path, mode] : c.bits) set_bits(t / (std::string("seed/") + path), mode);
    std::string expected = c.expected;
    if (expected.starts_with("noted ")) expected = "noted " + t / ("seed/" + expected.substr(6));
    if (c.fifo_after) expected += t / "seed/m/z";

    EXPECT_EQ(as_nobody([&] {
                std::vector<std::string> files;
                std::vector<bool> found;
                std::optional<std::string> noted;
                const auto walked =
                    collect_content_files(t / "seed", files, PathSet{"m", "top"}, CoveredWalk{false, &found, &noted});
                return noted_text(walked, noted);
              }),
              expected)
        << "collect_content_files";

    // The whole tree is copied: its seed file too, not the top, which has
    // every bit for its owner.
    if (std::string(c.name) == "seed file, written afresh") expected = "noted " + t / "seed/free";
    EXPECT_EQ(as_nobody([&] {
                std::optional<std::string> noted;
                const auto walked = check_content_tree(t / "seed", &noted);
                return noted_text(walked, noted);
              }),
              expected)
        << "check_content_tree";
  }
}

TEST(UnreadableCopyNote, CheckContentTreeNotesItsTopAndRootNotesNothing) {
  TempDir t;
  write_file(t / "tree/f", "x");
  set_bits(t / "tree/f", 0244);
  std::optional<std::string> noted;
  if (running_as_root()) {
    write_file(t / "tree/d/g", "x");
    set_bits(t / "tree/d", 0355);
    // Root's copies are root's, readable whatever their bits.
    ASSERT_TRUE(check_content_tree(t / "tree", &noted));
    EXPECT_EQ(noted, std::nullopt);
    std::vector<std::string> files;
    ASSERT_TRUE(collect_content_files(t / "tree", files, PathSet{"d", "f"}, CoveredWalk{false, nullptr, &noted}));
    EXPECT_EQ(noted, std::nullopt);

    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    set_bits(t / "tree/f", 0644);
    set_bits(t / "tree/d", 0755);
    set_bits(t / "tree", 0355);
    EXPECT_EQ(as_nobody([&] {
                const auto walked = check_content_tree(t / "tree", &noted);
                return noted_text(walked, noted);
              }),
              "noted " + t / "tree");
  } else {
    // A file of the user's own that its owner bits deny is one the user
    // cannot read at all: the walk refuses it before anything is noted.
    EXPECT_EQ(message_of(check_content_tree(t / "tree", &noted)),
              io_text(t / "tree/f", "Permission denied (os error 13)"));
  }
}

}  // namespace
}  // namespace vorpel
