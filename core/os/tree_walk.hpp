// The one directory walker under the copies, checks, removals and content
// walks. It is a cursor, not a visitor: the caller asks for the next step
// and decides at each directory whether to enter it, so every walk keeps
// its own refusals and order of work.
//
// Directories are opened with O_NOFOLLOW | O_DIRECTORY, each relative to
// its open parent, and listed once before any entry is visited. The open
// levels wait in a list on the heap, so a tree of any depth costs no native
// stack; each holds its descriptor while the walk is below it, so no step
// resolves more than one name, however deep it is. Running out of
// descriptors ends a walk with "Too many open files".
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/os/core_error.hpp"
#include "core/os/dir_listing.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/path.hpp"

namespace vorpel {

// A walk of one tree. Each open directory (a level) carries a `Data` of the
// caller's, given when it is entered and handed back when it is left.
// The walk also keeps the text of the path it is at (the text given for the
// top, then names joined by "/"), for messages only.
template <class Data>
class TreeWalk {
 public:
  enum class Step {
    Entry,  // an entry of the innermost directory (pre-order)
    Leave,  // a directory whose entries were all visited (post-order)
    End,
  };

  explicit TreeWalk(std::string_view top_text, NameOrder order = NameOrder::Bytes)
      : order_(order), path_(top_text) {}

  // Enters the top directory: `name` relative to the open directory
  // `dir_fd` (AT_FDCWD for a path).
  std::expected<void, OsError> enter_top(int dir_fd, const char* name, detail::FinalLink link, Data data) {
    top_dir_ = dir_fd;
    top_name_ = name;
    return push(dir_fd, name, link, std::move(data));
  }

  // After an Entry: enters it, which must be a directory. A link there is
  // refused.
  std::expected<void, OsError> enter(Data data) {
    return push(dir_fd(), c_name(), detail::FinalLink::Refuse, std::move(data));
  }

  // The next step. On Leave the directory left is closed and its data is
  // in left(); dir_fd() and c_name() then name that directory in its
  // parent, as they named it on its Entry, and path() is its text again.
  Step next() {
    if (levels_.empty()) return Step::End;
    Level& level = levels_.back();
    path_.resize(level.path_size);
    const auto& entries = level.dir.listing.entries();
    if (level.next < entries.size()) {
      append_path(path_, level.dir.listing.name(entries[level.next++]));
      return Step::Entry;
    }
    left_ = std::move(level.data);
    levels_.pop_back();
    return Step::Leave;
  }

  // The current entry (or, after Leave, the directory left), relative to
  // the directory that holds it.
  int dir_fd() const { return levels_.empty() ? top_dir_ : levels_.back().dir.fd(); }
  const char* c_name() const {
    if (levels_.empty()) return top_name_.c_str();
    const Level& level = levels_.back();
    return level.dir.listing.c_name(level.dir.listing.entries()[level.next - 1]);
  }
  std::string_view name() const {
    const Level& level = levels_.back();
    return level.dir.listing.name(level.dir.listing.entries()[level.next - 1]);
  }
  // The entry's kind from the listing, or from its status where the file
  // system does not say. Links are never followed.
  std::expected<FileKind, OsError> entry_kind() const {
    const Level& level = levels_.back();
    return detail::entry_kind(level.dir.fd(), level.dir.listing, level.dir.listing.entries()[level.next - 1]);
  }
  // d_type of the entry as listed (DT_UNKNOWN when the system does not say).
  unsigned char listed_type() const {
    const Level& level = levels_.back();
    return level.dir.listing.entries()[level.next - 1].type;
  }
  // Whether the innermost directory holds `name`; for a walk in byte order.
  bool innermost_holds(std::string_view name) const {
    const detail::DirListing& listing = levels_.back().dir.listing;
    const auto& entries = listing.entries();
    return std::binary_search(entries.begin(), entries.end(), name,
                              [&listing](const auto& a, const auto& b) { return key(listing, a) < key(listing, b); });
  }
  // Whether the entry is the first one of its directory to be visited.
  bool first_in_directory() const { return levels_.back().next == 1; }

  // The innermost open directory: its descriptor, entry count and data.
  int innermost_fd() const { return levels_.back().dir.fd(); }
  std::size_t innermost_size() const { return levels_.back().dir.listing.entries().size(); }
  Data& innermost() { return levels_.back().data; }
  const Data& innermost() const { return levels_.back().data; }
  // The data of the directory last left.
  Data& left() { return left_; }

  // Open directories; the top is depth 1.
  std::size_t depth() const { return levels_.size(); }
  const std::string& path() const { return path_; }

 private:
  static std::string_view key(const detail::DirListing&, std::string_view name) { return name; }
  static std::string_view key(const detail::DirListing& listing, const detail::DirListing::Entry& entry) {
    return listing.name(entry);
  }

  struct Level {
    detail::SortedDirectory dir;
    std::size_t next;
    std::size_t path_size;  // where the directory's own text ends
    Data data;
  };

  std::expected<void, OsError> push(int dir_fd, const char* name, detail::FinalLink link, Data data) {
    auto dir = detail::read_directory_at(dir_fd, name, link, order_);
    if (!dir) return std::unexpected(std::move(dir.error()));
    levels_.push_back(Level{std::move(*dir), 0, path_.size(), std::move(data)});
    return {};
  }

  NameOrder order_;
  std::string path_;
  int top_dir_ = -1;
  std::string top_name_;
  Data left_{};
  std::vector<Level> levels_;
};

}  // namespace vorpel
