/*
 * Builds the usage line and the short and long help texts from a CLI11 App, laying out the
 * Commands, Arguments and Options sections itself. render_help gathers one HelpRow per subcommand,
 * positional and named option, plus one for the help flag when the app has one. append_section
 * then lays each section out either in a padded one-line form or in an indented multi-line form.
 * HelpFormatter routes CLI11's own help requests into the same render_help, so both paths print
 * identical text.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/description.hpp"

namespace vorpel::command_line {
namespace {

// The root shows only the program name; a subcommand shows "program name", e.g. "vorpel select".
std::string command_name(const CLI::App& app, std::string_view program) {
  if (app.get_parent() == nullptr) return std::string(program);
  return fmt::format("{} {}", program, app.get_name());
}

// One entry of a help section: what is described and its help text in the
// short and the long form (the long form may span lines).
struct HelpRow {
  std::string left;
  std::string brief;
  std::string full;
};

// The short form pads every left cell to the widest one, then adds two spaces and the brief text.
// The long form puts each left cell on its own line with its full text below at ten spaces, and
// separates rows by blank lines. A section with no rows adds nothing, not even its title.
void append_section(std::string& out, std::string_view title, const std::vector<HelpRow>& rows, bool full) {
  if (rows.empty()) return;
  out += fmt::format("\n{}:\n", title);
  if (full) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out += "\n";
      out += fmt::format("  {}\n", rows[i].left);
      std::string_view text = rows[i].full;
      while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        // Blank lines inside the full text stay bare, so paragraph breaks carry no trailing
        // indentation.
        out += line.empty() ? std::string("\n") : fmt::format("          {}\n", line);
        // Past the last newline, end equals the size. The removal is therefore clamped and the
        // loop ends.
        text.remove_prefix(std::min(end + 1, text.size()));
      }
    }
    return;
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  for (const auto& row : rows) {
    if (row.brief.empty()) {
      out += fmt::format("  {}\n", row.left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", row.left, width, row.brief);
    }
  }
}

// The brief text gets [default] and then [possible values] appended. The full text gets a
// "Possible values" list and the default last. Value names are padded to the longest name plus its
// colon: with install and verify the width is 8, giving "- verify:  Require...".
HelpRow option_row(const CLI::App& app, const CLI::Option& option) {
  HelpRow row{"    " + option_text(option), option.get_description(), option.get_description()};
  const auto values = possible_values(app, option);
  const std::string fallback = option.get_default_str();
  if (!fallback.empty()) row.brief += fmt::format(" [default: {}]", fallback);
  if (!values.empty()) {
    row.brief += fmt::format(" [possible values: {}]", possible_values_list(values));
    std::size_t width = 0;
    for (const auto& value : values) width = std::max(width, value.name.size() + 1);
    row.full += "\n\nPossible values:";
    for (const auto& value : values) {
      row.full += fmt::format("\n- {:<{}} {}", fmt::format("{}:", value.name), width, value.help);
    }
  }
  if (!fallback.empty()) row.full += fmt::format("\n\n[default: {}]", fallback);
  return row;
}

// CLI11 calls this when asked for help itself; the program asks render_help
// directly, with the program name it was started under.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    // CLI11 may pass "program sub". Only the first word is the program, and kProgram is used when
    // that word is empty.
    const std::string program = name.substr(0, name.find(' '));
    return render_help(*app, program.empty() ? std::string(kProgram) : program, mode == CLI::AppFormatMode::All);
  }
};

}  // namespace

std::string usage_line(const CLI::App& app, std::string_view program) {
  std::string out = command_name(app, program);
  if (app.get_parent() == nullptr) return out + " <COMMAND>";
  // The help flag is not counted here, so prune prints no [OPTIONS] even though it accepts -h.
  if (!named_options_of(app).empty()) out += " [OPTIONS]";
  for (const auto* positional : positionals_of(app)) out += " " + positional_text(*positional);
  return out;
}

std::string render_help(const CLI::App& app, std::string_view program, bool full) {
  const bool root = app.get_parent() == nullptr;
  // Only the root's long help uses kLongAbout in place of the description.
  std::string out = full && root ? std::string(kLongAbout) : app.get_description();
  out += fmt::format("\n\nUsage: {}\n", usage_line(app, program));

  std::vector<HelpRow> commands;
  for (const auto* sub : subcommands_of(app)) commands.push_back({sub->get_name(), sub->get_description(), ""});
  // Commands always use the brief form, even in long help.
  append_section(out, "Commands", commands, false);

  std::vector<HelpRow> arguments;
  for (const auto* positional : positionals_of(app)) {
    arguments.push_back({positional_text(*positional), positional->get_description(), positional->get_description()});
  }
  append_section(out, "Arguments", arguments, full);

  std::vector<HelpRow> options;
  for (const auto* option : named_options_of(app)) options.push_back(option_row(app, *option));
  if (app.get_help_ptr() != nullptr) {
    options.push_back({"-h, --help", std::string(kShortHelpFlagText), std::string(kLongHelpFlagText)});
  }
  append_section(out, "Options", options, full);

  return out;
}

std::shared_ptr<CLI::FormatterBase> help_formatter() { return std::make_shared<HelpFormatter>(); }

}  // namespace vorpel::command_line
