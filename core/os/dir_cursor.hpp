// Directories below an open root, reached one name at a time and never
// through a symbolic link: a directory swapped for a link after it was
// checked is refused when it is reached, not followed. The directories
// opened last stay open, so reaching the next place in the same directory
// (or a sibling) opens only the names that differ: the cost per place does
// not grow with its depth.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/core_error.hpp"
#include "core/os/unique_fd.hpp"

namespace vorpel {

// Why a directory on the way could not be reached.
struct WayFailure {
  enum class Kind {
    Link,     // a symbolic link stands at the name
    Missing,  // nothing is there (only without making)
    Other,    // not a directory, no permission, ...
  };
  Kind kind;
  std::size_t index;  // the failing name's position in the names asked for
  OsError error;
};

class DirCursor {
 public:
  enum class Make { No, Yes };

  // `root` is borrowed: an open directory (O_PATH will do) that outlives
  // the cursor.
  explicit DirCursor(int root) : root_(root) {}

  // The directory reached by `names` (plain names, no "." or "..") below
  // the root, the root itself for none. With Make::Yes a missing one is
  // made with mode 0777 less the file-creation mask. The descriptor stays
  // valid until the next call.
  std::expected<int, WayFailure> reach(std::span<const std::string_view> names, Make make);

  // Forgets the directories held open, so that the next call opens every
  // name afresh.
  void forget() {
    chain_.clear();
    missing_.reset();
  }

 private:
  struct Level {
    std::string name;
    UniqueFd fd;
  };
  int root_;
  std::vector<Level> chain_;
  // The name found missing below the chain by the last call without
  // making: the next such call below it needs no lookup. Any call that
  // makes forgets it.
  std::optional<std::string> missing_;
};

// Opens the directory at `path` for the *at calls (O_PATH), following
// links on the way and at its own name: where HOME or a content root lies
// is the caller's choice. Below it, DirCursor follows nothing.
std::expected<UniqueFd, OsError> open_root(const std::string& path);

// The names of a clean relative path, split at "/".
std::vector<std::string_view> path_names(std::string_view relative);

}  // namespace vorpel
