#include "platform/posix/file_replacement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/pending_file.hpp"
#include "platform/posix/unique_fd.hpp"

namespace nivra::platform::posix {

namespace {

// The outcome of an attempt to replace: done, or the errno and whether the file may still be
// written in place.
struct Attempt {
  int error = 0;
  bool write_in_place = false;
};

// Replaces the file at `path` by `content` in one step. `existing` is the file being replaced:
// the new file must have its owner, group and permissions, or the file is written in place.
Attempt Replace(const std::string& path, std::string_view content, const struct stat* existing,
                bool flush) {
  PendingFile next;
  bool write_in_place = false;
  if (const int error = StartReplacement(next, path, existing, write_in_place); error != 0) {
    return Attempt{error, write_in_place};
  }
  if (!WriteAll(next.fd(), content) || (flush && ::fsync(next.fd()) != 0)) return Attempt{errno};
  if (const int error = next.Commit(); error != 0) {
    return Attempt{error, existing != nullptr && ReplacementRefused(error)};
  }
  return Attempt{};
}

// Writes `content` over the file itself, as the profile functions do. `loaded` is the file as it
// was found; a file that was replaced meanwhile is not written. 0 or the errno.
int WriteInPlace(const std::string& path, std::string_view content, const struct stat& loaded,
                 bool flush) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || info.st_dev != loaded.st_dev || info.st_ino != loaded.st_ino) {
    return EAGAIN;  // no longer the file that was found
  }
  const auto size = static_cast<off_t>(content.size());
  // Room first: a full disk then fails the write before a byte of the old text is touched.
  if (size > info.st_size && ::fallocate(fd.get(), 0, 0, size) != 0 && errno != EOPNOTSUPP) {
    return errno;
  }
  off_t offset = 0;
  while (offset < size) {
    const ssize_t n = ::pwrite(fd.get(), content.data() + offset,
                               static_cast<std::size_t>(size - offset), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    offset += n;
  }
  if (::ftruncate(fd.get(), size) != 0) return errno;
  if (flush && ::fsync(fd.get()) != 0) return errno;
  // A late write error shows up at the close.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

}  // namespace

int StartReplacement(PendingFile& next, const std::string& path, const struct stat* existing,
                     bool& write_in_place) {
  write_in_place = false;
  const auto refused = [existing, &write_in_place](int error) {
    write_in_place = existing != nullptr && ReplacementRefused(error);
    return error;
  };
  // A new file gets the usual 0666 less the umask. A replacement starts with no more than the
  // old file's permissions, so a private file's text is never readable by others on the way.
  const mode_t mode = existing != nullptr ? existing->st_mode & 0777 : 0666;
  if (const int error = next.Open(path, mode); error != 0) return refused(error);
  if (existing != nullptr) {
    struct stat made {};
    if (::fstat(next.fd(), &made) != 0) return errno;
    // Only a privileged process can give a file away; for anyone else this fails, and the check
    // below sends the write in place.
    if (made.st_uid != existing->st_uid || made.st_gid != existing->st_gid) {
      [[maybe_unused]] const int ignored = ::fchown(next.fd(), existing->st_uid, existing->st_gid);
    }
    // After the owner: a change of owner clears the set-id bits.
    [[maybe_unused]] const int ignored = ::fchmod(next.fd(), existing->st_mode & 07777);
    if (::fstat(next.fd(), &made) != 0) return errno;
    if (made.st_uid != existing->st_uid || made.st_gid != existing->st_gid ||
        (made.st_mode & 07777) != (existing->st_mode & 07777)) {
      write_in_place = true;
      return EPERM;
    }
  }
  return 0;
}

bool ReplacementRefused(int error) {
  return error == EACCES || error == EPERM || error == EBUSY || error == EXDEV || error == EROFS;
}

WriteTarget ReplaceTarget(const std::string& path) {
  return ResolveWriteTarget(path, /*follow_last=*/true);
}

bool WriteProtected(const std::string& path, const struct stat& info) {
  return (info.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
}

int ReplaceKeeping(const std::string& path, std::string_view content, const struct stat* existing,
                   bool flush) {
  const Attempt attempt = Replace(path, content, existing, flush);
  if (attempt.error == 0) return 0;
  if (!attempt.write_in_place) return attempt.error;
  return WriteInPlace(path, content, *existing, flush);
}

}  // namespace nivra::platform::posix
