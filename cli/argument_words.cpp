#include "cli/argument_words.hpp"

#include <optional>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/description.hpp"
#include "cli/usage_errors.hpp"

namespace vorpel::command_line {
namespace {

// A word that names options rather than being a value.
bool option_like(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Reads the option word at args[i] for `level` (the root or a subcommand):
// a help request, a fault, or the word CLI11 is to see. An option's value
// is taken from the next word unless attached with "=".
std::expected<std::string, ParserExit> read_option(const CLI::App& level, std::span<const std::string> args,
                                                   std::size_t& i, std::string_view program) {
  const std::string& word = args[i];
  if (word[1] != '-') {
    // A cluster of short flags; -h is the only one.
    if (word[1] == 'h') return std::unexpected(help_exit(level, program, false));
    return std::unexpected(usage_exit(level, program, unexpected_argument(level, word)));
  }
  const std::size_t equals = word.find('=');
  const std::string name = word.substr(0, equals);
  const std::optional<std::string> attached =
      equals == std::string::npos ? std::nullopt : std::optional<std::string>(word.substr(equals + 1));
  const CLI::Option* option = nullptr;
  for (const auto* candidate : named_options_of(level)) {
    if ("--" + candidate->get_lnames().front() == name) option = candidate;
  }
  const bool help = name == "--help";
  if (option == nullptr && !help) return std::unexpected(usage_exit(level, program, unexpected_argument(level, word)));
  const bool takes_value = option != nullptr && option->get_expected_min() > 0;
  if (!takes_value && attached) {
    return std::unexpected(usage_exit(
        level, program,
        {fmt::format("unexpected value {} for '{}' found; no more were expected", in_quotes(*attached), name), ""}));
  }
  if (help) return std::unexpected(help_exit(level, program, true));
  if (!takes_value) return word;
  std::string value;
  if (attached) {
    value = *attached;
  } else if (i + 1 < args.size() && !option_like(args[i + 1])) {
    value = args[++i];
  } else {
    return std::unexpected(usage_exit(level, program, missing_value(level, *option)));
  }
  // Checked here, as it is read: CLI11 would take an empty attached value
  // for a missing one.
  if (auto fault = check_value(level, *option, value)) return std::unexpected(usage_exit(level, program, *fault));
  return name + "=" + value;
}

}  // namespace

std::expected<Classified, ParserExit> classify(const CLI::App& root, std::span<const std::string> args,
                                               std::string_view program) {
  // Before the subcommand: only -h and --help.
  std::size_t i = 1;
  const CLI::App* sub = nullptr;
  for (; i < args.size() && sub == nullptr; ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      // The root takes no values, so whatever follows is out of place.
      if (i + 1 < args.size()) return std::unexpected(usage_exit(root, program, surplus_value(args[i + 1])));
      break;
    }
    if (option_like(word)) {
      auto read = read_option(root, args, i, program);
      if (!read) return std::unexpected(std::move(read.error()));
      continue;
    }
    sub = find_subcommand(root, word);
    if (sub == nullptr) return std::unexpected(usage_exit(root, program, unrecognized_subcommand(root, word)));
  }
  if (sub == nullptr) return std::unexpected(usage_exit(root, program, missing_subcommand(root, program)));

  Classified out{sub, {sub->get_name()}};
  std::vector<std::string> values;
  bool values_only = false;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (values_only || !option_like(word)) {
      values.push_back(word);
    } else if (word == "--") {
      values_only = true;
    } else {
      auto read = read_option(*sub, args, i, program);
      if (!read) return std::unexpected(std::move(read.error()));
      out.canonical.push_back(std::move(*read));
    }
  }
  // Counted here rather than by CLI11, which takes a value "--" for its
  // separator once no positional is left to fill and then lets it pass.
  const std::size_t places = positionals_of(*sub).size();
  if (values.size() > places) return std::unexpected(usage_exit(*sub, program, surplus_value(values[places])));
  if (!values.empty()) {
    out.canonical.emplace_back("--");
    out.canonical.insert(out.canonical.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace vorpel::command_line
