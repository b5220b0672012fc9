// New files that never take another's place, and the regular files of a folder, on POSIX
// systems: what keeps a list per run.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.hpp"
#include "platform/posix/pending_file.hpp"
#include "platform/posix/shared_folder.hpp"
#include "platform/posix/unique_fd.hpp"

namespace nivra::platform {

namespace {

using posix::FolderOf;
using posix::UniqueFd;
using posix::WriteAll;

}  // namespace

NewFile PlaceNewFile(const std::string& path, std::string_view bytes, std::string& reason) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return NewFile::kExists;
  // The folder's links are followed under the rules for shared folders, as for every file a run
  // writes; the new name itself is never a link's.
  const posix::WriteTarget target = posix::ResolveWriteTarget(path, /*follow_last=*/false);
  if (!target.refusal.empty()) {
    reason = target.refusal;
    return NewFile::kFailed;
  }
  posix::PendingFile next;
  if (const int error = next.Open(target.path, 0666); error != 0) {
    reason = std::strerror(error);
    return NewFile::kFailed;
  }
  if (!WriteAll(next.fd(), bytes) || ::fsync(next.fd()) != 0) {
    reason = std::strerror(errno);
    return NewFile::kFailed;
  }
  if (const int error = next.CommitNew(); error != 0) {
    if (error == EEXIST) return NewFile::kExists;
    reason = std::strerror(error);
    return NewFile::kFailed;
  }
  // The new name survives a power cut.
  UniqueFd folder(::open(FolderOf(target.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return NewFile::kPlaced;
}

bool ListRegularFiles(const std::string& folder, std::vector<std::string>& names) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return false;
  const int dir_fd = fd.release();  // closedir closes it
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW: a link is what it is, never the file it leads to.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  return true;
}

bool RemoveRegularFile(const std::string& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return false;
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info {};
  if (::fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return false;
  }
  // unlinkat removes the name, never what a link leads to.
  return ::unlinkat(fd.get(), name.c_str(), 0) == 0;
}

std::string MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  struct stat info {};
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return std::strerror(error == EEXIST ? ENOTDIR : error);
}

}  // namespace nivra::platform
