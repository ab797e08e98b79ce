// The binary's command line: help and usage errors (streams and statuses),
// the HOME rule that comes before every command but validate, the error
// line, failed writes to standard output, and standard streams closed at
// the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace vorpel::testing {
namespace {

const std::string kShortAbout = "Switch complete Halyx configuration profiles\n";
const std::string kLongAbout =
    "Install Profile packages with pacman, back up overwritten files, and switch complete configuration trees.\n";
const std::string kHomeUnset = "error: HOME is not set: environment variable not found\n";

// Each word gets a leading space, so {"help", "select"} becomes " help select". It only labels
// failed assertions with the row that produced them.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " " + w;
  return out;
}

// Nothing of the tool's own may have appeared: no state directory, no
// package-manager run.
void expect_untouched(const Sandbox& box) {
  // The default state directory lives below HOME's ".local", and the fake log records every run of
  // the fake pacman or sudo. An absent directory and an empty log together show the command
  // stopped before doing any work of its own.
  EXPECT_FALSE(path_exists(box.home() + "/.local")) << "state directory created";
  EXPECT_TRUE(box.fake_log().empty()) << "pacman or sudo ran";
}

// With no subcommand the short help is a usage error: status 2, nothing on standard output, the
// text on standard error.
TEST(CommandLine, BareInvocationPrintsShortHelpOnStandardError) {
  const RunResult r = run_vorpel({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(kShortAbout + "\nUsage: vorpel <COMMAND>\n")) << r.err;
  // The whole of standard error is compared with the standard output of -h, so the two texts
  // cannot drift apart.
  EXPECT_EQ(r.err, run_vorpel({"-h"}).out) << "the same text as -h";
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  const struct {
    std::vector<std::string> words;
    std::string start;
  } rows[] = {
      {{"-h"}, kShortAbout},
      {{"--help"}, kLongAbout},
      {{"help"}, kLongAbout},
      {{"help", "select"}, "Select and activate a complete Profile\n\nUsage: vorpel select [OPTIONS] <PROFILE>\n"},
      {{"select", "--help"}, "Select and activate a complete Profile\n"},
      {{"show", "-h"}, "Show one installed or retained Profile\n"},
      {{"update", "--help"}, "Refresh a retained Profile from /usr/share\n"},
  };
  // Each row gets a fresh sandbox with HOME removed. Status 0 and an empty standard error
  // therefore show that no help path reads HOME.
  for (const auto& row : rows) {
    Sandbox box;
    box.env["HOME"] = std::nullopt;  // help needs no HOME
    const RunResult r = box.run(row.words);
    EXPECT_EQ(r.status, 0) << joined(row.words) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << joined(row.words);
    EXPECT_TRUE(r.out.starts_with(row.start)) << joined(row.words) << "\n" << r.out;
  }
  // The long help of select must list both package modes with their descriptions, at this exact
  // indentation, and show install as the default.
  const RunResult long_select = run_vorpel({"help", "select"});
  EXPECT_NE(long_select.out.find("Possible values:\n          - install: Install declared packages with sudo pacman "
                                 "before activation\n          - verify:  Require every declared package to be "
                                 "installed without invoking sudo\n"),
            std::string::npos)
      << long_select.out;
  EXPECT_NE(long_select.out.find("[default: install]"), std::string::npos);
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwoAndTouchNothing) {
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } rows[] = {
      {{"frob"}, "error: unrecognized subcommand 'frob'"},
      {{"help", "frob"}, "error: unrecognized subcommand 'frob'"},
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"list", "extra"}, "error: unexpected argument 'extra' found"},
      {{"list", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"show", "-x"}, "error: unexpected argument '-x' found"},
      {{"select"}, "error: the following required arguments were not provided:"},
      {{"validate", ""}, "error: a value is required for '<PROFILE_ROOT>' but none was supplied"},
      {{"select", "work", "--packages", "Verify"}, "error: invalid value 'Verify' for '--packages <PACKAGE_MODE>'"},
      {{"select", "work", "--packages=auto"}, "error: invalid value 'auto' for '--packages <PACKAGE_MODE>'"},
      {{"select", "work", "--packages"},
       "error: a value is required for '--packages <PACKAGE_MODE>' but none was supplied"},
  };
  // The profile "work" exists, so any row that parsed could act on it. expect_untouched then shows
  // the parse error stops the command before any state or package work.
  for (const auto& row : rows) {
    Sandbox box;
    box.add_profile("work", {"zsh"}, {});
    const RunResult r = box.run(row.words);
    EXPECT_EQ(r.status, 2) << joined(row.words);
    EXPECT_EQ(r.out, "") << joined(row.words);
    EXPECT_TRUE(r.err.starts_with(row.first_line + "\n")) << joined(row.words) << "\n" << r.err;
    // Every usage error carries a usage line after its first line, wherever in the text it falls.
    EXPECT_NE(r.err.find("\nUsage: vorpel"), std::string::npos) << r.err;
    expect_untouched(box);
  }
}

// Each row ends with one value after "--" that no argument takes. The surplus must be reported by
// name, without a "tip:" line.
TEST(CommandLine, ValuesAfterTheSeparatorThatHaveNoPlaceRunNothing) {
  // A state with a package that prune would remove.
  const std::string state = "schema = 5\nintroduced_packages = [\"a\"]\n";
  const struct {
    std::vector<std::string> words;
    std::string surplus;
  } rows[] = {
      {{"prune", "--", "--"}, "--"},
      {{"list", "--", "--"}, "--"},
      {{"current", "--json", "--", "--"}, "--"},
      {{"show", "a", "--", "--"}, "--"},
      {{"remove", "a", "--", "--"}, "--"},
      {{"list", "--", "--json"}, "--json"},
  };
  for (const auto& row : rows) {
    Sandbox box;
    // Schema 5 with "a" introduced and installed is a state that prune would act on. A run that
    // got past parsing would show up in the fake log or in the state file.
    box.write_state(state);
    box.set_installed({"a"});
    const RunResult r = box.run(row.words);
    EXPECT_EQ(r.status, 2) << joined(row.words);
    EXPECT_EQ(r.out, "") << joined(row.words);
    EXPECT_TRUE(r.err.starts_with("error: unexpected argument '" + row.surplus + "' found\n\nUsage: vorpel "))
        << joined(row.words) << "\n" << r.err;
    EXPECT_EQ(r.err.find("tip:"), std::string::npos) << joined(row.words) << "\n" << r.err;
    EXPECT_TRUE(box.fake_log().empty()) << joined(row.words) << ": pacman or sudo ran";
    // No lock file shows the command stopped before it took the state lock. The state file must
    // stay byte for byte as written.
    EXPECT_FALSE(path_exists(box.state_dir() + "/lock")) << joined(row.words);
    EXPECT_EQ(read_file(box.state_file()), state) << joined(row.words);
  }
  // The same world without the surplus value does prune.
  Sandbox box;
  box.write_state(state);
  box.set_installed({"a"});
  // A bare "--" is accepted, so prune really runs here. That proves the failures above came from
  // the surplus value and not from the world.
  EXPECT_EQ(box.run({"prune", "--"}).status, 0);
  // The log keeps call order: the installed list, a dry run of what removing "a" would take, the
  // removal through sudo, then the installed list again.
  EXPECT_EQ(box.fake_log(), (std::vector<std::string>{"pacman -Qq", "pacman -Rsp --print-format %n -- a",
                                                      "sudo pacman -Rns -- a", "pacman -Rns -- a", "pacman -Qq"}));
}

TEST(CommandLine, WrongPackageModeListsTheValuesAndSuggestsTheClosest) {
  // "Verify" differs from "verify" only in case. The error must list both allowed values and
  // suggest the closest one.
  const RunResult r = run_vorpel({"select", "work", "--packages=Verify"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("  [possible values: install, verify]\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  tip: a similar value exists: 'verify'\n"), std::string::npos) << r.err;
}

TEST(CommandLine, HomeUnsetFailsEveryCommandButValidateBeforeTouchingFiles) {
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "--json"},
      {"show", "work"},
      {"current"},
      {"select", "work"},
      {"select", "work", "--packages", "verify"},
      {"select", "--packages=verify", "work"},
      {"plan", "work"},
      {"update"},
      {"update", "work"},
      {"remove", "work"},
      {"prune"},
  };
  // The list covers every command but validate, with --packages both before and after the profile.
  // HOME must be checked before any argument is used.
  for (const auto& words : commands) {
    Sandbox box;
    box.add_profile("work", {"zsh"}, {});
    // A catalogue read would print a warning about this manifest. A standard error that is exactly
    // kHomeUnset shows HOME failed before any catalogue was read.
    box.write_manifest("broken", "schema = 3\n");  // a catalogue read would warn about it
    box.env["HOME"] = std::nullopt;
    const RunResult r = box.run(words);
    EXPECT_EQ(r.status, 2) << joined(words);
    EXPECT_EQ(r.out, "") << joined(words);
    EXPECT_EQ(r.err, kHomeUnset) << joined(words);
    expect_untouched(box);
  }
}

TEST(CommandLine, ValidateNeedsNoHome) {
  Sandbox box;
  box.add_profile("work", {}, {});
  box.env["HOME"] = std::nullopt;
  // A relative XDG_STATE_HOME with HOME unset would break any state lookup. validate succeeding
  // shows it touches no state.
  box.env["XDG_STATE_HOME"] = "relative";
  const RunResult r = box.run({"validate", box.profile_root()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "validated profile work\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, HomeThatIsNotUtf8IsShownEscaped) {
  Sandbox box;
  box.env["HOME"] = "/tmp/\xFFh\"o\tme\x01";
  const RunResult r = box.run({"current"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: HOME is not set: environment variable was not valid unicode: \"/tmp/\\xFFh\\\"o\\tme\\u{1}\"\n");
}

TEST(CommandLine, EmptyHomeIsAcceptedAndTheStatePathIsRelative) {
  Sandbox box;
  TempDir cwd;
  // An empty HOME makes the state path ".local/state/vorpel/state.toml", relative to the working
  // directory. The state file is planted there, below the temporary cwd.
  write_file(cwd.path() + "/.local/state/vorpel/state.toml",
             "schema = 5\nactive_profile = \"w\"\n[profiles.w]\nname = \"W\"\n");
  box.env["HOME"] = "";
  RunOptions options;
  options.env = box.env;
  options.cwd = cwd.path();
  const RunResult r = run_vorpel({"current"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Active Profile: w\nRetained Profiles: w\n");
}

TEST(CommandLine, StateFileFollowsXdgStateHome) {
  Sandbox box;
  write_file(box.root() + "/xdg/vorpel/state.toml", "schema = 5\n[profiles.a]\nname = \"A\"\n");
  box.env["XDG_STATE_HOME"] = box.root() + "/xdg";
  EXPECT_EQ(box.run({"current"}).out, "Active Profile: none\nRetained Profiles: a\n");
  // A relative XDG_STATE_HOME is joined to HOME. The state file below HOME is found, and nothing
  // is read below the working directory.
  box.env["XDG_STATE_HOME"] = "rel";  // below HOME, never below the working directory
  write_file(box.home() + "/rel/vorpel/state.toml", "schema = 5\n[profiles.b]\nname = \"B\"\n");
  EXPECT_EQ(box.run({"current"}).out, "Active Profile: none\nRetained Profiles: b\n");
}

TEST(CommandLine, ErrorLineJoinsTheWholeCauseChain) {
  Sandbox box;
  // A directory where the state file should be makes reading it fail with EISDIR. An I/O error
  // line carries the OS text twice: once in its message, once as its cause, joined by ": ".
  make_dirs(box.state_file());  // a directory where the state file should be
  const RunResult io = box.run({"current"});
  EXPECT_EQ(io.status, 2);
  EXPECT_EQ(io.out, "");
  EXPECT_EQ(io.err,
            "error: I/O at " + box.state_file() + ": Is a directory (os error 21): Is a directory (os error 21)\n");

  Sandbox other;
  other.write_state("schema = 5\nactive_profile = \"x\"\n");
  const RunResult message = other.run({"current"});
  EXPECT_EQ(message.status, 2);
  // An error with no cause chain prints its message alone on a single line.
  EXPECT_EQ(message.err, "error: active profile x is not retained\n");
}

TEST(CommandLine, ClosedStandardOutputIsReportedNotADeathBySignal) {
  Sandbox box;
  for (const auto& words : std::vector<std::vector<std::string>>{{"current"}, {"--help"}}) {
    RunOptions options;
    options.env = box.env;
    // Standard output is a pipe whose reader is gone, so the first write fails with a broken pipe.
    // The tool must report that and exit 101 rather than die by a signal.
    options.stdout_unread = true;
    const RunResult r = run_vorpel(words, options);
    EXPECT_EQ(r.signal, 0) << joined(words);
    EXPECT_EQ(r.status, 101) << joined(words);
    EXPECT_EQ(r.err, "failed printing to stdout: Broken pipe (os error 32)\n") << joined(words);
  }
}

// The backup line is the only word of where the user's files went: when
// standard output fails, it goes to standard error, and the next line that
// must reach standard output reports the failure.
TEST(CommandLine, BackupLineReachesStandardErrorWhenStandardOutputFails) {
  Sandbox box;
  box.add_profile("work", {}, {".profile"});
  box.write_content("work", ".profile", "work profile\n");
  // A file of the user's own where the profile puts ".profile" forces a backup, so select prints a
  // Backup line first.
  box.write_home(".profile", "mine\n");
  RunOptions options;
  options.env = box.env;
  options.stdout_unread = true;
  const RunResult r = run_vorpel({"select", "work"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 101);
  const std::string failure = "failed printing to stdout: Broken pipe (os error 32)\n";
  const std::string backup = backup_dir_of(r.err);
  ASSERT_FALSE(backup.empty()) << r.err;
  // The backup line is moved to standard error after standard output fails. The failure report
  // follows it, and nothing else appears.
  EXPECT_EQ(r.err, "Backup: " + backup + "\n" + failure);
  EXPECT_EQ(read_file(backup + "/home/.profile"), "mine\n");
}

// Started with standard streams closed, the tool must not let the first
// file it opens (the state lock) take a stream's number and receive the
// report; the command works as it would with the streams open.
TEST(CommandLine, ClosedStandardStreamsLendTheirNumbersToNoFile) {
  // The sets close standard output alone, all three streams, standard error alone, and standard
  // input alone.
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {0, 1, 2}, {2}, {0}}) {
    Sandbox box;
    box.add_profile("work", {}, {".profile"});
    box.write_content("work", ".profile", "work profile\n");
    box.write_home(".profile", "mine\n");  // backed up: a "Backup:" line more
    RunOptions options;
    options.env = box.env;
    options.closed = closed;
    const RunResult r = run_vorpel({"select", "work"}, options);
    const std::string which = ::testing::PrintToString(closed);
    EXPECT_EQ(r.status, 0) << which << "\n" << r.err;
    // The lock file must be empty. Had it been given number 1 or 2, the report or an error would
    // have been written into it.
    EXPECT_EQ(read_file(box.state_dir() + "/lock"), "") << which;
    EXPECT_EQ(read_file(box.home() + "/.profile"), "work profile\n") << which;
    EXPECT_NE(read_file(box.state_file()).find("active_profile = \"work\"\n"), std::string::npos) << which;
    // With only standard error closed, standard output still receives the full report, ending with
    // the activation line.
    if (closed == std::vector<int>{2}) {
      EXPECT_TRUE(r.out.ends_with("Profile work is active.\n")) << r.out;
    }
  }

  // An error line for a closed standard error goes nowhere; the status is
  // that of the failure, not of a failed write.
  Sandbox box;
  RunOptions options;
  options.env = box.env;
  options.closed = {2};
  // "show nope" fails with its error line written to a closed standard error. The status stays 2,
  // the failure's own status, rather than one for a failed write.
  const RunResult r = run_vorpel({"show", "nope"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vorpel::testing
