// Another program puts a symbolic link in place of a directory the switch
// goes through while the switch waits for pacman: the link is refused, never
// followed, so nothing outside HOME and the content root is written, moved
// or read into HOME.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace vorpel::testing {
namespace {

using Names = std::vector<std::string>;

// Two Profiles managing a path below ~/.config, and directories outside
// HOME and outside the content roots that a link could lead to.
struct World {
  World() {
    box.set_installed({"zsh"});
    for (const std::string id : {"one", "two"}) {
      box.add_profile(id, {id == "one" ? "zsh" : "git"}, {".config/app", ".rc"});
      box.write_content(id, ".config/app/conf", id + " app\n");
      box.write_content(id, ".config/app/sub/conf", id + " sub\n");
      box.write_content(id, ".rc", id + " rc\n");
    }
    write_file(outside() + "/app/conf", "OUTSIDE conf\n");
    write_file(outside() + "/app/sub/conf", "OUTSIDE sub\n");
    write_file(outside() + "/keep", "OUTSIDE keep\n");
  }

  std::string outside() const { return box.root() + "/outside"; }
  std::string aside() const { return box.root() + "/aside"; }

  // The command the fake sudo runs before pacman: `dir` moved aside and a
  // link to the outside directory put in its place.
  std::string swap(const std::string& dir) const { return "mv -T '" + dir + "' '" + aside() + "' && ln -sT '" + outside() + "' '" + dir + "'"; }

  Sandbox box;
};

TEST(LinkSwap, DirectoryTurnedIntoALinkDuringPacmanIsRefused) {
  const struct {
    const char* name;
    const char* first;    // selected before, in this order
    const char* second;
    std::vector<std::string> command;
    bool in_home;         // ~/.config is swapped, else the content root's .config
    const char* refused;  // the error, {} standing for the swapped directory
  } cases[] = {
      {"switch back", "one", "two", {"select", "one"}, true, "error: configuration parent {} is a symbolic link\n"},
      {"update", "one", "two", {"update", "two"}, false,
       "error: profile content may not contain symbolic link {}\n"},
      {"first select", "two", nullptr, {"select", "one"}, false,
       "error: profile content may not contain symbolic link {}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const char* id : {c.first, c.second}) {
      if (id == nullptr) continue;
      const auto r = w.box.run({"select", id});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    w.box.write_home(".config/app/mine", "my app file\n");
    w.box.write_home(".config/own", "my own\n");
    const std::string swapped = c.in_home ? w.box.home() + "/.config"
                                          : w.box.content_root(c.command[1]) + "/.config";
    const TreeImage outside = tree_image(w.outside());
    const TreeImage home = tree_image(w.box.home(), w.box.state_dir());
    const TreeImage moved = tree_image(swapped);
    const std::string state = read_file(w.box.state_file());

    w.box.env["VORPEL_FAKE_SUDO_RUN"] = w.swap(swapped);
    const auto r = w.box.run(c.command);
    EXPECT_EQ(r.status, 2);
    std::string refused = c.refused;
    refused.replace(refused.find("{}"), 2, swapped);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree_image(w.outside()), outside);
    EXPECT_EQ(tree_image(w.aside()), moved);
    EXPECT_EQ(read_file(w.box.state_file()), state);
    if (!c.in_home) {
      // HOME as it was, and no snapshot took anything from outside.
      EXPECT_EQ(tree_image(w.box.home(), w.box.state_dir()), home);
      const std::string snapshot = w.box.snapshot_dir(c.command[1]);
      if (c.command[0] == "update") {
        EXPECT_EQ(read_file(snapshot + "/.config/app/conf"), "two app\n");
      } else {
        EXPECT_FALSE(std::filesystem::exists(snapshot));
      }
    } else {
      EXPECT_EQ(read_file(w.box.home() + "/.rc"), "two rc\n");
    }
  }
}

// What a killed run left in "backups" (directories made on the way to a
// path never moved in, part of a copy) is no complete backup: five of them
// and one more select do not push out the backup holding the only copy of
// the user's own file.
TEST(LinkSwap, BackupsAKilledRunLeftAreNeverCounted) {
  World w;
  w.box.write_home(".rc", "mine\n");
  auto r = w.box.run({"select", "one"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = backup_dir_of(r.out);
  ASSERT_FALSE(first.empty()) << r.out;
  ASSERT_EQ(read_file(first + "/home/.rc"), "mine\n");
  // Named as a later run would name them: they sort after the first.
  const std::string backups = w.box.state_dir() + "/backups/";
  const std::string stamp = std::filesystem::path(first).filename().string();
  for (int i = 1; i <= 5; ++i) {
    const std::string killed = backups + stamp.substr(0, stamp.find('-')) + std::to_string(i) + "-1";
    if (i % 2 == 0) {
      write_file(killed + "/home/.config/app/sub/conf", "one s");
    } else {
      std::filesystem::create_directories(killed + "/home/.config/app");
    }
  }
  r = w.box.run({"select", "one"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(first + "/home/.rc"), "mine\n");
  EXPECT_EQ(names_in(backups).size(), 7u);
}

}  // namespace
}  // namespace vorpel::testing
