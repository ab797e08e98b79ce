/*
 * Tests of whole-file replacement: the mode of the file it makes, links at the target, temporary
 * names already taken, and failures before the temporary file, at the rename and after it. A fixed
 * seed makes the temporary names predictable, so tests can occupy them in advance or read them
 * back.
 */
#include "core/storage/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/support/deep_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::TempDir;
using testing::file_mode;
using testing::names_in;
using testing::open_descriptors;
using testing::make_dirs;
using testing::path_exists;
using testing::read_file;
using testing::write_file;


// Sets the file-creation mask for one test.
class Umask {
 public:
  // Keeps the previous mask and restores it on destruction, so later tests run under the mask they
  // expect.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Gives a marker string instead of a path when the status is a success or not an Io error, so a
// mismatch shows up as a failed expectation.
std::string io_path(const ReplaceStatus& s) {
  if (s || s.error().error.as_io() == nullptr) return "<not an Io error>";
  return s.error().error.as_io()->path;
}

// Each call yields the same seed, so temp_file_name can predict every attempt's name. The
// directory sync keeps its default.
ReplaceSeams fixed(const detail::TempNameSeed& seed) {
  return ReplaceSeams{.seed = [seed] { return Result<detail::TempNameSeed>(seed); }};
}

// Only the target remains afterwards, which shows the temporary file was renamed and not copied.
TEST(AtomicFile, CreatesFile0600UnderStrictMask) {
  TempDir tmp;
  const Umask mask(077);
  const std::string dir = tmp / "a/b/vorpel";
  make_dirs(dir);
  ASSERT_TRUE(replace_file_atomically(dir + "/state.toml", "schema = 5\n"));
  EXPECT_EQ(read_file(dir + "/state.toml"), "schema = 5\n");
  EXPECT_EQ(file_mode(dir + "/state.toml") & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(file_mode(dir + "/state.toml")));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.toml"});  // no temporary file stays
}

// Even under umask 022 and with the old file at 0644, the result is 0600, because the target is a
// new file. The directory's mode is not changed.
TEST(AtomicFile, ReplacesOldContentWithAPrivateFile) {
  TempDir tmp;
  const Umask mask(022);
  const std::string dir = tmp / "st";
  write_file(dir + "/state.toml", "old content that is longer than the new one\n");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/state.toml").c_str(), 0644), 0);
  ASSERT_TRUE(replace_file_atomically(dir + "/state.toml", "new\n"));
  EXPECT_EQ(read_file(dir + "/state.toml"), "new\n");
  EXPECT_EQ(file_mode(dir) & 07777, 0755u);  // the directory is the state lock's to narrow
  EXPECT_EQ(file_mode(dir + "/state.toml") & 07777, 0600u);  // the old mode is not kept
}

// The link to an existing file and the dangling link both end up as a regular file. The link's
// destination keeps its contents, and "missing" is never created.
TEST(AtomicFile, SymbolicLinkTargetIsReplacedNotFollowed) {
  TempDir tmp;
  write_file(tmp / "elsewhere", "keep\n");
  const struct { const char* destination; } cases[] = {{"elsewhere"}, {"missing"}};
  for (const auto& c : cases) {
    const std::string target = tmp / "state.toml";
    std::filesystem::remove(target);
    ASSERT_EQ(::symlink(c.destination, target.c_str()), 0);
    ASSERT_TRUE(replace_file_atomically(target, "x\n")) << c.destination;
    EXPECT_TRUE(S_ISREG(file_mode(target))) << c.destination;
    EXPECT_EQ(read_file(target), "x\n");
    EXPECT_EQ(read_file(tmp / "elsewhere"), "keep\n");
    EXPECT_FALSE(path_exists(tmp / "missing"));
  }
}

// Attempt 0 is taken by a regular file and attempt 1 by a dangling link. Because of O_EXCL and
// O_NOFOLLOW both count as taken, so attempt 2 is written and renamed.
TEST(AtomicFile, TakenNamesMoveOnToTheNextAttempt) {
  TempDir tmp;
  const detail::TempNameSeed seed{4242, 1'700'000'000'123'456'789u};
  const std::string target = tmp / "state.toml";
  // A regular file and a dangling link both take a name.
  write_file(tmp / detail::temp_file_name("state.toml", seed, 0), "leftover\n");
  ASSERT_EQ(::symlink("nowhere", (tmp / detail::temp_file_name("state.toml", seed, 1)).c_str()), 0);
  ASSERT_TRUE(replace_file_atomically(target, "new\n", fixed(seed)));
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(read_file(tmp / detail::temp_file_name("state.toml", seed, 0)), "leftover\n");
  EXPECT_FALSE(path_exists(tmp / "nowhere"));
  // What is left is the target, the leftover file and the link.
  EXPECT_EQ(names_in(tmp.path()).size(), 3u);  // attempt 2 was renamed away
}

TEST(AtomicFile, AllThirtyTwoNamesTakenFails) {
  TempDir tmp;
  const detail::TempNameSeed seed{7, 99};
  const std::string target = tmp / "state.toml";
  write_file(target, "old\n");
  // This occupies every one of the 32 names the loop can try.
  for (unsigned attempt = 0; attempt < 32; ++attempt) write_file(tmp / detail::temp_file_name("state.toml", seed, attempt), "");
  const auto s = replace_file_atomically(target, "new\n", fixed(seed));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error.text(), "cannot create unique temporary file for " + target);
  // The target is untouched because the failure comes before any rename.
  EXPECT_EQ(read_file(target), "old\n");
}

// Renaming a file onto a directory fails. The error names the target, and the temporary file of
// attempt 0 already holds the full contents.
TEST(AtomicFile, RenameOntoDirectoryNamesTargetAndLeavesTemporaryFile) {
  TempDir tmp;
  const detail::TempNameSeed seed{11, 22};
  const std::string target = tmp / "state.toml";
  make_dirs(target);
  const auto s = replace_file_atomically(target, "new\n", fixed(seed));
  ASSERT_FALSE(s);
  EXPECT_EQ(io_path(s), target);
  const std::string temp = tmp / detail::temp_file_name("state.toml", seed, 0);
  EXPECT_EQ(read_file(temp), "new\n");
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

// Whether a failure came after the rename decides whether the caller's new
// state stands: the contents read back tell it too.
TEST(AtomicFile, FailureTellsWhetherTheNewContentsTookTheTargetsPlace) {
  TempDir tmp;
  const detail::TempNameSeed seed{11, 22};
  ReplaceSeams seams = fixed(seed);
  // The directory sync is made to fail with EIO, after the rename has gone through.
  seams.sync_directory = [](int) {
    errno = EIO;
    return -1;
  };
  const std::string target = tmp / "state.toml";
  write_file(target, "old\n");
  const auto unsynced = replace_file_atomically(target, "new\n", seams);
  ASSERT_FALSE(unsynced);
  EXPECT_TRUE(unsynced.error().renamed);
  // The error names the directory that failed to sync. Error 5 is EIO.
  EXPECT_EQ(unsynced.error().error.text(), "I/O at " + tmp.path() + ": Input/output error (os error 5)");
  EXPECT_EQ(read_file(target), "new\n");

  const std::string blocked = tmp / "dir";
  make_dirs(blocked);
  // This fails at the rename onto a directory, before the directory sync is reached, so renamed
  // stays false.
  const auto refused = replace_file_atomically(blocked, "new\n", seams);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().renamed);
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

TEST(AtomicFile, FailuresBeforeTheTemporaryFile) {
  TempDir tmp;
  write_file(tmp / "plain", "not a directory\n");
  // The parent is a regular file, so creating the temporary name fails with an error other than
  // EEXIST, and the error names attempt 0's path.
  const auto blocked = replace_file_atomically(tmp / "plain/state.toml", "x", fixed({1, 2}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(io_path(blocked), tmp / ("plain/" + detail::temp_file_name("state.toml", {1, 2}, 0)));
  EXPECT_EQ(read_file(tmp / "plain"), "not a directory\n");

  for (const std::string& target : {std::string(), std::string("/")}) {
    const auto s = replace_file_atomically(target, "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().error.text(), "path has no parent");
  }

  // cut at the NUL byte, the directory to create would be "a"
  const std::string nul = tmp / std::string("a\0b/state.toml", 13);
  // The path check refuses this before any system call, so nothing named "a" appears.
  const auto unusable = replace_file_atomically(nul, "x");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().error.text(), "I/O at " + nul + ": file name contained an unexpected NUL byte");
  EXPECT_FALSE(path_exists(tmp / "a"));
}

TEST(AtomicFile, ClockBeforeTheEpochCreatesNothing) {
  TempDir tmp;
  const std::string dir = tmp / "vorpel";
  make_dirs(dir);
  // A failing seed returns before the loop, so no temporary file is created.
  const auto s = replace_file_atomically(dir + "/state.toml", "x", ReplaceSeams{.seed = [] {
    return Result<detail::TempNameSeed>(std::unexpected(CoreError::message("second time provided was later than self")));
  }});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error.text(), "second time provided was later than self");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(AtomicFile, EveryDescriptorIsClosedOnEveryRoad) {
  TempDir tmp;
  const detail::TempNameSeed seed{5, 6};
  write_file(tmp / "plain", "");
  make_dirs(tmp / "dir/state.toml");
  make_dirs(tmp / "ok");
  // This fills every name the "full" directory could use.
  for (unsigned attempt = 0; attempt < 32; ++attempt) {
    write_file(tmp / ("full/" + detail::temp_file_name("state.toml", seed, attempt)), "");
  }
  // These four calls end in success, in a failed open under a regular file, with no free name and
  // at the rename. On each of them the descriptors must all be closed.
  const std::size_t before = open_descriptors();
  EXPECT_TRUE(replace_file_atomically(tmp / "ok/state.toml", "x", fixed(seed)));    // success
  EXPECT_FALSE(replace_file_atomically(tmp / "plain/state.toml", "x", fixed(seed)));  // directory
  EXPECT_FALSE(replace_file_atomically(tmp / "full/state.toml", "x", fixed(seed)));   // no free name
  EXPECT_FALSE(replace_file_atomically(tmp / "dir/state.toml", "x", fixed(seed)));    // rename
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AtomicFile, TemporaryNameTemplate) {
  // The value is 2^64 * 1000 + 5, which checks that decimal goes past 64 bits.
  const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 64) * 1000u + 5u;
  EXPECT_EQ(detail::temp_file_name("state.toml", {123, 1'700'000'000'000'000'007u}, 31),
            ".state.toml.123-1700000000000000007-31.tmp");
  EXPECT_EQ(detail::temp_file_name("s", {1, big}, 0), ".s.1-18446744073709551616005-0.tmp");
  EXPECT_EQ(detail::decimal(0), "0");
  // This is the largest unsigned 128-bit value, 2^128 - 1.
  EXPECT_EQ(detail::decimal(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace vorpel
