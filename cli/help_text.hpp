// The help texts: the usage line and the short (-h) and long (--help) help
// of the root command and of each subcommand.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace CLI {
class App;
class FormatterBase;
}  // namespace CLI

namespace vorpel::command_line {

// "vorpel select [OPTIONS] <PROFILE>", under the name the program was
// started with.
std::string usage_line(const CLI::App& app, std::string_view program);

std::string render_help(const CLI::App& app, std::string_view program, bool full);

// For CLI11's own calls for help.
std::shared_ptr<CLI::FormatterBase> help_formatter();

}  // namespace vorpel::command_line
