// A write into HOME that fails for lack of space leaves no partial file or
// directory at its target and no file of its own beside it: the next try finds nothing
// of the tool's to move into a backup, so retention never counts one.
#include <dirent.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace vorpel::testing {
namespace {

constexpr const char* kStrace = "/usr/bin/strace";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// `select` with the `nth` copy_file_range failing as a full disk does.
RunResult select_with_full_disk(const Sandbox& box, const std::string& id, int nth) {
  std::vector<std::string> argv{kStrace, "-f", "-qq", "-e", "signal=none", "-o", "/dev/null", "-e",
                                "trace=copy_file_range", "-e",
                                "inject=copy_file_range:error=ENOSPC:when=" + std::to_string(nth), "--",
                                vorpel_binary(), "select", id};
  RunOptions options;
  options.env = box.env;
  allow_tracer(options);
  return run_program(argv, options);
}

TEST(FullDisk, AFailedWriteLeavesNothingOfItsOwnAndRetriesMakeNoBackups) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  Sandbox box;
  box.add_profile("work", {}, {".rc"});
  box.write_content("work", ".rc", std::string(64 * 1024, 'p'));
  box.write_home(".rc", "my own rc\n");

  // The snapshot takes the first copy; the second is the write into HOME.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const RunResult failed = select_with_full_disk(box, "work", 2);
    ASSERT_NE(failed.status, 0) << failed.out;
    EXPECT_NE(failed.err.find("No space left on device (os error 28)"), std::string::npos) << failed.err;
    EXPECT_FALSE(path_exists(box.home() + "/.rc")) << "a partial target stands in HOME";
    for (const auto& name : names_in(box.home())) EXPECT_EQ(name.find(".vorpel-"), std::string::npos) << name;
  }
  // Only the first try found anything to back up: the user's own file.
  const std::vector<std::string> backups = names_in(box.state_dir() + "/backups");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(box.state_dir() + "/backups/" + backups[0] + "/home/.rc"), "my own rc\n");

  const RunResult r = box.run({"select", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(box.home() + "/.rc"), std::string(64 * 1024, 'p'));
  EXPECT_EQ(names_in(box.state_dir() + "/backups").size(), 1u);
}

// A managed directory is written whole beside its target and renamed into
// place once complete: a write failing at its first file, in its middle or
// at its last leaves no part of it at the target and nothing of the tool's
// beside it, while the user's directory it replaces is whole in the backup.
TEST(FullDisk, AFailedWriteOfADirectoryLeavesNoPartialDirectory) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  constexpr int kFiles = 6;
  // The snapshot takes the first kFiles copies; HOME's write the next ones.
  for (const int failing : {1, 3, kFiles}) {
    SCOPED_TRACE("failing write " + std::to_string(failing));
    Sandbox box;
    box.add_profile("work", {}, {".config/app"});
    for (int i = 0; i < kFiles; ++i) {
      box.write_content("work", ".config/app/sub/f" + std::to_string(i), std::string(1024, 'p'));
    }
    box.write_home(".config/app/mine", "my own\n");
    box.write_home(".config/other", "untouched\n");

    const RunResult failed = select_with_full_disk(box, "work", kFiles + failing);
    ASSERT_NE(failed.status, 0) << failed.out;
    EXPECT_NE(failed.err.find("No space left on device (os error 28)"), std::string::npos) << failed.err;
    EXPECT_FALSE(path_exists(box.home() + "/.config/app")) << "a partial directory stands in HOME";
    for (const auto& name : names_in(box.home() + "/.config")) {
      EXPECT_EQ(name.find(".vorpel-"), std::string::npos) << name;
    }
    EXPECT_EQ(read_file(box.home() + "/.config/other"), "untouched\n");
    const std::vector<std::string> backups = names_in(box.state_dir() + "/backups");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(box.state_dir() + "/backups/" + backups[0] + "/home/.config/app/mine"), "my own\n");

    const RunResult r = box.run({"select", "work"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(box.home() + "/.config/app"), std::vector<std::string>{"sub"});
    EXPECT_EQ(names_in(box.home() + "/.config/app/sub").size(), static_cast<std::size_t>(kFiles));
  }
}

}  // namespace
}  // namespace vorpel::testing
