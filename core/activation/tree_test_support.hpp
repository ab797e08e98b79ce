// What the tests of the tree operations share: texts of the results, and
// the copies and the check called on whole paths as callers call them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/activation/tree_check.hpp"
#include "core/activation/tree_copy.hpp"
#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorpel::tree_test {

inline mode_t bits_of(const std::string& path) { return testing::file_mode(path) & 07777; }

inline void set_bits(const std::string& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0) << path; }

template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string("success") : result.error().text();
}

inline std::string io_text(const std::string& path, const char* os_text) {
  return "I/O at " + display_path(path) + ": " + os_text;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// The copies between whole paths, each named by its own text; the
// target's parent has to be in place, as a caller's always is.
inline Status backup_copy_never_entering(const std::string& source, const std::string& target,
                                        std::optional<DirIdentity> never_enter) {
  return copy_backup_tree_at(At{AT_FDCWD, source.c_str()}, source, At{AT_FDCWD, target.c_str()}, target, never_enter);
}
inline Status backup_copy(const std::string& source, const std::string& target) {
  return backup_copy_never_entering(source, target, std::nullopt);
}
inline Status profile_copy(const std::string& source, const std::string& target) {
  return copy_profile_content_at(At{AT_FDCWD, source.c_str()}, source, At{AT_FDCWD, target.c_str()}, target);
}

// The check of the tree at `path` as a caller makes it: on its name in the
// directory it leaves, opened first.
inline Result<BackupFacts> backup_check(const std::string& path, std::optional<DirIdentity> never_enter = std::nullopt) {
  const std::string parent = parent_path(path).value_or(".");
  const UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_errno(parent);
  const std::string name(file_name(path).value_or(path));
  return check_backup_tree_at(dir.get(), name.c_str(), path, never_enter);
}

}  // namespace vorpel::tree_test
