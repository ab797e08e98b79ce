/*
 * Makes and removes per-test mounts and runs the binary as kNobody through setpriv. The bind and
 * tmpfs factories mount first, and opened then takes an O_PATH descriptor on the new root. detach
 * later unmounts through that descriptor's /proc link, so the mount is found even after its
 * directory was renamed. The nobody helpers chown trees, probe that the fake pacman and sudo are
 * executable for that user, and build the setpriv command line.
 */
#include "tests/support/root_setup.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace vorpel::testing {

std::optional<ScopedMount> ScopedMount::opened(const std::string& at) {
  const int root = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Without a descriptor the mount could not be found again later, so it is detached at once
  // rather than left behind.
  if (root < 0) {
    ::umount2(at.c_str(), MNT_DETACH);
    return std::nullopt;
  }
  return ScopedMount(root);
}

std::optional<ScopedMount> ScopedMount::bind(const std::string& from, const std::string& at) {
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
  return opened(at);
}

std::optional<ScopedMount> ScopedMount::tmpfs(const std::string& at, const std::string& size) {
  const std::string options = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
  return opened(at);
}

// The descriptor's link in /proc leads to the mounted root where it is now.
void ScopedMount::detach() {
  // Moved-from and already detached objects hold -1, so a second detach does nothing.
  if (root_ < 0) return;
  ::umount2(("/proc/self/fd/" + std::to_string(root_)).c_str(), MNT_DETACH);
  ::close(root_);
  root_ = -1;
}

// Takes down this object's current mount before adopting the other's; the source is left at -1 so
// its destructor unmounts nothing.
ScopedMount& ScopedMount::operator=(ScopedMount&& other) noexcept {
  if (this != &other) {
    detach();
    root_ = other.root_;
    other.root_ = -1;
  }
  return *this;
}

ScopedMount::~ScopedMount() { detach(); }

void give_to_nobody(const std::string& path) {
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("cannot chown " + path);
  struct stat st {};
  // lstat, so a link to a directory is chowned itself and never descended.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // recursive_directory_iterator does not enter linked directories by default, so links inside are
  // chowned but not followed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) {
      throw std::runtime_error("cannot chown " + entry.path().string());
    }
  }
}

void require_fakes_for_nobody(const Sandbox& box) {
  const std::string id = std::to_string(kNobody);
  // sh -c puts the argument after the script in $0, so the test checks the fakes directory as
  // kNobody sees it.
  const RunResult probe = run_program({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                       "/bin/sh", "-c", "test -x \"$0/pacman\" && test -x \"$0/sudo\"",
                                       box.fakes_dir()});
  if (probe.status != 0) {
    throw std::runtime_error("uid " + id + " cannot run the fake pacman and sudo in " + box.fakes_dir() +
                             " (a directory on the way is not searchable for it); the run would reach the "
                             "machine's own pacman and sudo instead");
  }
}

RunResult run_as_nobody(const Sandbox& box, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& extra) {
  require_fakes_for_nobody(box);
  RunOptions options;
  options.env = box.env;
  // An entry of extra replaces the sandbox's entry of the same name, a nullopt included.
  for (const auto& [key, value] : extra) options.env[key] = value;
  const std::string id = std::to_string(kNobody);
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                vorpel_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

void prepare_for_nobody(const Sandbox& box) {
  // 0755 lets other users search the sandbox root down to HOME and the fakes.
  if (::chmod(box.root().c_str(), 0755) != 0) throw std::runtime_error("cannot open " + box.root());
  give_to_nobody(box.home());
}

}  // namespace vorpel::testing
