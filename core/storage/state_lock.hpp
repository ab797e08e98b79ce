// The exclusive advisory lock that serialises state-changing commands.
#pragma once

#include <string>

#include "core/os/core_error.hpp"
#include "core/os/unique_fd.hpp"
#include "core/storage/state_layout.hpp"

namespace vorpel {

// Holds the lock while alive; destruction closes the file and releases it.
class StateLock {
 public:
  explicit StateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Creates the state directory when missing and sets it to 0700, whatever its
// mode was, then takes the lock on its "lock" file, waiting for another
// holder. The one place the state directory is made: everything a command
// writes there afterwards (the state file, backups, snapshots) is written
// under the lock.
Result<StateLock> open_state_lock(const StateLayout& layout);
std::expected<void, OsError> lock_file_exclusive(int fd);

}  // namespace vorpel
