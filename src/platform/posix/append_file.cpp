// The line trace's file on POSIX systems.

#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.hpp"

namespace nivra::platform {

namespace {

class PosixAppendFile : public AppendFile {
 public:
  explicit PosixAppendFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  bool Append(std::string_view record) override {
    // O_APPEND places each write at the end as one step; a write cut short by a signal goes on
    // where it stopped (a regular file rarely does that).
    while (!record.empty()) {
      const ssize_t n = ::write(fd_.get(), record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      record.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  posix::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& reason) {
  // The trace shows everything that went over the line: the owner alone may read a new one.
  posix::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    reason = std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "not a regular file";
    return nullptr;
  }
  return std::make_unique<PosixAppendFile>(std::move(fd));
}

}  // namespace nivra::platform
