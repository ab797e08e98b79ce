// Whole-file replacement through a synced temporary file and one rename.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/os/core_error.hpp"

namespace vorpel {

// A failed replacement, and whether it failed after its rename: the new
// contents then stand under the target's name (and every later read sees
// them) although the directory may not have reached the disk.
struct ReplaceError {
  CoreError error;
  bool renamed = false;
};
using ReplaceStatus = std::expected<void, ReplaceError>;

namespace detail {

// What makes a temporary name unique: the process id and the time of the
// call in nanoseconds since the Unix epoch.
struct TempNameSeed {
  pid_t pid;
  unsigned __int128 nanos;
};

std::string decimal(unsigned __int128 value);
// The wall clock in nanoseconds since the Unix epoch; a clock set before the
// epoch fails with "second time provided was later than self".
Result<unsigned __int128> epoch_nanos();
// ".{name}.{pid}-{nanos}-{attempt}.tmp"
std::string temp_file_name(std::string_view target_name, const TempNameSeed& seed, unsigned attempt);
// The process id and the real-time clock now; a clock before the epoch
// fails with "second time provided was later than self".
Result<TempNameSeed> current_seed();
// Where the temporary name's seed comes from, asked once before the
// temporary file is created.
using SeedSource = std::function<Result<TempNameSeed>()>;
// The directory sync.
using DirectorySync = std::function<int(int fd)>;

}  // namespace detail

// What a test replaces to reach the failures a real clock and disk do not
// give on demand: the temporary name's seed and the directory sync.
struct ReplaceSeams {
  detail::SeedSource seed = detail::current_seed;
  detail::DirectorySync sync_directory = ::fsync;
};

// Writes the contents to a fresh temporary file beside the target, syncs
// it, renames it over the target and syncs the directory. The directory
// must exist: the state directory is made (and made private) by the state
// lock, under which every save runs. Before the rename the target is never
// touched; a temporary file left by a failure is not removed.
ReplaceStatus replace_file_atomically(const std::string& target, std::string_view contents,
                                      const ReplaceSeams& seams = {});

}  // namespace vorpel
