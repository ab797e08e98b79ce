// The command line as CLI11 holds it, built from the command table, and the
// questions the help, the usage reports and the reading of words ask of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/grammar.hpp"

namespace vorpel::command_line {

std::vector<const CLI::App*> subcommands_of(const CLI::App& app);
std::vector<std::string> subcommand_names(const CLI::App& root);
const CLI::App* find_subcommand(const CLI::App& root, std::string_view name);

std::vector<const CLI::Option*> positionals_of(const CLI::App& app);
// The options written with a name, the help flags excepted.
std::vector<const CLI::Option*> named_options_of(const CLI::App& app);

// "<PROFILE>" or "[PROFILE]".
std::string positional_text(const CLI::Option& option);
// "--packages <PACKAGE_MODE>" or "--json": how reports name an option.
std::string option_text(const CLI::Option& option);

// The table's entry for an argument of the subcommand `sub`.
const ArgumentSpec* argument_spec(const CLI::App& sub, const CLI::Option& option);

std::vector<PossibleValue> possible_values(const ArgumentSpec& arg);
// The possible values of the argument behind `option`, if the table knows it.
std::vector<PossibleValue> possible_values(const CLI::App& sub, const CLI::Option& option);
std::vector<std::string> value_names(const std::vector<PossibleValue>& values);
// "install, verify".
std::string possible_values_list(const std::vector<PossibleValue>& values);

}  // namespace vorpel::command_line
