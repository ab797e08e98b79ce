/*
 * Builds the CLI11 command line from the command table and answers what help, usage reports and
 * word reading ask of it. cli_command makes the root app with two help flags and one subcommand
 * per table entry, and add_argument registers each argument as a flag or as a typed option that
 * fails when repeated. The other functions read that tree back: subcommands by name, positionals
 * apart from named options (help flags left out), how each is written in reports, and the table
 * entry and possible values behind an option.
 */
#include "cli/description.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/help_text.hpp"

namespace vorpel {
namespace command_line {
namespace {

// Compared by address with the help flags of `app` itself, so named_options_of can leave exactly
// those two out.
bool is_help_flag(const CLI::App& app, const CLI::Option& option) {
  return &option == app.get_help_ptr() || &option == app.get_help_all_ptr();
}

void add_argument(CLI::App& sub, const ArgumentSpec& arg) {
  CLI::Option* option = nullptr;
  if (arg.kind == ValueKind::Flag) {
    option = sub.add_flag(arg.cli_name());
  } else {
    option = sub.add_option(arg.cli_name())->type_name(std::string(arg.value_name));
  }
  option->description(std::string(arg.help));
  // With Throw, giving an argument twice fails the parse instead of keeping one of the values.
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (arg.required) option->required();
  // Matches::value falls back to this default string, so an omitted package mode reads as
  // "install".
  if (arg.kind == ValueKind::PackageMode) option->default_str(default_package_mode_value());
}

}  // namespace

// The empty filter keeps every subcommand, in the order they were added.
std::vector<const CLI::App*> subcommands_of(const CLI::App& app) { return app.get_subcommands({}); }

std::vector<std::string> subcommand_names(const CLI::App& root) {
  std::vector<std::string> names;
  for (const auto* sub : subcommands_of(root)) names.push_back(sub->get_name());
  return names;
}

const CLI::App* find_subcommand(const CLI::App& root, std::string_view name) {
  for (const auto* sub : subcommands_of(root)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

std::vector<const CLI::Option*> positionals_of(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

std::vector<const CLI::Option*> named_options_of(const CLI::App& app) {
  return app.get_options([&app](const CLI::Option* o) { return !o->get_positional() && !is_help_flag(app, *o); });
}

std::string positional_text(const CLI::Option& option) {
  const std::string name = option.get_type_name();
  return option.get_required() ? "<" + name + ">" : "[" + name + "]";
}

std::string option_text(const CLI::Option& option) {
  std::string out = "--" + option.get_lnames().front();
  // An expected minimum of zero means the option takes no value, as with a flag, so only valued
  // options get the "<TYPE>" part.
  if (option.get_expected_min() > 0) out += fmt::format(" <{}>", option.get_type_name());
  return out;
}

// Finds the table entry by testing each of its names against the CLI11 option; nullptr when the
// subcommand has no entry or no argument matches.
const ArgumentSpec* argument_spec(const CLI::App& sub, const CLI::Option& option) {
  const CommandSpec* spec = command_spec(sub.get_name());
  if (spec == nullptr) return nullptr;
  for (const auto& arg : spec->arguments) {
    if (option.check_name(arg.cli_name())) return &arg;
  }
  return nullptr;
}

std::vector<PossibleValue> possible_values(const ArgumentSpec& arg) {
  std::vector<PossibleValue> values;
  // Only package-mode arguments have a fixed set of values; any other kind gets an empty list.
  if (arg.kind == ValueKind::PackageMode) {
    for (PackageMode mode : kPackageModes) values.push_back(package_mode_possible_value(mode));
  }
  return values;
}

std::vector<PossibleValue> possible_values(const CLI::App& sub, const CLI::Option& option) {
  const ArgumentSpec* spec = argument_spec(sub, option);
  return spec != nullptr ? possible_values(*spec) : std::vector<PossibleValue>{};
}

std::vector<std::string> value_names(const std::vector<PossibleValue>& values) {
  std::vector<std::string> names;
  for (const auto& value : values) names.emplace_back(value.name);
  return names;
}

std::string possible_values_list(const std::vector<PossibleValue>& values) {
  return fmt::format("{}", fmt::join(value_names(values), ", "));
}

}  // namespace command_line

std::unique_ptr<CLI::App> cli_command() {
  using namespace command_line;
  auto app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kProgram));
  app->formatter(help_formatter());
  // "-h" asks for the short help and "--help" for the long one; parse_cli turns the two CLI11
  // signals into help_exit calls with false and true.
  app->set_help_flag("-h", std::string(kShortHelpFlagText));
  app->set_help_all_flag("--help", std::string(kLongHelpFlagText));
  // Exactly one subcommand must be given; with none, the parse fails.
  app->require_subcommand(1);
  for (const auto& spec : command_table()) {
    CLI::App* sub = app->add_subcommand(std::string(spec.name), std::string(spec.about));
    for (const auto& arg : spec.arguments) add_argument(*sub, arg);
  }
  return app;
}

}  // namespace vorpel
