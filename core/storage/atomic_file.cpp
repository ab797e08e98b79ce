/*
 * Replaces a file's whole contents by writing them to a new temporary file in the target's
 * directory, syncing it, renaming it over the target and then syncing the directory. Temporary
 * names join the target's name, a seed (process id and wall-clock nanoseconds) and an attempt
 * number, and up to 32 of them are tried. Every failure is reported as coming before or after the
 * rename, because after it the new contents already stand. The seed and the directory sync come
 * from ReplaceSeams, so that tests can substitute them.
 */
#include "core/storage/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/system_path.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel {
namespace detail {

// Digits come out least significant first and are reversed at the end; the do-while makes zero
// give "0". For 120 the loop pushes '0', '2', '1', which reverse to "120".
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// A clock before the epoch is refused here because a negative tv_sec would wrap when cast to
// unsigned. The sum is taken in 128 bits.
Result<unsigned __int128> epoch_nanos() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return fail("second time provided was later than self");
  return static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(now.tv_nsec);
}

// For "state.toml", pid 123, nanos 1700000000000000007 and attempt 31 this gives
// ".state.toml.123-1700000000000000007-31.tmp".
std::string temp_file_name(std::string_view target_name, const TempNameSeed& seed, unsigned attempt) {
  return fmt::format(".{}.{}-{}-{}.tmp", target_name, seed.pid, decimal(seed.nanos), attempt);
}

namespace {

constexpr unsigned kTempAttempts = 32;

// A write may take fewer bytes than it was given, so the loop moves past what was written and
// tries again. EINTR is retried.
std::expected<void, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<TempNameSeed> current_seed() {
  const auto nanos = epoch_nanos();
  if (!nanos) return std::unexpected(nanos.error());
  return TempNameSeed{::getpid(), *nanos};
}

}  // namespace detail

ReplaceStatus replace_file_atomically(const std::string& target, std::string_view contents,
                                      const ReplaceSeams& seams) {
  using detail::kTempAttempts;
  using detail::temp_file_name;
  using detail::write_all;
  // before leaves renamed false, since the target is untouched; after sets it, since the new
  // contents already hold the name.
  const auto before = [](CoreError error) { return std::unexpected(ReplaceError{std::move(error), false}); };
  const auto after = [](CoreError error) { return std::unexpected(ReplaceError{std::move(error), true}); };
  // The directory and the temporary name are taken from the target.
  if (auto checked = check_path_io(target); !checked) return before(std::move(checked.error()));
  const auto parent = parent_path(target);
  // An empty path and "/" have no parent.
  if (!parent) return before(CoreError::message("path has no parent"));
  // A bare file name lies in the working directory.
  const std::string dir = parent->empty() ? std::string(".") : *parent;

  const auto name = file_name(target);
  const std::string shown_name = name ? display_path(*name) : std::string();
  // The seed is asked for once; the attempts share it and differ only by their number.
  const auto seed = seams.seed();
  if (!seed) return before(seed.error());

  UniqueFd file;
  std::string temp_path;
  // The loop stops at the first file created. EEXIST moves on to the next attempt, and any other
  // error ends the call with the temporary path in it. Mode 0600, which the umask can only narrow,
  // carries over to the target through the rename, so the target's old mode is not kept.
  for (unsigned attempt = 0; attempt < kTempAttempts && !file; ++attempt) {
    temp_path = join_path(dir, temp_file_name(shown_name, *seed, attempt));
    // O_EXCL with O_NOFOLLOW: anything under the name, a dangling link too,
    // makes the name taken.
    const int fd = ::open(temp_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      file.reset(fd);
    } else if (errno != EEXIST) {
      return before(core_io_error(temp_path, OsError::last()));
    }
  }
  if (!file) {
    return before(CoreError::message(fmt::format("cannot create unique temporary file for {}", display_path(target))));
  }

  if (auto written = write_all(file.get(), contents); !written) return before(core_io_error(temp_path, written.error()));
  // The data is synced before the rename, so the target's name never points at contents that have
  // not reached the disk.
  if (::fsync(file.get()) != 0) return before(core_io_error(temp_path, OsError::last()));
  // rename replaces a symbolic link at the target rather than following it. Onto a directory it
  // fails, leaving the written temporary file behind.
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return before(core_io_error(target, OsError::last()));

  // From here on the new contents are visible, so every failure is reported with after.
  const UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return after(core_io_error(dir, OsError::last()));
  if (seams.sync_directory(directory.get()) != 0) return after(core_io_error(dir, OsError::last()));
  return {};
}

}  // namespace vorpel
