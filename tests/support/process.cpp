/*
 * Starts a program with a merged environment and pipes on its three standard streams, feeds it
 * input, collects what it prints and reports how it ended. run_program turns the environment and
 * arguments into null-terminated pointer arrays and creates close-on-exec pipes. It forks, rewires
 * descriptors in the child and execs. The parent then writes all input, polls stdout and stderr
 * together until both reach end of file, and only after that reaps the child. run_vorpel puts the
 * binary path in front of the arguments, and allow_tracer edits a RunOptions before a run.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vorpel::testing {

std::string vorpel_binary() { return VORPEL_BINARY; }
std::string source_dir() { return VORPEL_SOURCE_DIR; }

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  std::map<std::string, std::string> env;
  // Starts from the test's own environment; entries without '=' are skipped, and a name that
  // repeats keeps its last value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // A nullopt erases the name, which does nothing when it is absent.
  for (const auto& [key, value] : options.env) {
    if (value) env[key] = *value;
    else env.erase(key);
  }
  // env_strings and args own the bytes that envp and argp point into, so they must stay alive and
  // unresized until execve; std::map hands the entries over sorted by name.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copied because a const string's data() cannot fill a char* array.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the executed program; the dup2 copies on 0, 1
  // and 2 do not carry the flag, so only those copies survive execve.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Before the fork, so that no copy of the reading end is left anywhere.
  if (options.stdout_unread) close(out_pipe[0]);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.stdout_path.empty()) {
      // Opened without O_CREAT, so the file must already exist; it replaces the pipe on descriptor
      // 1.
      const int out = open(options.stdout_path.c_str(), O_WRONLY);
      // 126 reports a setup failure in the child, apart from 127 when execve itself fails.
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
      close(out);
    }
    for (const int fd : options.closed) close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Until the parent drops its copies of the child's write ends, the reads below would never see
  // end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Feed the input, then read both streams together until both close.
  std::size_t written = 0;
  while (written < options.input.size()) {
    const ssize_t n = write(in_pipe[1], options.input.data() + written, options.input.size() - written);
    // A failed write, for example from a child that stopped reading, ends the feeding early.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Closing gives the child end of file on its standard input.
  close(in_pipe[1]);
  RunResult result;
  // poll ignores a negative descriptor, so with stdout_unread only stderr is watched and
  // open_count starts at 1.
  pollfd fds[2] = {{options.stdout_unread ? -1 : out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = options.stdout_unread ? 1 : 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // status keeps -1 after a signal and signal keeps 0 after a normal exit.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

RunResult run_vorpel(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{vorpel_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

void allow_tracer(RunOptions& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended after the inherited value, so "halt_on_error=1" becomes
  // "halt_on_error=1:detect_leaks=0", and an unset variable gives ":detect_leaks=0".
  options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
}

}  // namespace vorpel::testing
