#include "platform/posix/pending_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

namespace nivra::platform::posix {

namespace {

// Part of the target's name is enough to tell whose temporary it is, and keeps the name short.
constexpr std::size_t kBaseLength = 64;
constexpr std::size_t kTokenLength = 16;
constexpr std::string_view kSuffix = ".tmp";
// Names are random; running out of them means something else is wrong with the folder.
constexpr int kNameAttempts = 32;

struct Place {
  std::string folder;  // as given to open(): "." for a bare name
  std::string prefix;  // ".<name>.~"
};

Place PlaceOf(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  // Built by appending: GCC 12 at -O3 sees a false overlap in the concatenating forms.
  Place place;
  if (slash == std::string::npos) {
    place.folder.assign(1, '.');
  } else if (slash == 0) {
    place.folder.assign(1, '/');
  } else {
    place.folder.assign(target, 0, slash);
  }
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  place.prefix.push_back('.');
  place.prefix.append(target, base, kBaseLength);
  place.prefix.append(".~");
  return place;
}

std::string InFolder(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTokenLength + kSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  for (const char c : name.substr(prefix.size(), kTokenLength)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

std::uint64_t RandomToken() {
  // The kernel's generator keeps no state in the process, so a forked child draws names of its
  // own; the engine below is for a kernel without it.
  std::uint64_t token = 0;
  if (::getrandom(&token, sizeof token, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof token)) {
    return token;
  }
  static std::mutex mutex;
  static std::mt19937_64 engine;
  static pid_t seeded_for = 0;
  std::lock_guard lock(mutex);
  // A forked child would otherwise draw the same names as its parent.
  if (const pid_t pid = ::getpid(); pid != seeded_for) {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), static_cast<unsigned>(pid)};
    engine.seed(seed);
    seeded_for = pid;
  }
  return engine();
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` in `folder` is still the file open as `fd`.
bool NameIsFile(int folder, const char* name, int fd) {
  struct stat by_name {}, by_fd {};
  return ::fstatat(folder, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && SameFile(by_name, by_fd);
}

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// Each process clears a target's leftovers once, before its first write of it: a settings run
// writes the same file five times.
void RemoveStaleTemporariesOnce(const std::string& target) {
  static std::mutex mutex;
  static std::set<std::string> done;
  {
    std::lock_guard lock(mutex);
    if (!done.insert(target).second) return;
  }
  RemoveStaleTemporaries(target);
}

}  // namespace

int RemoveStaleTemporaries(const std::string& target) {
  const Place place = PlaceOf(target);
  std::unique_ptr<DIR, FolderCloser> folder(::opendir(place.folder.c_str()));
  if (!folder) return 0;
  const int folder_fd = ::dirfd(folder.get());
  int removed = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!IsTemporaryName(entry->d_name, place.prefix)) continue;
    UniqueFd fd(::openat(folder_fd, entry->d_name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A free lock means the writer is gone: the kernel released it when the writer died. While
    // this lock is held no writer can take the name over, so the name still being this file
    // proves it is the dead writer's.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!NameIsFile(folder_fd, entry->d_name, fd.get())) continue;
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

PendingFile::~PendingFile() {
  // The lock is still held, so the name is this file's own.
  if (!name_.empty()) ::unlink(name_.c_str());
}

std::string PendingFile::NextName() {
  char token[kTokenLength + 1];
  std::snprintf(token, sizeof token, "%016llx",
                static_cast<unsigned long long>(token_ ? token_() : RandomToken()));
  return InFolder(folder_, prefix_ + token + std::string(kSuffix));
}

int PendingFile::Open(const std::string& target, mode_t mode, const PendingFileOptions& options) {
  const Place place = PlaceOf(target);
  target_ = target;
  folder_ = place.folder;
  prefix_ = place.prefix;
  token_ = options.token;
  RemoveStaleTemporariesOnce(target);

  // An unnamed file needs /proc to be linked into the folder later (the other way, linkat with
  // AT_EMPTY_PATH, is for privileged processes only).
  if (options.unnamed && ::access("/proc/self/fd", X_OK) == 0) {
    fd_.reset(::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_.valid()) {
      // Taken before the file gets a name, so the name is never seen unlocked.
      if (::flock(fd_.get(), LOCK_EX) != 0) {
        const int error = errno;
        fd_.reset();
        return error;
      }
      return 0;
    }
    // File systems without unnamed files say so in different ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  return OpenNamed(mode);
}

int PendingFile::OpenNamed(mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = NextName();
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                       mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;  // another writer's, or a dead one's: take another name
      return errno;
    }
    // Between the create and the lock a cleaner may have taken the file for a dead writer's and
    // removed it: a lock that is busy, or a name that no longer leads here, means try again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!NameIsFile(AT_FDCWD, name.c_str(), fd.get())) continue;
    fd_ = std::move(fd);
    name_ = std::move(name);
    return 0;
  }
  return EEXIST;
}

int PendingFile::LinkUnnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = NextName();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int PendingFile::Commit() {
  if (!fd_.valid()) return EBADF;
  // A file can be renamed over another one only from a name of its own.
  if (name_.empty()) {
    if (const int error = LinkUnnamed(); error != 0) {
      fd_.reset();
      return error;
    }
  }
  if (::rename(name_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(name_.c_str());
    name_.clear();
    fd_.reset();
    return error;
  }
  name_.clear();
  fd_.reset();
  return 0;
}

int PendingFile::CommitNew() {
  if (!fd_.valid()) return EBADF;
  int error = 0;
  if (name_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      error = errno;
    }
  } else {
    if (::link(name_.c_str(), target_.c_str()) != 0) error = errno;
    ::unlink(name_.c_str());
    name_.clear();
  }
  fd_.reset();
  return error;
}

}  // namespace nivra::platform::posix
