/*
 * Checks how StateLayout::for_home turns a home directory and an optional XDG_STATE_HOME value
 * into the state file path, and that the lock file, the profile and backup directories and each
 * profile's snapshot place all lie under one state directory.
 */
#include "core/storage/state_layout.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vorpel {
namespace {

// One input pair and the path expected from it. An empty optional means the variable is unset,
// which these cases treat differently from a set but empty value.
struct XdgCase {
  std::string home;
  std::optional<std::string> xdg;
  std::string expected;
};

TEST(StateLayout, StateFileFollowsTheJoiningRule) {
  // An unset variable falls back to HOME/.local/state. An absolute value is used without HOME and
  // loses a trailing slash. A relative or empty value is joined under HOME. Dots, doubled slashes
  // and non-UTF-8 bytes stay as given.
  const XdgCase cases[] = {
      {"/home/u", std::nullopt, "/home/u/.local/state/vorpel/state.toml"},
      {"/home/u", "/var/st", "/var/st/vorpel/state.toml"},
      {"/home/u", "/var/st/", "/var/st/vorpel/state.toml"},
      {"/home/u", "/", "/vorpel/state.toml"},
      {"/home/u", "st", "/home/u/st/vorpel/state.toml"},
      {"/home/u", "", "/home/u/vorpel/state.toml"},
      {"/home/u/", std::nullopt, "/home/u/.local/state/vorpel/state.toml"},
      {"", std::nullopt, ".local/state/vorpel/state.toml"},
      {"/home/./u//", "../x", "/home/./u//../x/vorpel/state.toml"},
      {"/home/u", "/x/\xff", "/x/\xff/vorpel/state.toml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateLayout::for_home(c.home, c.xdg).state_file(), c.expected)
        << c.home << " / " << c.xdg.value_or("(unset)");
  }
}

TEST(StateLayout, EveryEntryLiesInTheStateDirectory) {
  const auto layout = StateLayout::for_home("/home/u", std::nullopt);
  EXPECT_EQ(layout.directory(), "/home/u/.local/state/vorpel");
  EXPECT_EQ(layout.lock_file(), "/home/u/.local/state/vorpel/lock");
  EXPECT_EQ(layout.profiles(), "/home/u/.local/state/vorpel/profiles");
  EXPECT_EQ(layout.backups(), "/home/u/.local/state/vorpel/backups");
  // A profile's place holds the state directory, the profile's own directory, the snapshot inside
  // it, and that snapshot's path relative to the state directory.
  const ProfilePlace work = layout.profile("work");
  EXPECT_EQ(work.state_dir, layout.directory());
  EXPECT_EQ(work.directory, "/home/u/.local/state/vorpel/profiles/work");
  EXPECT_EQ(work.snapshot, "/home/u/.local/state/vorpel/profiles/work/managed");
  EXPECT_EQ(work.relative, "profiles/work/managed");
  EXPECT_EQ(work.snapshot_name, "managed");
  // An empty HOME gives a relative layout, and profile places follow it.
  EXPECT_EQ(StateLayout::for_home("", std::nullopt).profile("w").snapshot, ".local/state/vorpel/profiles/w/managed");
}

}  // namespace
}  // namespace vorpel
