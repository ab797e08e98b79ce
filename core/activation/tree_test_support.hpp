// What the tests of the tree operations share: texts of the results and
// two-argument forms of the copies for the cases both copies must pass.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/activation/file_tree.hpp"
#include "core/os/path_text.hpp"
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

// The copies as a caller that knows nothing of the target's parent calls them.
inline Status backup_copy(const std::string& source, const std::string& target) {
  return copy_backup_tree(source, target, ParentDir::Unknown, std::nullopt);
}
inline Status profile_copy(const std::string& source, const std::string& target) {
  return copy_profile_content(source, target, ParentDir::Unknown);
}

}  // namespace vorpel::tree_test
