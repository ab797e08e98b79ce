/*
 * Builds the usage reports for parse failures. Each fault function returns a UsageError, a problem
 * line with an optional tip, and usage_exit wraps it with the usage line and the help hint into a
 * status-2 ParserExit. Tips come from closest over long option names, subcommand names or possible
 * values. check_value and check_positionals validate collected values by the kind their
 * ArgumentSpec declares.
 */
#include "cli/usage_errors.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/description.hpp"
#include "cli/help_text.hpp"
#include "cli/similarity.hpp"
#include "core/os/path_text.hpp"

namespace vorpel::command_line {
namespace {

constexpr std::string_view kMoreInformation = "For more information, try '--help'.";

std::vector<std::string> long_names_of(const CLI::App& app) {
  std::vector<std::string> names;
  // Takes the first long name of each named option, so every such option needs one. --help is
  // appended because it is not among the named options.
  for (const auto* option : named_options_of(app)) names.push_back("--" + option->get_lnames().front());
  names.push_back("--help");
  return names;
}

std::string values_note(const std::vector<PossibleValue>& values) {
  return values.empty() ? std::string() : fmt::format("\n  [possible values: {}]", possible_values_list(values));
}

UsageError invalid_value(const CLI::Option& option, std::string_view value, const std::vector<PossibleValue>& values) {
  UsageError error{
      fmt::format("invalid value {} for '{}'{}", in_quotes(value), option_text(option), values_note(values)), ""};
  if (auto similar = closest(value, value_names(values))) error.tip = fmt::format("a similar value exists: '{}'", *similar);
  return error;
}

}  // namespace

std::string in_quotes(std::string_view text) { return fmt::format("'{}'", display_path(text)); }

ParserExit usage_exit(const CLI::App& app, std::string_view program, const UsageError& error) {
  std::string text = fmt::format("error: {}\n", error.problem);
  // The layout is the error line, then an optional indented tip after a blank line, then a blank
  // line, the usage line, a blank line and the hint.
  if (!error.tip.empty()) text += fmt::format("\n  tip: {}\n", error.tip);
  text += fmt::format("\nUsage: {}\n\n{}\n", usage_line(app, program), kMoreInformation);
  return ParserExit{2, std::move(text)};
}

ParserExit help_exit(const CLI::App& app, std::string_view program, bool full) {
  return ParserExit{0, render_help(app, program, full)};
}

UsageError unexpected_argument(const CLI::App& app, std::string_view token) {
  UsageError error{fmt::format("unexpected argument {} found", in_quotes(token)), ""};
  // A near-miss long option wins. Otherwise, a dashed word on a subcommand with positionals gets
  // the "-- value" tip, as for "show -x".
  if (token.starts_with("--")) {
    if (auto similar = closest(token, long_names_of(app))) {
      error.tip = fmt::format("a similar argument exists: '{}'", *similar);
      return error;
    }
  }
  if (token.starts_with("-") && !positionals_of(app).empty()) {
    error.tip = fmt::format("to pass {} as a value, use '-- {}'", in_quotes(token), display_path(token));
  }
  return error;
}

// Values that came after "--" get no tip, since an option suggestion would not apply to a value.
UsageError surplus_value(std::string_view value) {
  return {fmt::format("unexpected argument {} found", in_quotes(value)), ""};
}

UsageError unrecognized_subcommand(const CLI::App& root, std::string_view name) {
  UsageError error{fmt::format("unrecognized subcommand {}", in_quotes(name)), ""};
  if (auto similar = closest(name, subcommand_names(root))) error.tip = fmt::format("a similar subcommand exists: '{}'", *similar);
  return error;
}

UsageError missing_subcommand(const CLI::App& root, std::string_view program) {
  return {fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", program,
                      fmt::join(subcommand_names(root), ", ")),
          ""};
}

UsageError missing_value(const CLI::App& sub, const CLI::Option& option) {
  // Positionals are named by their placeholder, e.g. '<PROFILE_ROOT>' for an empty validate root.
  const std::string name = option.get_positional() ? positional_text(option) : option_text(option);
  return {fmt::format("a value is required for '{}' but none was supplied{}", name,
                      values_note(possible_values(sub, option))),
          ""};
}

std::optional<UsageError> check_value(const CLI::App& sub, const CLI::Option& option, const std::string& value) {
  const ArgumentSpec* spec = argument_spec(sub, option);
  if (spec == nullptr) return std::nullopt;
  // Text values must be valid UTF-8, a path may not be empty, and a package mode must name one of
  // its values. Flags and command names are not checked here, and options without a spec pass
  // unchecked.
  switch (spec->kind) {
    case ValueKind::Text:
      if (!is_valid_utf8(value)) return UsageError{"invalid UTF-8 was detected in one or more arguments", ""};
      break;
    case ValueKind::Path:
      if (value.empty()) return missing_value(sub, option);
      break;
    case ValueKind::PackageMode:
      if (!package_mode_named(value)) return invalid_value(option, value, possible_values(*spec));
      break;
    case ValueKind::Flag:
    case ValueKind::CommandName:
      break;
  }
  return std::nullopt;
}

std::optional<UsageError> check_positionals(const CLI::App& sub) {
  for (const auto* positional : positionals_of(sub)) {
    // Positionals that received nothing are skipped. Only each one's first value is checked, and
    // the first fault in positional order is returned.
    if (positional->count() == 0 || positional->results().empty()) continue;
    if (auto fault = check_value(sub, *positional, positional->results().front())) return fault;
  }
  return std::nullopt;
}

}  // namespace vorpel::command_line
