/*
 * Turns argv into a Cli command, or into a ParserExit carrying help text or a usage report with
 * its status. parse_cli builds the app, lets classify rewrite the words into canonical form and
 * pick the subcommand, and then has CLI11 parse them. After a successful parse, the positionals
 * are checked, `help` is answered directly, and any other subcommand's table entry builds the
 * command from a Matches view. Matches finds each argument by its table id, so commands never
 * touch CLI11 names.
 */
#include "cli/grammar.hpp"

#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/argument_words.hpp"
#include "cli/command_table.hpp"
#include "cli/description.hpp"
#include "cli/help_text.hpp"
#include "cli/usage_errors.hpp"
#include "core/os/path_text.hpp"

namespace vorpel {
namespace command_line {

Matches::Matches(const CLI::App& sub) : sub_(sub), spec_(command_spec(sub.get_name())) {}

// Returns the given value first, then the default string, which only package-mode options have.
// For example, "--packages verify" gives "verify" and an omitted --packages gives "install"; any
// other omitted option gives nullopt.
std::optional<std::string> Matches::value(std::string_view id) const {
  const CLI::Option* option = find(id);
  if (option == nullptr) return std::nullopt;
  if (option->count() > 0 && !option->results().empty()) return option->results().front();
  if (!option->get_default_str().empty()) return option->get_default_str();
  return std::nullopt;
}

bool Matches::flag(std::string_view id) const {
  const CLI::Option* option = find(id);
  return option != nullptr && option->count() > 0;
}

std::expected<std::string, std::string> Matches::required(std::string_view id) const {
  if (auto found = value(id)) return *found;
  return std::unexpected(fmt::format("the following required argument was not provided: {}", id));
}

// Maps the table id to the CLI name and then to the CLI11 option; nullptr when the subcommand has
// no table entry or the id is not one of its arguments.
const CLI::Option* Matches::find(std::string_view id) const {
  if (spec_ == nullptr) return nullptr;
  for (const auto& arg : spec_->arguments) {
    if (arg.id == id) return sub_.get_option_no_throw(arg.cli_name());
  }
  return nullptr;
}

namespace {

// A CLI11 failure on the canonical words, told in this tool's terms.
ParserExit parse_failure(const CLI::App& root, const CLI::Error& failure, std::string_view program) {
  // The report is chosen in a fixed order: a repeated argument, then surplus words, then missing
  // required positionals, and otherwise CLI11's own message.
  const auto chosen = root.get_subcommands();
  const CLI::App& sub = chosen.empty() ? root : *chosen.front();
  for (const auto* option : sub.get_options()) {
    if (option->count() > 1) {
      const std::string name = option->get_positional() ? positional_text(*option) : option_text(*option);
      return usage_exit(sub, program, {fmt::format("the argument '{}' cannot be used multiple times", name), ""});
    }
  }
  // Unparsed words left on the subcommand and on the root both count; a bare "--" separator alone
  // is not reported.
  std::vector<std::string> surplus = sub.remaining();
  const auto above = root.remaining();
  surplus.insert(surplus.end(), above.begin(), above.end());
  for (const auto& word : surplus) {
    if (word != "--") return usage_exit(sub, program, unexpected_argument(sub, word));
  }
  std::vector<std::string> missing;
  for (const auto* positional : positionals_of(sub)) {
    if (positional->get_required() && positional->count() == 0) missing.push_back(positional_text(*positional));
  }
  if (!missing.empty()) {
    return usage_exit(sub, program,
                      {fmt::format("the following required arguments were not provided:\n  {}",
                                   fmt::join(missing, "\n  ")),
                       ""});
  }
  return usage_exit(sub, program, {failure.what(), ""});
}

// The command the chosen subcommand's entry builds from its matches.
std::expected<CliCommand, std::string> convert(const CLI::App& root) {
  // Only the first chosen subcommand is converted; with none, the error mirrors CLI11's wording.
  const auto chosen = root.get_subcommands();
  if (chosen.empty()) return std::unexpected("a subcommand is required but one was not provided");
  const CLI::App& sub = *chosen.front();
  const CommandSpec* spec = command_spec(sub.get_name());
  if (spec == nullptr || spec->build == nullptr) {
    return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", sub.get_name()));
  }
  return spec->build(Matches(sub));
}

// `help` and `help NAME`: the long help of the root or of that subcommand.
ParserExit answer_help_command(const CLI::App& root, const CLI::App& help, std::string_view program) {
  // Plain `help` shows the root's long help; an unknown name is reported as a usage error of the
  // help subcommand.
  const auto operand = Matches(help).value("command");
  if (!operand) return help_exit(root, program, true);
  if (const CLI::App* sub = find_subcommand(root, *operand)) return help_exit(*sub, program, true);
  return usage_exit(help, program, unrecognized_subcommand(root, *operand));
}

// Takes the text after the last slash of argv[0], so "/usr/bin/x" gives "x"; a missing argv[0] or
// one ending in "/" falls back to kProgram.
std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return std::string(kProgram);
  const std::string& path = args.front();
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.empty() ? std::string(kProgram) : display_path(base);
}

}  // namespace
}  // namespace command_line

PossibleValue package_mode_possible_value(PackageMode mode) {
  switch (mode) {
    case PackageMode::Install:
      return {"install", "Install declared packages with sudo pacman before activation"};
    case PackageMode::Verify:
      return {"verify", "Require every declared package to be installed without invoking sudo"};
  }
  // Reached only for a value outside the two enumerators; it gets the install entry.
  return {"install", "Install declared packages with sudo pacman before activation"};
}

const std::string& default_package_mode_value() {
  // Built once on first use, so the returned reference stays valid for the whole run.
  static const std::string value(package_mode_possible_value(PackageMode::Install).name);
  return value;
}

std::expected<Cli, ParserExit> parse_cli(std::span<const std::string> args) {
  using namespace command_line;
  const std::string program = program_name(args);
  const auto app = cli_command();
  // With no words after the program name, the short help is returned with status 2, not 0.
  if (args.size() <= 1) return std::unexpected(ParserExit{2, render_help(*app, program, false)});

  auto classified = classify(*app, args, program);
  if (!classified) return std::unexpected(std::move(classified.error()));
  // CLI11's vector parse takes its words last-first, so the canonical words are handed over
  // reversed.
  std::vector<std::string> reversed(classified->canonical.rbegin(), classified->canonical.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(help_exit(*classified->sub, program, false));
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(help_exit(*classified->sub, program, true));
  } catch (const CLI::Error& failure) {
    return std::unexpected(parse_failure(*app, failure, program));
  }

  const CLI::App& sub = *classified->sub;
  // The positionals are checked only after CLI11 accepted the words.
  if (auto fault = check_positionals(sub)) return std::unexpected(usage_exit(sub, program, *fault));
  // `help` has no command to build, so it always ends in a ParserExit here.
  if (sub.get_name() == kHelpCommand) return std::unexpected(answer_help_command(*app, sub, program));
  auto command = convert(*app);
  // A conversion failure is reported against the root app.
  if (!command) return std::unexpected(usage_exit(*app, program, {command.error(), ""}));
  return Cli{std::move(*command)};
}

}  // namespace vorpel
