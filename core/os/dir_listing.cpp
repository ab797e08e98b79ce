/*
 * Fills a DirListing from raw getdents64 records, packing each name NUL-terminated into one byte
 * vector and indexing it by offset and size, then optionally sorts the entries by name bytes.
 * read_directory_at opens a directory relative to a descriptor, reads it whole and returns the
 * descriptor with its listing. entry_kind takes an entry's type from d_type and asks fstatat only
 * when the file system leaves it unknown.
 */
#include "core/os/dir_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorpel::detail {

std::expected<void, OsError> DirListing::read(int fd) {
  names_.clear();
  entries_.clear();
  // Read straight from the descriptor: a directory stream would keep a
  // buffer of tens of KiB for as long as the walk stays below it.
  alignas(dirent64) char buffer[8192];
  while (true) {
    // Each call continues from the descriptor's position, so the loop drains the directory; 0
    // marks the end, and EINTR retries the read.
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (got == 0) return {};
    for (ssize_t at = 0; at < got;) {
      dirent64 entry;
      // Only the fixed header is copied out, because the record sits at any offset in the buffer;
      // d_reclen then steps to the next record.
      std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
      const char* raw = buffer + at + offsetof(dirent64, d_name);
      at += entry.d_reclen;
      // strnlen is bounded by the record, so a name is never read past its record's end.
      const std::string_view name(raw, ::strnlen(raw, entry.d_reclen - offsetof(dirent64, d_name)));
      if (name == "." || name == "..") continue;
      // The offset is taken before the insert, so it points at this name's first byte. Offsets
      // survive reallocation of names_ where pointers would not.
      entries_.push_back(Entry{names_.size(), name.size(), entry.d_type});
      names_.insert(names_.end(), name.begin(), name.end());
      names_.push_back('\0');
    }
  }
}

void DirListing::sort() {
  // string_view comparison is unsigned and byte-wise, with prefixes first
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
}

std::expected<FileKind, OsError> entry_kind(int dir_fd, const DirListing& listing, const DirListing::Entry& entry) {
  switch (entry.type) {
    case DT_DIR: return FileKind::Directory;
    case DT_REG: return FileKind::Regular;
    case DT_LNK: return FileKind::Symlink;
    // Unknown falls out of the switch to ask the entry's own status; any other stated type is
    // Other.
    case DT_UNKNOWN: break;
    default: return FileKind::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, listing.c_name(entry), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(OsError::last());
  return file_kind(st.st_mode);
}

std::expected<SortedDirectory, OsError> read_directory_at(int dir_fd, const char* name, FinalLink link,
                                                          NameOrder order) {
  const int no_follow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  // O_RDONLY rather than O_PATH, since reading entries needs a descriptor open for reading.
  SortedDirectory opened{UniqueFd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC)), {}};
  if (!opened.dir) return std::unexpected(OsError::last());
  if (auto read = opened.listing.read(opened.fd()); !read) return std::unexpected(std::move(read.error()));
  if (order == NameOrder::Bytes) opened.listing.sort();
  return opened;
}

}  // namespace vorpel::detail
