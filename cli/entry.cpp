#include "cli/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/commands/reports.hpp"
#include "core/os/open_file_limit.hpp"
#include "cli/environment.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel {
namespace {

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
  const auto& spec = command_line::command_spec(command);
  // validate reads no environment at all.
  if (!spec.reads_environment) return spec.run(command, nullptr);
  auto env = read_environment();
  if (!env) return pass_on(env);
  return spec.run(command, &*env);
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
