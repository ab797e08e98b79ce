#include "core/activation/tree_copy.hpp"

#include "core/activation/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/os/entry_status.hpp"
#include "core/os/file_kind.hpp"
#include "core/os/path.hpp"
#include "core/os/path_text.hpp"
#include "core/os/tree_walk.hpp"
#include "core/os/unique_fd.hpp"

// The copy opens each directory once and works relative to its descriptor,
// never re-resolving a long path per entry; every name is opened with
// O_NOFOLLOW (or read with AT_SYMLINK_NOFOLLOW), so a symbolic link met
// anywhere is handled as the link itself. Paths are kept as text only for
// the messages.

namespace vorpel {
namespace {

constexpr mode_t kPermissionBits = 07777;

std::unexpected<CoreError> fail_path(std::string_view format_text, std::string_view path) {
  return fail(fmt::format(fmt::runtime(format_text), display_path(path)));
}

// --- bytes of a regular file -------------------------------------------------

std::expected<void, OsError> copy_by_reading(int in, int out) {
  constexpr std::size_t kBufferSize = std::size_t{1} << 17;
  const auto buffer = std::make_unique<char[]>(kBufferSize);
  while (true) {
    const ssize_t got = ::read(in, buffer.get(), kBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError::last());
      }
      done += put;
    }
  }
}

// Errors with which the kernel declines copy_file_range for this pair of
// files (another file system, a file system without support, an old
// kernel); the plain loop does the work then.
bool kernel_copy_declined(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM || err == EBADF;
}

// Both descriptors are at offset 0; `size` is the size of the file opened
// as `in`. Once that many bytes are copied the copy ends without asking for
// more: a file that grew since it was opened is copied as it was then.
std::expected<void, OsError> copy_bytes(int in, int out, off_t size) {
  constexpr off_t kChunk = off_t{1} << 30;
  bool copied_any = false;
  off_t left = size;
  while (size == 0 || left > 0) {
    const off_t want = size == 0 ? kChunk : std::min(left, kChunk);
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(want), 0);
    if (n > 0) {
      copied_any = true;
      left -= n;
      continue;
    }
    if (n == 0) {
      // Some file systems (procfs and the like) claim an immediate end for
      // files that do have bytes; read() has the last word on those.
      if (!copied_any) break;
      return {};  // the file shrank since it was opened
    }
    if (errno == EINTR) continue;
    if (!kernel_copy_declined(errno)) return std::unexpected(OsError::last());
    break;
  }
  if (size > 0 && left == 0) return {};
  return copy_by_reading(in, out);
}

// The mask the system applies to the bits a file is created with. There is
// no call that only reads it, so it is read once (and put back at once).
mode_t creation_mask() {
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

// Whether a file created with the permission bits of `bits` ends with
// other bits once written, so that they must be set after the bytes: the
// mask takes some away, and writing clears set-user-id and set-group-id.
bool bits_need_setting(mode_t bits) { return (bits & ~mode_t{0777}) != 0 || (bits & creation_mask()) != 0; }

// Names of the files a Profile's bytes are written to before they are
// renamed over their targets. The process id keeps two processes apart;
// within the directory of a copied tree, a name its source holds is never
// used (see TreeCopy::temporary_name).
std::string temporary_name(unsigned attempt) {
  static const pid_t pid = ::getpid();  // asked once: the system call is not cached
  return fmt::format(".vorpel-{}-{}.part", pid, attempt);
}

constexpr unsigned kTemporaryAttempts = 32;

// --- the two copies ----------------------------------------------------------

enum class Flavor {
  Backup,   // files, directories and links; directory bits set last
  Profile,  // files and directories only; directory bits set first
};

// The target side of a directory being copied; the walk holds the source.
struct TargetLevel {
  UniqueFd out;  // O_PATH: a handle for the *at calls below whatever the bits are
  mode_t bits = 0;
  std::size_t target_size = 0;  // where the directory's text ends in target_
};

class TreeCopy {
 public:
  // `source` and `target` are the texts for messages; `src` and `dst` the
  // places the system is given (a directory descriptor and a name, or
  // AT_FDCWD and the whole path).
  TreeCopy(Flavor flavor, FileWrites writes, const std::string& source, const std::string& target, At src, At dst,
           std::optional<DirIdentity> never_enter)
      : flavor_(flavor),
        writes_(writes),
        src_(src),
        dst_(dst),
        target_given_(target),
        never_enter_(never_enter),
        walk_(source),
        target_(target) {}

  Status run() {
    struct stat st {};
    if (!stat_at(src_, st)) return fail_errno(walk_.path());
    if (file_kind(st.st_mode) != FileKind::Directory) return copy_leaf(src_, dst_, st);
    if (writes_ == FileWrites::WholeByRename) return copy_whole(st);
    if (auto entered = enter_directory(src_, dst_, st, /*top=*/true); !entered) return entered;
    return copy_entries();
  }

 private:
  Status copy_entries() {
    while (true) {
      switch (walk_.next()) {
        case TreeWalk<TargetLevel>::Step::End: return {};
        case TreeWalk<TargetLevel>::Step::Leave:
          if (auto finished = finish_directory(); !finished) return finished;
          break;
        case TreeWalk<TargetLevel>::Step::Entry: {
          const TargetLevel& level = walk_.innermost();
          target_.resize(level.target_size);
          append_path(target_, walk_.name());
          const At child{walk_.dir_fd(), walk_.c_name()};
          const At child_target{level.out.get(), walk_.c_name()};
          if (walk_.listed_type() == DT_REG) {
            if (auto copied = copy_file(child, child_target, /*listed_only=*/true); !copied) return copied;
            break;
          }
          struct stat st {};
          if (!stat_at(child, st)) return fail_errno(walk_.path());
          if (file_kind(st.st_mode) == FileKind::Directory) {
            if (auto entered = enter_directory(child, child_target, st, /*top=*/false); !entered) return entered;
          } else if (auto copied = copy_leaf(child, child_target, st); !copied) {
            return copied;
          }
          break;
        }
      }
    }
  }

  // A directory written whole under a temporary name beside the target,
  // made here with the source's bits, and renamed into place once every
  // entry is in it. Its files are new, so they are written in place.
  Status copy_whole(const struct stat& st) {
    const mode_t bits = st.st_mode & kPermissionBits;
    std::string temp_os;
    bool made = false;
    for (unsigned attempt = 0; attempt < kTemporaryAttempts && !made; ++attempt) {
      temp_os = beside(dst_, temporary_name(attempt));
      made = ::mkdirat(dst_.dir, temp_os.c_str(), bits & 0777) == 0;
      if (!made && errno != EEXIST) return fail_errno(target_);
    }
    if (!made) return fail(fmt::format("cannot create unique temporary directory for {}", display_path(target_)));
    const At final_place = dst_;
    const At temp{dst_.dir, temp_os.c_str()};
    const auto discard = [&](std::unexpected<CoreError> error) {
      (void)remove_backup_at(temp, target_given_);
      return error;
    };
    writes_ = FileWrites::InPlace;
    dst_ = temp;
    Status copied = enter_directory(src_, temp, st, /*top=*/true, /*created=*/true);
    if (copied) copied = copy_entries();
    dst_ = final_place;
    if (!copied) return discard(std::unexpected(std::move(copied.error())));
    if (::renameat2(temp.dir, temp.name, final_place.dir, final_place.name, RENAME_NOREPLACE) != 0) {
      return discard(fail_errno(target_given_));
    }
    return {};
  }

  // The name `name` in the directory of `at`: relative to its descriptor,
  // or beside the path at the top.
  static std::string beside(At at, std::string name) {
    if (at.dir != AT_FDCWD) return name;
    const auto parent = parent_path(at.name);
    return parent ? join_path(*parent, name) : name;
  }

  // Everything but a directory.
  Status copy_leaf(At src, At dst, const struct stat& st) {
    switch (file_kind(st.st_mode)) {
      case FileKind::Directory: break;  // entered by the caller
      case FileKind::Regular: return copy_file(src, dst, /*listed_only=*/false);
      case FileKind::Symlink:
        if (flavor_ == Flavor::Profile) {
          return fail_path("profile content may not contain symbolic link {}", walk_.path());
        }
        return copy_link(src, dst, st);
      case FileKind::Other: return unsupported();
    }
    return {};
  }

  std::unexpected<CoreError> unsupported() const {
    return fail_path(flavor_ == Flavor::Profile ? "unsupported profile content {}" : "unsupported backup target {}",
                     walk_.path());
  }

  // An existing directory at the target is merged into; anything else there,
  // a link to a directory included, is refused. `created` tells whether
  // this made the directory, with `mode`. Its parent is in place: the
  // caller's at the top, the copy's below.
  Status make_target_directory(At dst, mode_t mode, bool& created) {
    created = false;
    if (::mkdirat(dst.dir, dst.name, mode) == 0) {
      created = true;
      return {};
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && stat_at(dst, st) && S_ISDIR(st.st_mode)) return {};
    return fail_io(target_, OsError::from_errno(err));
  }

  Status enter_directory(At src, At dst, const struct stat& st, bool top, bool created = false) {
    if (never_enter_ && st.st_dev == never_enter_->dev && st.st_ino == never_enter_->ino) {
      // The backup lies in there: copying it would copy the copy.
      return fail_io(walk_.path(), OsError::custom("the state directory cannot be copied into its own backup"));
    }
    const mode_t bits = st.st_mode & kPermissionBits;
    // A Profile's directory is made with its bits at once (they are set
    // before any entry is copied); a backup's gets them last, so it is
    // made open to the copy.
    const mode_t mode = flavor_ == Flavor::Profile ? (bits & 0777) : 0777;
    if (!created) {
      if (auto made = make_target_directory(dst, mode, created); !made) return made;
    }
    UniqueFd out(::openat(dst.dir, dst.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return fail_errno(target_);
    // Made here below a directory of the copy, it has them already unless
    // the mask took some away, they hold more than the permission bits, or
    // it took set-group-id from its parent. The top's parent is not the
    // copy's, so the top's bits are always set.
    const bool exact = created && !top && !bits_need_setting(bits) && (walk_.innermost().bits & S_ISGID) == 0;
    if (flavor_ == Flavor::Profile && !exact && !chmod_no_follow(dst, bits)) return fail_errno(target_);
    TargetLevel level{std::move(out), bits, target_.size()};
    auto entered = top ? walk_.enter_top(src.dir, src.name, detail::FinalLink::Refuse, std::move(level))
                       : walk_.enter(std::move(level));
    if (!entered) return fail_io(walk_.path(), std::move(entered.error()));
    return {};
  }

  // All entries of the directory just left are copied.
  Status finish_directory() {
    const TargetLevel& left = walk_.left();
    target_.resize(left.target_size);
    if (flavor_ == Flavor::Backup) {
      At dst = dst_;
      if (walk_.depth() > 0) dst = At{walk_.innermost().out.get(), walk_.c_name()};
      if (!chmod_no_follow(dst, left.bits)) return fail_errno(target_);
    }
    return {};
  }

  // Every failure here concerns the target, whichever file it comes from.
  // The status is read from the opened file, so what was opened is what
  // gets copied: a pipe or device swapped in since the listing would read
  // as an empty file. `listed_only` says the kind came from the listing
  // alone: a link that has taken the file's place since is then copied (or
  // refused) as a link.
  Status copy_file(At src, At dst, bool listed_only) {
    // O_NONBLOCK: should a pipe have taken a file's place, fail rather than wait.
    const UniqueFd in(::openat(src.dir, src.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
      struct stat st {};
      if (listed_only && errno == ELOOP && stat_at(src, st)) return copy_leaf(src, dst, st);
      return fail_errno(target_);
    }
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) return fail_errno(target_);
    if (!S_ISREG(opened.st_mode)) return unsupported();
    const mode_t bits = opened.st_mode & kPermissionBits;
    // A file inside a tree written whole is new: the copy writes it in place.
    if (writes_ != FileWrites::InPlace) return write_by_rename(in.get(), dst, opened.st_size, bits);
    return write_in_place(in.get(), dst, opened.st_size, bits);
  }

  // Created with its bits where the system keeps them as given; set after
  // the bytes otherwise (writing clears set-user-id and set-group-id).
  Status fill(int in, int out, off_t size, mode_t bits, bool created) {
    if (auto copied = copy_bytes(in, out, size); !copied) return fail_io(target_, std::move(copied.error()));
    if ((!created || bits_need_setting(bits)) && ::fchmod(out, bits) != 0) return fail_errno(target_);
    return {};
  }

  // Into a backup or a snapshot being built, which are only named once
  // complete. An existing file is
  // truncated and written over; a link there is refused, not written through.
  Status write_in_place(int in, At dst, off_t size, mode_t bits) {
    constexpr int kWrite = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    UniqueFd out(::openat(dst.dir, dst.name, kWrite | O_EXCL, bits & 0777));
    if (!out && errno == EEXIST) {
      created = false;
      out.reset(::openat(dst.dir, dst.name, kWrite | O_TRUNC, 0600));
    }
    if (!out) return fail_errno(target_);
    return fill(in, out.get(), size, bits, created);
  }

  // Into HOME: the bytes go to a new file beside the target,
  // which takes the target's place with one rename once complete, so no
  // partial file ever stands at a target. A failure removes that file. An
  // existing file at the target is replaced; a link or a directory there
  // is refused.
  Status write_by_rename(int in, At dst, off_t size, mode_t bits) {
    // Beside the target: in its open directory, or by path at the top.
    std::string temp_os;
    At temp{dst.dir, nullptr};
    UniqueFd out;
    for (unsigned attempt = 0; attempt < kTemporaryAttempts && !out; ++attempt) {
      std::string name = temporary_name(attempt);
      if (source_holds(name)) continue;
      if (dst.dir == AT_FDCWD) {
        const auto parent = parent_path(dst.name);
        temp_os = parent ? join_path(*parent, name) : name;
      } else {
        temp_os = std::move(name);
      }
      out.reset(::openat(dst.dir, temp_os.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits & 0777));
      if (!out && errno != EEXIST) return fail_errno(target_);
    }
    if (!out) return fail(fmt::format("cannot create unique temporary file for {}", display_path(target_)));
    temp.name = temp_os.c_str();
    const auto discard = [&](std::unexpected<CoreError> error) {
      (void)::unlinkat(temp.dir, temp.name, 0);
      return error;
    };
    if (auto filled = fill(in, out.get(), size, bits, /*created=*/true); !filled) {
      return discard(std::unexpected(std::move(filled.error())));
    }
    out.reset();
    if (::renameat2(temp.dir, temp.name, dst.dir, dst.name, RENAME_NOREPLACE) == 0) return {};
    if (errno != EEXIST && errno != EINVAL) return discard(fail_errno(target_));
    // Something is there already (or the system cannot tell without a look).
    struct stat st {};
    int refusal = 0;
    if (!stat_at(dst, st)) {
      if (errno != ENOENT) return discard(fail_errno(target_));
    } else if (S_ISLNK(st.st_mode)) {
      refusal = ELOOP;
    } else if (S_ISDIR(st.st_mode)) {
      refusal = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
      refusal = EEXIST;
    }
    if (refusal != 0) return discard(fail_io(target_, OsError::from_errno(refusal)));
    if (::renameat(temp.dir, temp.name, dst.dir, dst.name) != 0) return discard(fail_errno(target_));
    return {};
  }

  // Whether the source directory being copied holds `name`, which the copy
  // would then write beside the target.
  bool source_holds(std::string_view name) const { return walk_.depth() > 0 && walk_.innermost_holds(name); }

  Status copy_link(At src, At dst, const struct stat& st) {
    std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256;
    while (true) {
      link_text_.resize(size);
      const ssize_t n = ::readlinkat(src.dir, src.name, link_text_.data(), size);
      if (n < 0) return fail_errno(walk_.path());
      if (static_cast<std::size_t>(n) < size) {
        link_text_.resize(static_cast<std::size_t>(n));
        break;
      }
      size *= 2;  // the link grew since its kind was read
    }
    if (::symlinkat(link_text_.c_str(), dst.dir, dst.name) != 0) return fail_errno(target_);
    return {};
  }

  Flavor flavor_;
  FileWrites writes_;
  At src_;  // the tops as handed to the system
  At dst_;
  const std::string& target_given_;
  std::optional<DirIdentity> never_enter_;
  TreeWalk<TargetLevel> walk_;  // the source side, with its text for messages
  std::string target_;          // the target being worked on, for messages
  std::string link_text_;
};

}  // namespace

Status copy_backup_tree_at(At source, const std::string& source_text, At target, const std::string& target_text,
                           std::optional<DirIdentity> never_enter) {
  return TreeCopy(Flavor::Backup, FileWrites::InPlace, source_text, target_text, source, target, never_enter).run();
}

Status copy_profile_content_at(At source, const std::string& source_text, At target, const std::string& target_text,
                               FileWrites writes) {
  return TreeCopy(Flavor::Profile, writes, source_text, target_text, source, target, std::nullopt).run();
}

}  // namespace vorpel
