// Switches whose standard output is full, a pipe nobody reads, or closed
// from the start. The backup line is the only word of where the user's
// files went: it reaches standard error when standard output cannot take
// it, and a failed switch still prints its error line and ends with 2.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/root_setup.hpp"
#include "tests/support/sandbox.hpp"

namespace vorpel::testing {
namespace {

bool is_root() { return ::geteuid() == 0; }

enum class Output { Full, Unread, Closed };

const char* output_name(Output output) {
  switch (output) {
    case Output::Full: return "/dev/full";
    case Output::Unread: return "a pipe nobody reads";
    case Output::Closed: return "closed";
  }
  return "";
}

// `old` is active; HOME holds its files, which the next switch backs up.
// As root the runs are nobody's, so that permissions can make them fail.
class World {
 public:
  World() {
    box.add_profile("old", {}, {".cfg", "q"});
    box.write_content("old", ".cfg/conf", "old conf\n");
    box.write_content("old", "q", "old q\n");
    box.add_profile("fresh", {}, {".cfg", "r/x"});
    box.write_content("fresh", ".cfg/conf", "fresh conf\n");
    box.write_content("fresh", "r/x", "x\n");
    if (is_root()) prepare_for_nobody(box);
    ready = run({"select", "old"}, Output::Closed).status == 0;
    // Where backups go is there already: only the state file's own save is
    // stopped by a read-only state directory.
    make_dirs(box.state_dir() + "/backups");
    if (is_root()) give_to_nobody(box.state_dir() + "/backups");
    // The next update of old writes "r/x" too.
    box.add_profile("old", {}, {".cfg", "q", "r/x"});
    box.write_content("old", ".cfg/conf", "old conf\n");
    box.write_content("old", "q", "old q\n");
    box.write_content("old", "r/x", "x\n");
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() { ::chmod((box.home() + "/r").c_str(), 0755); }

  RunResult run(const std::vector<std::string>& args, Output output) const {
    RunOptions options;
    options.env = box.env;
    if (output == Output::Full) options.stdout_path = "/dev/full";
    if (output == Output::Unread) options.stdout_unread = true;
    if (output == Output::Closed) options.closed = {1};
    if (!tracer.empty()) allow_tracer(options);
    std::vector<std::string> argv = tracer;
    if (is_root()) {
      const std::string id = std::to_string(kNobody);
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    argv.push_back(vorpel_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
  }

  // A write into HOME fails after the backup: "r" cannot take "r/x".
  void failing_write() {
    make_dirs(box.home() + "/r");
    if (is_root()) give_to_nobody(box.home() + "/r");
    ASSERT_EQ(::chmod((box.home() + "/r").c_str(), 0555), 0);
  }
  // The state file cannot be saved once HOME is switched: its rename into
  // place fails (the other renames of a switch are renameat calls).
  void failing_save() {
    tracer = {"/usr/bin/strace", "-f", "-qq", "-e", "signal=none", "-o", "/dev/null",
              "-e", "trace=rename", "-e", "inject=rename:error=EIO"};
  }

  Sandbox box;
  bool ready = false;
  std::vector<std::string> tracer;
};

// The Backup line on standard error names a backup that holds old's files,
// and the error line comes last.
void expect_named_backup_then_error(const RunResult& r, const std::string& error) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2) << r.err;
  ASSERT_TRUE(r.err.starts_with("Backup: ")) << r.err;
  const std::string backup = backup_dir_of(r.err);
  ASSERT_FALSE(backup.empty()) << r.err;
  EXPECT_EQ(read_file(backup + "/home/.cfg/conf"), "old conf\n");
  const std::string rest = r.err.substr(("Backup: " + backup + "\n").size());
  EXPECT_TRUE(rest.starts_with("error: ") && rest.find(error) != std::string::npos && rest.ends_with("\n") &&
              rest.find('\n') == rest.size() - 1)
      << r.err;
}

TEST(BrokenOutput, FailedSwitchNamesItsBackupAndItsErrorWhateverStandardOutputDoes) {
  const struct {
    const char* name;
    void (World::*fault)();
    std::vector<std::string> args;
    const char* error;
    bool traced;
  } cases[] = {
      {"select, failing write", &World::failing_write, {"select", "fresh"}, "/r/x: Permission denied", false},
      {"update, failing write", &World::failing_write, {"update"}, "/r/x: Permission denied", false},
      {"select, failing save", &World::failing_save, {"select", "fresh"}, "Input/output error", true},
      {"update, failing save", &World::failing_save, {"update"}, "Input/output error", true},
  };
  for (const auto& c : cases) {
    if (c.traced && ::access("/usr/bin/strace", X_OK) != 0) {
      std::cout << "skipped \"" << c.name << "\": strace is not installed\n";
      continue;
    }
    for (Output output : {Output::Full, Output::Unread, Output::Closed}) {
      SCOPED_TRACE(std::string(c.name) + ", standard output " + output_name(output));
      World w;
      ASSERT_TRUE(w.ready);
      (w.*c.fault)();
      expect_named_backup_then_error(w.run(c.args, output), c.error);
    }
  }
}

// With standard output closed from the start, a switch that worked names
// its backup on standard error; nothing else is printed there.
TEST(BrokenOutput, ClosedStandardOutputLeavesTheBackupNamedOnStandardError) {
  World w;
  ASSERT_TRUE(w.ready);
  const Sandbox& box = w.box;
  const RunResult r = w.run({"select", "fresh"}, Output::Closed);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string backup = backup_dir_of(r.err);
  ASSERT_FALSE(backup.empty()) << r.err;
  EXPECT_EQ(r.err, "Backup: " + backup + "\n");
  EXPECT_EQ(read_file(backup + "/home/.cfg/conf"), "old conf\n");
  EXPECT_EQ(read_file(box.home() + "/.cfg/conf"), "fresh conf\n");
}

}  // namespace
}  // namespace vorpel::testing
