/*
 * Tests the system_path checks through the texts of the errors they produce: a NUL byte at any
 * position, the whole-path and per-name bounds of check_path_fits, and refuse_links_below on a
 * temporary tree reached through a linked base. Each failure message identifies its case by sizes
 * or by the relative path, because paths holding NUL bytes or thousands of characters would print
 * poorly.
 */
#include "core/os/system_path.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using namespace std::string_literals;
using testing::make_dirs;
using testing::make_symlink;
using testing::write_file;

TEST(SystemPath, NulAnywhereIsRefusedWithThePathShownWhole) {
  for (const std::string& path : {"a\0b"s, "\0"s, "dir/\0"s, "/tmp/x\0/y"s}) {
    auto checked = check_path_io(path);
    // The size is streamed rather than the path, since a path holding a NUL would print cut short.
    ASSERT_FALSE(checked) << path.size();
    EXPECT_EQ(checked.error().text(), "I/O at " + path + ": file name contained an unexpected NUL byte");
  }
  // The empty path and bytes that are not UTF-8 pass, because only NUL is refused.
  for (const std::string& path : {""s, "a"s, "/a/b/"s, "\xff"s}) EXPECT_TRUE(check_path_io(path)) << path;
}

TEST(CheckPathFits, WholeBelowPathMaxAndEachCreatedNameWithinTheLimit) {
  struct Case {
    std::string path;
    std::string relative;
    long name_max;
    bool fits;
  };
  const std::string name(255, 'n');
  // The cases sit on the edges: PATH_MAX - 1 bytes fit because the limit counts the terminating
  // NUL, and a 255-byte name fits a limit of 255 but not one of 254.
  const std::vector<Case> cases{
      {std::string(PATH_MAX - 1, 'p'), "", NAME_MAX, true},
      {std::string(PATH_MAX, 'p'), "", NAME_MAX, false},
      {"/h/" + name, name, 255, true},
      {"/h/" + name, name, 254, false},
      {"/h/a/" + name, "a/" + name, 254, false},
      {"/" + name + "/a", "a", 254, true},  // only the names created count
  };
  for (const auto& c : cases) {
    const auto fits = check_path_fits(c.path, c.relative, c.name_max);
    EXPECT_EQ(fits.has_value(), c.fits) << c.path.size() << " " << c.relative.size() << " " << c.name_max;
    if (!fits) {
      EXPECT_EQ(fits.error().cause(), "File name too long (os error 36)");
    }
  }
}

TEST(RefuseLinksBelow, FirstLinkComponentIsRefusedAndTheBaseMayBeALink) {
  testing::TempDir tmp;
  const std::string real = tmp.path() + "/real";
  make_dirs(real + "/profiles");
  make_dirs(tmp.path() + "/elsewhere");
  // The relative target resolves from the link's own directory to tmp/elsewhere; for the check,
  // only its being a link matters.
  make_symlink("../../elsewhere", real + "/profiles/work");
  // The base is itself a link to real, which the check allows.
  make_symlink("real", tmp.path() + "/state");
  make_symlink("missing", real + "/dangling");
  write_file(real + "/file", "");

  const std::string base = tmp.path() + "/state";
  // "profiles//work/" shows that doubled or trailing separators do not change the refused path,
  // which is rebuilt from base with single slashes. "dangling" is refused although its target is
  // missing, because lstat sees the link. "file/below" stops quietly at the regular file.
  const struct { std::string relative; std::string refused; } cases[] = {
      {"profiles/work/managed", base + "/profiles/work"},
      {"profiles//work/", base + "/profiles/work"},
      {"dangling", base + "/dangling"},
      {"profiles", ""},
      {"profiles/none/managed", ""},
      {"file/below", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto checked = refuse_links_below(base, c.relative);
    if (c.refused.empty()) {
      EXPECT_TRUE(checked) << c.relative;
    } else {
      ASSERT_FALSE(checked) << c.relative;
      EXPECT_EQ(checked.error().text(),
                "I/O at " + c.refused + ": Too many levels of symbolic links (os error 40)");
    }
  }
  // Each extended path is checked again, so a NUL inside a name below an existing directory is
  // refused.
  EXPECT_FALSE(refuse_links_below(base, "profiles/a\0b"s));
}

}  // namespace
}  // namespace vorpel
