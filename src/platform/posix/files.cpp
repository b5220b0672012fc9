// The script file, the list files and the error log on POSIX systems.

#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/posix/file_replacement.hpp"
#include "platform/posix/pending_file.hpp"
#include "platform/posix/shared_folder.hpp"
#include "platform/posix/unique_fd.hpp"

namespace nivra::platform {

namespace {

using posix::FolderOf;
using posix::UniqueFd;
using posix::WriteAll;

// Flushes the folder so that a rename or a new name in it survives a power cut.
void SyncFolder(const std::string& path) {
  UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

std::string Reason(int error) { return std::strerror(error); }

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// The entry of `folder` named `name` without regard to case; the first in byte order when
// several match, so the choice does not depend on the order of the folder.
std::string MatchInFolder(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return {};
  std::string best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (SameIgnoringCase(candidate, name) && (best.empty() || candidate < best)) best = candidate;
  }
  ::closedir(dir);
  return best;
}

}  // namespace

std::string FindFileIgnoringCase(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  // Resolve one component after the other, each as given when it exists, else by case.
  std::string resolved = path.front() == '/' ? "/" : "";
  std::size_t pos = path.front() == '/' ? 1 : 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    std::string next = resolved + part;
    if (!Exists(next) && part != "." && part != "..") {
      const std::string match = MatchInFolder(resolved, part);
      if (match.empty()) return path;
      next = resolved + match;
    }
    resolved = next;
    if (end < path.size()) resolved += '/';
  }
  return resolved;
}

FileRead ReadRegularFile(const std::string& path, std::size_t limit, std::string& bytes) {
  bytes.clear();
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    return errno == ENOENT || errno == ENOTDIR ? FileRead::kMissing : FileRead::kFailed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return FileRead::kFailed;
  if (!S_ISREG(info.st_mode)) return FileRead::kNotRegular;
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return FileRead::kTooLarge;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      bytes.clear();
      return FileRead::kFailed;
    }
    if (n == 0) return FileRead::kRead;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {  // it grew while it was read
      bytes.clear();
      return FileRead::kTooLarge;
    }
  }
}

std::string ReplaceFile(const std::string& path, std::string_view bytes) {
  // The settings file's rules: a link's target is replaced and the link stays; the file keeps
  // its owner, group and permissions, or is written in place; a write-protected file stays.
  const posix::WriteTarget target = posix::ReplaceTarget(path);
  if (!target.refusal.empty()) return target.refusal;
  struct stat info {};
  const bool exists = ::stat(target.path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) return Reason(errno);
  if (exists && !S_ISREG(info.st_mode)) return "not a regular file";
  if (exists && posix::WriteProtected(target.path, info)) return Reason(EACCES);
  if (exists) {
    if (std::string refusal = posix::ExistingFileRefusal(target.path, info, path);
        !refusal.empty()) {
      return refusal;
    }
  }
  // The data reaches the disk before the rename, and the rename before this returns.
  if (const int error = posix::ReplaceKeeping(target.path, bytes, exists ? &info : nullptr,
                                              /*flush=*/true);
      error != 0) {
    return Reason(error);
  }
  SyncFolder(target.path);
  return {};
}

struct FileReplacement::State {
  std::string path;
  std::string target;  // the file the link leads to, or the path itself
  struct stat existing {};
  bool exists = false;
  // Streamed: the bytes go to `next`. Otherwise they are kept in `memory` for ReplaceFile, which
  // then says why the file cannot be replaced, or writes it in place.
  bool streamed = false;
  posix::PendingFile next;
  std::string memory;
  int error = 0;  // the first failed write
  bool committed = false;
};

FileReplacement::FileReplacement(const std::string& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = path;
  // A refused file is kept in memory: Commit hands it to ReplaceFile, which says why.
  posix::WriteTarget target = posix::ReplaceTarget(path);
  if (!target.refusal.empty()) return;
  s.target = std::move(target.path);
  s.exists = ::stat(s.target.c_str(), &s.existing) == 0;
  if (!s.exists && errno != ENOENT) return;
  if (s.exists && (!S_ISREG(s.existing.st_mode) || posix::WriteProtected(s.target, s.existing) ||
                   !posix::ExistingFileRefusal(s.target, s.existing, path).empty())) {
    return;
  }
  bool write_in_place = false;
  s.streamed = posix::StartReplacement(s.next, s.target, s.exists ? &s.existing : nullptr,
                                       write_in_place) == 0;
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::Write(std::string_view bytes) {
  State& s = *state_;
  if (s.committed || s.error != 0) return;
  if (!s.streamed) {
    s.memory.append(bytes);
  } else if (!WriteAll(s.next.fd(), bytes)) {
    s.error = errno;
  }
}

std::string FileReplacement::Commit() {
  State& s = *state_;
  if (s.committed) return Reason(EINVAL);
  s.committed = true;
  if (!s.streamed) return ReplaceFile(s.path, s.memory);
  if (s.error != 0) return Reason(s.error);
  if (::fsync(s.next.fd()) != 0) return Reason(errno);
  // A file that cannot be renamed over (a single-file mount point) is written in place, as
  // ReplaceFile does: the bytes are read back from the new version for it.
  UniqueFd reread;
  if (s.exists) {
    reread.reset(
        ::open(("/proc/self/fd/" + std::to_string(s.next.fd())).c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (const int error = s.next.Commit(); error != 0) {
    if (!s.exists || !posix::ReplacementRefused(error) || !reread.valid()) return Reason(error);
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n =
          ::pread(reread.get(), buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Reason(errno);
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return ReplaceFile(s.path, bytes);
  }
  SyncFolder(s.target);
  return {};
}

std::string SharedFolderRefusal(const std::string& path) {
  return posix::ResolveWriteTarget(path, /*follow_last=*/true).refusal;
}

bool AppendLine(const std::string& path, std::string_view line, std::string_view header_line,
                std::string* reason) {
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  // A link is followed only under the rules for shared folders; then the file is opened by the
  // name it resolved to, never through a link again.
  const posix::WriteTarget target = posix::ResolveWriteTarget(path, /*follow_last=*/true);
  if (!target.refusal.empty()) {
    why = target.refusal;
    return false;
  }
  bool created = true;
  // O_NONBLOCK: a FIFO in the log's place must not hold the run (and the port) until some
  // reader comes; without one it fails to open, with one it is refused below.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  UniqueFd fd(::open(target.path.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
  if (!fd.valid() && errno == EEXIST) {
    created = false;
    fd.reset(::open(target.path.c_str(), kFlags));
  }
  if (!fd.valid()) {
    why = errno == ENXIO ? "not a regular file" : Reason(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  // What was opened counts: a file put in place after the name was resolved is caught here.
  if (std::string refusal = posix::ExistingFileRefusal(target.path, info, path); !refusal.empty()) {
    why = std::move(refusal);
    return false;
  }
  ::flock(fd.get(), LOCK_EX);  // other writers wait; released when the file is closed
  std::string record;
  if (created) record.append(header_line);
  record.append(line);
  const bool written = WriteAll(fd.get(), record) && ::fsync(fd.get()) == 0;
  if (!written) why = Reason(errno);
  if (created) SyncFolder(target.path);
  return written;
}

}  // namespace nivra::platform
