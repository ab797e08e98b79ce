// What the parser answers instead of a command: usage reports (status 2)
// with their tips, help requests (status 0), and the typed checks of values
// that lead to a report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vorpel::command_line {

struct UsageError {
  std::string problem;  // may span lines
  std::string tip;
};

// A value as reports quote it: "'x'", shown as text.
std::string in_quotes(std::string_view text);

// "error: ...", the tip, the usage line of `app` and the pointer to --help.
ParserExit usage_exit(const CLI::App& app, std::string_view program, const UsageError& error);
ParserExit help_exit(const CLI::App& app, std::string_view program, bool full);

UsageError unexpected_argument(const CLI::App& app, std::string_view token);
// A value the command has no place for. It is a value whatever it looks
// like (it may follow "--"), so no option is suggested for it.
UsageError surplus_value(std::string_view value);
UsageError unrecognized_subcommand(const CLI::App& root, std::string_view name);
UsageError missing_subcommand(const CLI::App& root, std::string_view program);
UsageError missing_value(const CLI::App& sub, const CLI::Option& option);

// The typed check of one value of `option`.
std::optional<UsageError> check_value(const CLI::App& sub, const CLI::Option& option, const std::string& value);
// The positionals' values, checked once CLI11 has placed them.
std::optional<UsageError> check_positionals(const CLI::App& sub);

}  // namespace vorpel::command_line
