/*
 * Tests for profile_content_root, resolve_profile_root, load_profile_catalog and
 * validate_content_tree, run against real files in temporary directories. The Share helper lays
 * out a share tree in which each Profile gets a manifest below the profile root and a content root
 * two levels above it. Most catalogue tests build a fresh Share, write manifests and content, and
 * then compare the catalogue's accepted profiles and its rejection messages exactly. Rejections
 * are expected in the byte order of directory names, and each refused Profile carries the message
 * of the first step that failed.
 */
#include "core/storage/catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/deep_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorpel {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::TempDir;
using testing::write_file;

// The smallest manifest that passes: schema 4 matches kManifestSchema and the name is not blank.
// It has no packages or managed paths, so the only other thing it needs is an existing content
// root directory.
constexpr const char* kGood = "schema = 4\nname = 'n'\n";

// A share directory laid out like the default: profile root share/vorpel/profiles,
// content roots share/<id>.
class Share {
 public:
  // Three levels below the temporary directory, so that the content root's lexical grandparent is
  // share. For example, tmp/share/vorpel/profiles has parent tmp/share/vorpel and grandparent
  // tmp/share, which gives content("p") = tmp/share/p.
  std::string root() const { return tmp_ / "share/vorpel/profiles"; }
  std::string content(const std::string& id) const { return tmp_ / ("share/" + id); }
  std::string manifest(const std::string& id) const { return root() + "/" + id + "/profile.toml"; }
  // Writes the manifest below root()/<id>. When with_content is false, the content root is not
  // created, so loading stops at the content-root check.
  void profile(const std::string& id, const std::string& manifest_text, bool with_content = true) const {
    write_file(manifest(id), manifest_text);
    if (with_content) make_dirs(content(id));
  }
  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir tmp_;
};

// The path is handled lexically: a trailing slash and "." components drop out, but ".." stays a
// component. So "a/b/../profiles" has parent "a/b/.." and grandparent "a/b", which gives
// "a/b/work". Roots with fewer than two parents give no content root.
TEST(ContentRoot, LexicalGrandparentJoinedWithId) {
  const struct {
    std::string root;
    std::optional<std::string> content;
  } cases[] = {
      {"/usr/share/vorpel/profiles", "/usr/share/work"},
      {"/srv/cfg/profiles", "/srv/work"},
      {"/srv/cfg/profiles/", "/srv/work"},
      {"/cfg/profiles", "/work"},
      {"vorpel/profiles", "work"},
      {"./vorpel/profiles", "./work"},
      {"a/b/../profiles", "a/b/work"},
      {"/srv/./cfg/./profiles/.", "/srv/work"},
      {"/", std::nullopt},
      {"/profiles", std::nullopt},
      {"profiles", std::nullopt},
      {"", std::nullopt},
  };
  // Streams the root into the failure message so that a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(profile_content_root(c.root, "work"), c.content) << c.root;
}

// Only nullopt selects the default. Any set value, even an empty one or one that is not valid
// UTF-8, comes back byte for byte.
TEST(ProfileRoot, EnvironmentValueUsedUnchanged) {
  EXPECT_EQ(resolve_profile_root(std::nullopt), "/usr/share/vorpel/profiles");
  for (const char* value : {"", "relative/root", "/x/\xff"}) EXPECT_EQ(resolve_profile_root(value), value);
}

// stat fails for an absent path, for the empty path, and for a dangling link (stat follows the
// link). Each of these gives an empty catalogue, not an error.
TEST(Catalog, UnreachableRootIsEmpty) {
  TempDir tmp;
  make_symlink(tmp / "nowhere", tmp / "dangling");
  for (const std::string& root : {tmp / "absent", std::string(), tmp / "dangling"}) {
    auto catalog = load_profile_catalog(root);
    ASSERT_TRUE(catalog) << root;
    EXPECT_TRUE(catalog->profiles.empty());
    EXPECT_TRUE(catalog->rejected.empty());
  }
}

// stat succeeds on a regular file, but listing it fails with ENOTDIR. That failure aborts the
// whole load instead of becoming a rejection.
TEST(Catalog, RootThatCannotBeListedFailsTheLoad) {
  TempDir tmp;
  write_file(tmp / "file", "");
  auto catalog = load_profile_catalog(tmp / "file");
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), "I/O at " + (tmp / "file") + ": Not a directory (os error 20)");
}

// Only a and b load. Work, the 65-byte id and the 0xFF name are refused. no-manifest is skipped
// because stat on its manifest fails. plain-file and the link to b are not listed as directories,
// so b is not loaded twice.
TEST(Catalog, SortsValidAndRejectedDirectoriesAndSkipsTheRest) {
  Share share;
  share.profile("b", kGood);
  // The name " A " is kept with its spaces; it is only tested for blankness. Packages keep
  // document order.
  share.profile("a", "schema = 4\nname = ' A '\ndescription = 'first'\npackages = ['zsh', 'git']\n"
                     "manage = ['bin', '.profile', 'a-b', 'a/b']\n");
  for (const char* p : {"bin/tool", ".profile", "a-b", "a/b/c"}) write_file(share.content("a") + "/" + p, "x");
  share.profile("Work", kGood);
  share.profile(std::string(65, 'x'), kGood);
  share.profile("\xff", kGood);
  make_dirs(share.root() + "/no-manifest");
  write_file(share.root() + "/plain-file", "");
  make_symlink(share.root() + "/b", share.root() + "/link");

  auto catalog = load_profile_catalog(share.root());
  ASSERT_TRUE(catalog) << catalog.error().text();
  ASSERT_EQ(catalog->profiles.size(), 2u);
  const Profile& a = catalog->profiles.at("a");
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, " A ");
  EXPECT_EQ(a.description, "first");
  EXPECT_EQ(a.content_root, share.content("a"));
  EXPECT_EQ(a.packages, (std::vector<std::string>{"zsh", "git"}));
  // The managed paths come out ordered component by component. So "a/b" (first component "a")
  // sorts before "a-b", even though '-' is below '/' in byte values.
  EXPECT_EQ(std::vector<std::string>(a.manage.begin(), a.manage.end()),
            (std::vector<std::string>{".profile", "a/b", "a-b", "bin"}));
  EXPECT_EQ(catalog->profiles.at("b").description, "");

  // Byte order of the directory names: uppercase and digits before lowercase, 0xFF last.
  ASSERT_EQ(catalog->rejected.size(), 3u);
  // "Work" comes first because 'W' (0x57) is below 'x' (0x78), and 0xFF sorts after both.
  EXPECT_EQ(catalog->rejected[0].directory, share.root() + "/Work");
  EXPECT_EQ(catalog->rejected[0].manifest, share.manifest("Work"));
  EXPECT_EQ(catalog->rejected[0].message, "invalid profile id Work");
  EXPECT_EQ(catalog->rejected[1].message, "invalid profile id " + std::string(65, 'x'));
  EXPECT_EQ(catalog->rejected[2].manifest, share.manifest("\xff"));
  EXPECT_EQ(catalog->rejected[2].message, "profile directory name is not valid UTF-8");
}

// One Profile "p" per case; `setup` prepares anything beyond the manifest.
TEST(Catalog, RefusalsInStepOrder) {
  using namespace std::string_literals;
  // Every case below passes the steps before the one it targets. Where a case also breaks a later
  // rule, such as an invalid package name, the expected message shows that the earlier step wins.
  const std::string good_manifest = "schema = 4\nname = 'n'\n";
  const struct {
    std::string manifest;
    // This step may be empty. It runs after the manifest and the content root have been created,
    // so it can replace or fill the content root.
    std::function<void(const Share&)> setup;
    // The expected message is built per Share because most messages embed that run's temporary
    // paths.
    std::function<std::string(const Share&)> message;
  } cases[] = {
      {"schema = 5\nname = '  '\n", {}, [](const Share&) { return "unsupported profile schema 5; expected 4"; }},
      {"schema = 4\nname = '   '\n", {}, [](const Share&) { return "profile name cannot be empty"; }},
      {"schema = 4\nname = \"\\u3000\\t\\u00a0\\u2029\"\n", {}, [](const Share&) { return "profile name cannot be empty"; }},
      {"schema = 4\nname = 'n'\nmanage = ['/etc']\npackages = ['a b']\n", {},
       [](const Share&) { return "invalid package name a b"; }},
      {"schema = 4\nname = 'n'\npackages = ['a b', 'a b']\n", {},
       [](const Share&) { return "invalid package name a b"; }},
      {"schema = 4\nname = 'n'\npackages = ['a', 'b', 'a']\n", {},
       [](const Share&) { return "duplicate package name a"; }},
      {"schema = 4\nname = 'n'\nmanage = ['/etc']\n", {}, [](const Share&) { return "invalid managed path /etc"; }},
      {"schema = 4\nname = 'n'\nmanage = ['a/../b']\n", {},
       [](const Share&) { return "invalid managed path a/../b"; }},
      {"schema = 4\nname = 'n'\nmanage = ['.local']\n", {},
       [](const Share&) { return "managed path .local overlaps Vorpel state"; }},
      {"schema = 4\nname = 'n'\nmanage = ['.local/state/vorpel/x']\n", {},
       [](const Share&) { return "managed path .local/state/vorpel/x overlaps Vorpel state"; }},
      {"schema = 4\nname = 'n'\nmanage = ['missing']\n", {},
       [](const Share& s) { return "managed path missing does not exist in " + s.content("p"); }},
      // a NUL byte would cut the path short at "a", which exists
      {"schema = 4\nname = 'n'\nmanage = [\"a\\u0000b\"]\n", [](const Share& s) { make_dirs(s.content("p") + "/a"); },
       [](const Share& s) { return "managed path a\0b does not exist in "s + s.content("p"); }},
      {"schema = 4\nname = 'n'\nmanage = [\".local/state/vorpel\\u0000\"]\n",
       [](const Share& s) { make_dirs(s.content("p") + "/.local/state/vorpel"); },
       [](const Share& s) {
         // The "s" literal keeps the NUL in the expected text. The state-overlap test compares
         // whole components, so "vorpel\0" passes it. The existence check then refuses the NUL
         // rather than looking up the cut-short path, which does exist.
         return "managed path .local/state/vorpel\0 does not exist in "s + s.content("p");
       }},
      {"schema = 4\nname = 'n'\nmanage = ['.config', '.config/nvim']\n",
       [](const Share& s) { make_dirs(s.content("p") + "/.config/nvim"); },
       [](const Share&) { return "managed path .config/nvim overlaps another managed path"; }},
      {"schema = 4\nname = 'n'\nmanage = ['a//b', 'a/b/']\n", [](const Share& s) { make_dirs(s.content("p") + "/a/b"); },
       [](const Share&) { return "managed path a/b/ overlaps another managed path"; }},
      // the content root is checked before packages and paths
      {"schema = 4\nname = 'n'\npackages = ['a b']\n", [](const Share& s) { rmdir(s.content("p").c_str()); },
       [](const Share& s) { return "I/O at " + s.content("p") + ": No such file or directory (os error 2)"; }},
      {good_manifest,
       [](const Share& s) {
         // Replaces the content root with a link to a real directory. lstat does not follow the
         // link, so S_ISDIR fails on it.
         rmdir(s.content("p").c_str());
         make_dirs(s.content("real"));
         make_symlink(s.content("real"), s.content("p"));
       },
       [](const Share& s) { return "profile content root " + s.content("p") + " must be a real directory"; }},
      {good_manifest,
       [](const Share& s) {
         // A regular file in place of the content root fails the same directory test.
         rmdir(s.content("p").c_str());
         write_file(s.content("p"), "");
       },
       [](const Share& s) { return "profile content root " + s.content("p") + " must be a real directory"; }},
      {"schema = 4\nname = 'n'\npackages = ['a b']\n",
       [](const Share& s) {
         // The link sits one level down, and the manifest also has a bad package name. The content
         // tree is walked before packages are checked, so the link message is the one reported.
         make_dirs(s.content("p") + "/sub");
         make_symlink("/nowhere", s.content("p") + "/sub/link");
       },
       [](const Share& s) { return "profile content may not contain symbolic link " + s.content("p") + "/sub/link"; }},
      {good_manifest, [](const Share& s) { mkfifo((s.content("p") + "/pipe").c_str(), 0600); },
       [](const Share& s) { return "unsupported profile content " + s.content("p") + "/pipe"; }},
      {"schema = 4\nname = 'n'\n\xff\n", {},
       [](const Share& s) { return "I/O at " + s.manifest("p") + ": stream did not contain valid UTF-8"; }},
      {"schema = 4\nname = 'a'\nname = 'b'\n", {},
       [](const Share& s) {
         // A repeated key is a parse error. The parser's full text, with its line/column report,
         // follows the manifest path.
         return "invalid manifest " + s.manifest("p") +
                ": TOML parse error at line 3, column 1\n  |\n3 | name = 'b'\n  | ^^^^\n"
                "duplicate key `name` in document root\n";
       }},
  };
  // A fresh Share per case, so that no case sees another case's Profile or content.
  for (const auto& c : cases) {
    Share share;
    share.profile("p", c.manifest);
    if (c.setup) c.setup(share);
    auto catalog = load_profile_catalog(share.root());
    ASSERT_TRUE(catalog) << c.manifest;
    EXPECT_TRUE(catalog->profiles.empty()) << c.manifest;
    // Exactly one rejection: the first step that fails ends that Profile's checks.
    ASSERT_EQ(catalog->rejected.size(), 1u) << c.manifest;
    EXPECT_EQ(catalog->rejected[0].message, c.message(share)) << c.manifest;
  }
}

// Both manifests exist as far as stat is concerned, so neither directory is skipped. The refusal
// comes only from reading: one manifest is a directory (EISDIR) and the other is a FIFO that is
// not a regular file.
TEST(Catalog, ManifestThatIsNotARegularFile) {
  Share share;
  make_dirs(share.manifest("d"));
  make_dirs(share.root() + "/f");
  ASSERT_EQ(mkfifo(share.manifest("f").c_str(), 0600), 0);  // must not wait for a writer
  auto catalog = load_profile_catalog(share.root());
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->rejected.size(), 2u);
  EXPECT_EQ(catalog->rejected[0].message, "I/O at " + share.manifest("d") + ": Is a directory (os error 21)");
  EXPECT_EQ(catalog->rejected[1].message, "I/O at " + share.manifest("f") + ": not a regular file");
}

// "profiles" has no grandparent, so p fails at the content-root step. q fails earlier, at the
// schema check. "vorpel/profiles" yields the relative content root "w".
TEST(Catalog, RootWithoutGrandparent) {
  // Relative roots are taken from the working directory.
  TempDir tmp;
  write_file(tmp / "profiles/p/profile.toml", kGood);
  write_file(tmp / "profiles/q/profile.toml", "schema = 3\nname = 'q'\n");
  write_file(tmp / "vorpel/profiles/w/profile.toml", kGood);
  make_dirs(tmp / "w");
  // The working directory is restored before the ASSERTs on the results, because a failing ASSERT
  // returns from the test at once.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto flat = load_profile_catalog("profiles");
  auto nested = load_profile_catalog("vorpel/profiles");
  ASSERT_EQ(chdir(old), 0);
  free(old);

  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->rejected.size(), 2u);
  EXPECT_EQ(flat->rejected[0].message, "profile root must be below <share>/vorpel/profiles");
  EXPECT_EQ(flat->rejected[1].message, "unsupported profile schema 3; expected 4");  // earlier step wins
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->profiles.size(), 1u);
  // The content root stays relative; it is found from the working directory that was current while
  // loading.
  EXPECT_EQ(nested->profiles.at("w").content_root, "w");
}

// An empty directory and a tree of plain files pass. A link three levels deep is reported by its
// whole path. A missing top directory is an I/O failure.
TEST(ContentTree, WalksEverySubdirectory) {
  TempDir tmp;
  make_dirs(tmp / "empty");
  EXPECT_TRUE(validate_content_tree(tmp / "empty"));
  write_file(tmp / "t/a/b/c/file", "");
  make_dirs(tmp / "t/d");
  EXPECT_TRUE(validate_content_tree(tmp / "t"));
  make_symlink("file", tmp / "t/a/b/c/deep-link");
  auto r = validate_content_tree(tmp / "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "profile content may not contain symbolic link " + (tmp / "t/a/b/c/deep-link"));
  auto missing = validate_content_tree(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "I/O at " + (tmp / "missing") + ": No such file or directory (os error 2)");
}

TEST(ContentTree, UnlistableSubdirectory) {
  // Root ignores mode bits, so chmod 0 would not deny access and the expected failure would not
  // happen.
  if (geteuid() == 0) GTEST_SKIP() << "permission denial cannot be tested as root (euid 0)";
  TempDir tmp;
  make_dirs(tmp / "t/locked");
  chmod((tmp / "t/locked").c_str(), 0);
  auto r = validate_content_tree(tmp / "t");
  ASSERT_FALSE(r);
  // The denial is reported at the locked subdirectory itself, not at its parent.
  EXPECT_EQ(r.error().text(), "I/O at " + (tmp / "t/locked") + ": Permission denied (os error 13)");
}

TEST(ContentTree, AnyDepthAndNoShortenedPath) {
  // The walk holds one descriptor per level, so the depth is capped at 4000 and at the raised
  // descriptor limit, less 64 for other descriptors.
  const std::size_t depth = std::min<std::size_t>(4000, testing::raise_descriptor_limit() - 64);
  if (depth < 3000) GTEST_SKIP() << "the descriptor limit allows only " << depth << " levels";
  TempDir tmp;
  make_dirs(tmp / "t");
  testing::make_deep_dirs(tmp / "t", depth, "d", "leaf");
  testing::make_deep_dirs(tmp / "t", depth / 2, "d");
  // A sibling subtree with a file, so the walk must climb back out of both deep chains and carry
  // on.
  write_file(tmp / "t/z/file", "");
  // Runs on a small stack, so a walk whose stack use grew with depth would fail here.
  testing::on_small_stack([&] { EXPECT_TRUE(validate_content_tree(tmp / "t")); });

  // a link below the deepest level is still found, by its whole path
  TempDir other;
  make_dirs(other / "t");
  testing::make_deep_dirs(other / "t", 50, "d", "leaf");
  // The link sits below 50 levels. The message must carry the full path from the top, not a name
  // relative to a descriptor.
  make_symlink("leaf", other / ("t/" + testing::deep_relative_path(50, "link")));
  auto r = validate_content_tree(other / "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "profile content may not contain symbolic link " + (other / ("t/" + testing::deep_relative_path(50, "link"))));

  // a NUL byte would make the walk list another directory
  const std::string shortened = tmp / "t" + std::string(1, '\0') + "/d";
  auto cut = validate_content_tree(shortened);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "I/O at " + shortened + ": file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace vorpel
