#include "cli/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cli/commands/commands.hpp"
#include "cli/commands/reports.hpp"
#include "core/os/open_file_limit.hpp"
#include "cli/environment.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel {
namespace {

template <class T>
std::unexpected<CommandError> pass_on(CommandResult<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// The commands that need the catalogue get it loaded, with a warning per
// rejected Profile, before anything else of theirs happens.
template <class Run>
CommandResult<int> with_catalog(const Environment& env, Run run) {
  auto catalog = commands::load_catalog_reporting_invalid(env.profile_root);
  if (!catalog) return pass_on(catalog);
  return run(*catalog);
}

CommandResult<int> exit_zero(CommandResult<void> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return 0;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Ends the process with what the parser had to say instead of a command.
[[noreturn]] void finish_parse(const ParserExit& exit) {
  if (exit.to_stderr()) {
    commands::write_stderr(exit.text);
  } else {
    commands::write_stdout(exit.text);
  }
  std::exit(exit.status);
}

}  // namespace

CommandResult<void> open_standard_streams() {
  auto failed = [] {
    return std::unexpected(
        CommandError::from(OsError::from_errno(errno)).context("open /dev/null for a closed standard stream"));
  };
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) commands::note_stdout_closed_at_start();
    // Not close-on-exec: pacman and sudo get the same streams.
    UniqueFd null(open("/dev/null", O_RDWR));
    if (!null) return failed();
    // The lower descriptors are open by now, so this is normally `fd` itself.
    if (null.get() == fd) {
      null.release();
    } else if (dup2(null.get(), fd) < 0) {
      return failed();
    }
  }
  return {};
}

CommandResult<int> run_command(const CliCommand& command) {
  // validate reads no environment at all.
  if (const auto* validate = std::get_if<ValidateCommand>(&command)) {
    return commands::validate(validate->profile_root);
  }
  auto env = read_environment();
  if (!env) return pass_on(env);
  const std::string& home = env->home;
  const StateLayout& state = env->state;

  return std::visit(
      Overloaded{
          [](const ValidateCommand& c) { return commands::validate(c.profile_root); },  // taken above
          [&](const ListCommand& c) {
            return with_catalog(*env, [&](const ProfileCatalog& catalog) { return commands::list(catalog, state, c.json); });
          },
          [&](const ShowCommand& c) {
            return with_catalog(
                *env, [&](const ProfileCatalog& catalog) { return commands::show(catalog, state, c.profile, c.json); });
          },
          [&](const CurrentCommand& c) { return commands::current(state, c.json); },
          [&](const SelectCommand& c) {
            return with_catalog(*env, [&](const ProfileCatalog& catalog) {
              return exit_zero(commands::select_profile(catalog.profiles, env->profile_root, c.profile, home, state, c.package_mode));
            });
          },
          [&](const PlanCommand& c) {
            return with_catalog(*env, [&](const ProfileCatalog& catalog) {
              return exit_zero(commands::plan_profile(catalog.profiles, env->profile_root, c.profile, home, state, c.json));
            });
          },
          [&](const UpdateCommand& c) {
            return with_catalog(*env, [&](const ProfileCatalog& catalog) -> CommandResult<int> {
              auto id = c.profile ? CommandResult<std::string>(*c.profile) : commands::active_profile_for_update(state);
              if (!id) return pass_on(id);
              return exit_zero(commands::update_profile(catalog.profiles, env->profile_root, *id, home, state));
            });
          },
          [&](const RemoveCommand& c) { return commands::remove(state, c.profile); },
          [&](const PruneCommand&) { return commands::prune(state); },
      },
      command);
}

CommandResult<int> run_command_line(int argc, char** argv) {
  // The walks hold a descriptor per directory level: as many as allowed.
  raise_open_file_limit();
  const std::vector<std::string> args(argv, argv + argc);
  auto cli = parse_cli(args);
  if (!cli) finish_parse(cli.error());
  return run_command(cli->command);
}

}  // namespace vorpel
