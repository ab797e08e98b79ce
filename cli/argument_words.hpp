// The words of the argument vector, read before CLI11 sees them.
//
// Left to itself CLI11 2.1 takes "-1" or "--@" as a value, ends a
// subcommand at "++", lets "--json=x" through and has no notion of help at
// the level where it was asked; so every word is classified here first
// (left to right, so that the first help request or fault wins, as it
// would in a single pass), and CLI11 then checks counts, requirements and
// repetitions on options written "--name" or "--name=value" and values
// written after "--".
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"

namespace vorpel::command_line {

struct Classified {
  const CLI::App* sub = nullptr;
  std::vector<std::string> canonical;  // what CLI11 parses, program name excluded
};

// The subcommand named in `args` (whose first element names the program)
// and the words in the forms CLI11 reads the way this grammar means them;
// or the help or usage report the first word that asks for one gets.
std::expected<Classified, ParserExit> classify(const CLI::App& root, std::span<const std::string> args,
                                               std::string_view program);

}  // namespace vorpel::command_line
