// The table of subcommands, in the order the help lists them: one entry per
// command that the grammar (what CLI11 is told, how its matches become a
// CliCommand), the help (names, about texts, arguments) and the dispatch
// (what runs) all read. A new command is its parsed form in grammar.hpp,
// its procedure in cli/commands/ and one entry in this table.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/commands/command_error.hpp"
#include "cli/environment.hpp"
#include "cli/grammar.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vorpel::command_line {

inline constexpr std::string_view kProgram = "vorpel";
inline constexpr std::string_view kAbout = "Switch complete Halyx configuration profiles";
inline constexpr std::string_view kLongAbout =
    "Install Profile packages with pacman, back up overwritten files, and switch complete configuration trees.";
inline constexpr std::string_view kHelpCommand = "help";
inline constexpr std::string_view kShortHelpFlagText = "Print help (see more with '--help')";
inline constexpr std::string_view kLongHelpFlagText = "Print help (see a summary with '-h')";

// How an argument's value is read once the parser has matched it.
enum class ValueKind {
  Flag,         // no value: present or not
  Text,         // must be UTF-8; may be empty
  Path,         // bytes unchanged; must not be empty
  PackageMode,  // a PackageMode by its command-line name
  CommandName,  // the operand of `help`
};

struct ArgumentSpec {
  std::string_view id;         // the field of the CliCommand variant it fills
  std::string_view long_name;  // "--json"; empty for a positional
  std::string_view value_name;
  ValueKind kind;
  bool required;
  std::string_view help;

  bool positional() const { return long_name.empty(); }
  // The name CLI11 knows the argument by.
  std::string cli_name() const { return std::string(positional() ? id : long_name); }
};

struct CommandSpec;

// The values of one subcommand's matches, looked up by argument id.
class Matches {
 public:
  explicit Matches(const CLI::App& sub);

  // The given value, or the argument's default when it has one.
  std::optional<std::string> value(std::string_view id) const;
  bool flag(std::string_view id) const;
  // The value of an argument the grammar requires.
  std::expected<std::string, std::string> required(std::string_view id) const;

 private:
  const CLI::Option* find(std::string_view id) const;

  const CLI::App& sub_;
  const CommandSpec* spec_;
};

// What the dispatch hands a command that reads the environment.
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const ArgumentSpec> arguments;
  // The parsed command, from the subcommand's matches. The grammar
  // guarantees what is checked here; a failure means the description and
  // this conversion disagree. Null for `help`, which the parser answers.
  std::expected<CliCommand, std::string> (*build)(const Matches&);
  // Whether HOME and the state file path are read before the command runs.
  bool reads_environment;
  // Runs the parsed command (of this entry's alternative).
  CommandResult<int> (*run)(const CliCommand&, const Environment*);
};

// Every entry; `help` comes last.
std::span<const CommandSpec> command_table();
const CommandSpec* command_spec(std::string_view name);
// The entry of a parsed command: CliCommand's alternatives follow the table.
const CommandSpec& command_spec(const CliCommand& command);

std::optional<PackageMode> package_mode_named(std::string_view name);

}  // namespace vorpel::command_line
