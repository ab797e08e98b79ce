/*
 * Describes each subcommand's arguments and binds them in kCommands to a build function, which
 * turns a subcommand's Matches into one alternative of CliCommand, and a run function, which
 * receives that parsed command and the Environment. The lookups find an entry by name or by the
 * variant's index, so the table must list the commands in CliCommand's order, with `help` last and
 * never built or run. Commands that need the catalogue load it through with_catalog before their
 * procedure runs. Procedures that return no value get exit code 0 through exit_zero.
 */
#include "cli/command_table.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "core/os/path_text.hpp"

namespace vorpel::command_line {
namespace {

using Built = std::expected<CliCommand, std::string>;

// Fields in order: id, long name, value name, kind, required, help text. An empty long name makes
// the argument positional, and the id is the key that build functions pass to Matches.
constexpr ArgumentSpec kProfileRoot{"profile_root", "", "PROFILE_ROOT", ValueKind::Path, true, ""};
constexpr ArgumentSpec kProfile{"profile", "", "PROFILE", ValueKind::Text, true, ""};
// Same id as kProfile but not required, so `update` reads it with value() and may get no Profile
// at all.
constexpr ArgumentSpec kOptionalProfile{"profile", "", "PROFILE", ValueKind::Text, false, ""};
constexpr ArgumentSpec kJson{"json", "--json", "", ValueKind::Flag, false, ""};
constexpr ArgumentSpec kPackages{"package_mode", "--packages", "PACKAGE_MODE", ValueKind::PackageMode, false,
                                 "How Profile packages are handled before activation"};
constexpr ArgumentSpec kHelpOperand{"command", "", "COMMAND", ValueKind::CommandName, false, ""};

// One list per command shape, shared where commands take the same arguments: kJsonOnly serves both
// `list` and `current`, and kProfileAndJson serves both `show` and `plan`.
constexpr ArgumentSpec kValidateArgs[] = {kProfileRoot};
constexpr ArgumentSpec kJsonOnly[] = {kJson};
constexpr ArgumentSpec kProfileAndJson[] = {kProfile, kJson};
constexpr ArgumentSpec kSelectArgs[] = {kProfile, kPackages};
constexpr ArgumentSpec kUpdateArgs[] = {kOptionalProfile};
constexpr ArgumentSpec kProfileOnly[] = {kProfile};
constexpr ArgumentSpec kHelpArgs[] = {kHelpOperand};

// The command made from the required value `id`, or the fault reading it.
template <class Make>
Built from_required(const Matches& matches, std::string_view id, Make make) {
  // When the value is missing, its error string becomes the Built error unchanged, and `make` is
  // never called.
  auto value = matches.required(id);
  if (!value) return std::unexpected(std::move(value.error()));
  return make(std::move(*value));
}

// The commands that need the catalogue get it loaded, with a warning per
// rejected Profile, before anything else of theirs happens.
template <class Run>
CommandResult<int> with_catalog(const Environment& env, Run run) {
  // A failed load is passed on as the command's result, so `run` only ever sees a loaded
  // catalogue; the per-Profile warnings are already on stderr by the time `run` starts.
  auto catalog = commands::load_catalog_reporting_invalid(env.profile_root);
  if (!catalog) return pass_on(catalog);
  return run(*catalog);
}

// Maps a successful void result to exit code 0 and passes any error on unchanged.
CommandResult<int> exit_zero(CommandResult<void> result) {
  if (!result) return pass_on(result);
  return 0;
}

using Env = Environment;

// command_spec(const CliCommand&) indexes this array by the variant's index, so moving an entry
// means reordering CliCommand to match.
constexpr CommandSpec kCommands[] = {
    {"validate", "Validate Profile declarations under an explicit metadata root", kValidateArgs,
     [](const Matches& m) {
       return from_required(m, "profile_root", [](std::string root) { return ValidateCommand{std::move(root)}; });
     },
     false,  // reads no environment at all
     [](const CliCommand& c, const Env*) { return commands::validate(std::get<ValidateCommand>(c).profile_root); }},
    {"list", "List installed and retained Profiles", kJsonOnly,
     [](const Matches& m) -> Built { return ListCommand{m.flag("json")}; }, true,
     [](const CliCommand& c, const Env* env) {
       // Dereferences `env`, so entries marked as reading the environment need a non-null
       // Environment.
       return with_catalog(*env, [&](const ProfileCatalog& catalog) {
         return commands::list(catalog, env->state, std::get<ListCommand>(c).json);
       });
     }},
    {"show", "Show one installed or retained Profile", kProfileAndJson,
     [](const Matches& m) {
       // Captures `m` by reference, which is safe because from_required calls `make` before the
       // build returns.
       return from_required(m, "profile", [&](std::string id) { return ShowCommand{std::move(id), m.flag("json")}; });
     },
     true,
     [](const CliCommand& c, const Env* env) {
       const auto& show = std::get<ShowCommand>(c);
       return with_catalog(*env, [&](const ProfileCatalog& catalog) {
         return commands::show(catalog, env->state, show.profile, show.json);
       });
     }},
    {"current", "Show the active and retained Profiles", kJsonOnly,
     [](const Matches& m) -> Built { return CurrentCommand{m.flag("json")}; }, true,
     [](const CliCommand& c, const Env* env) {
       return commands::current(env->state, std::get<CurrentCommand>(c).json);
     }},
    {"select", "Select and activate a complete Profile", kSelectArgs,
     [](const Matches& m) -> Built {
       // The package mode is checked before the Profile, so a bad --packages is reported even when
       // the Profile is also missing.
       auto mode_name = m.required("package_mode");
       if (!mode_name) return std::unexpected(mode_name.error());
       const auto mode = package_mode_named(*mode_name);
       if (!mode) {
         // An unknown name, for example "foo", gives "invalid value 'foo' for '--packages'", with
         // the name passed through display_path first.
         return std::unexpected(fmt::format("invalid value '{}' for '--packages'", display_path(*mode_name)));
       }
       return from_required(m, "profile", [&](std::string id) { return SelectCommand{std::move(id), *mode}; });
     },
     true,
     [](const CliCommand& c, const Env* env) {
       const auto& select = std::get<SelectCommand>(c);
       return with_catalog(*env, [&](const ProfileCatalog& catalog) {
         return exit_zero(
             commands::select_profile(catalog.profiles, env->profile_root, select.profile, env->home, env->state, select.package_mode));
       });
     }},
    {"plan", "Preview Profile package and configuration changes without modifying the system", kProfileAndJson,
     [](const Matches& m) {
       return from_required(m, "profile", [&](std::string id) { return PlanCommand{std::move(id), m.flag("json")}; });
     },
     true,
     [](const CliCommand& c, const Env* env) {
       const auto& plan = std::get<PlanCommand>(c);
       return with_catalog(*env, [&](const ProfileCatalog& catalog) {
         return exit_zero(commands::plan_profile(catalog.profiles, env->profile_root, plan.profile, env->home, env->state, plan.json));
       });
     }},
    {"update", "Refresh a retained Profile from /usr/share", kUpdateArgs,
     [](const Matches& m) -> Built { return UpdateCommand{m.value("profile")}; }, true,
     [](const CliCommand& c, const Env* env) {
       const auto& update = std::get<UpdateCommand>(c);
       return with_catalog(*env, [&](const ProfileCatalog& catalog) -> CommandResult<int> {
         // Without an explicit Profile, the active one is taken from the state. The catalogue is
         // loaded before this, so a catalogue failure is reported ahead of a missing active
         // Profile.
         auto id = update.profile ? CommandResult<std::string>(*update.profile)
                                  : commands::active_profile_for_update(env->state);
         if (!id) return pass_on(id);
         return exit_zero(commands::update_profile(catalog.profiles, env->profile_root, *id, env->home, env->state));
       });
     }},
    {"remove", "Forget an inactive retained Profile. Packages remain until prune", kProfileOnly,
     [](const Matches& m) {
       return from_required(m, "profile", [](std::string id) { return RemoveCommand{std::move(id)}; });
     },
     true,
     [](const CliCommand& c, const Env* env) {
       return commands::remove(env->state, std::get<RemoveCommand>(c).profile);
     }},
    {"prune", "Remove unreferenced direct packages introduced by Vorpel", {},
     [](const Matches&) -> Built { return PruneCommand{}; }, true,
     [](const CliCommand&, const Env* env) { return commands::prune(env->state); }},
    {kHelpCommand, "Print this message or the help of the given subcommand(s)", kHelpArgs, nullptr, false, nullptr},
};

// Every command but `help` is an alternative of CliCommand, in table order.
static_assert(std::size(kCommands) == std::variant_size_v<CliCommand> + 1);

}  // namespace

// A view of the static table, valid for the whole run of the program.
std::span<const CommandSpec> command_table() { return kCommands; }

// A linear search for an exact name match that returns null for unknown names and also finds the
// `help` entry.
const CommandSpec* command_spec(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Never yields `help`, because the index of any CliCommand is below the variant's size.
const CommandSpec& command_spec(const CliCommand& command) { return kCommands[command.index()]; }

// An exact comparison with each mode's command-line name, in kPackageModes order; returns nullopt
// when nothing matches.
std::optional<PackageMode> package_mode_named(std::string_view name) {
  for (PackageMode mode : kPackageModes) {
    if (package_mode_possible_value(mode).name == name) return mode;
  }
  return std::nullopt;
}

}  // namespace vorpel::command_line
