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

  bool Append(std::string_view record, std::string& reason) override {
    // O_APPEND places each write at the end as one step, so the record goes out in one write.
    // Only a write cut short (a signal, or the disk filling up) leaves more to write; then the
    // next write says why it stopped, and what did get out is cut off again.
    std::size_t done = 0;
    off_t start = -1;  // where the record began
    off_t end = -1;    // where the last piece of it ended
    while (done < record.size()) {
      const ssize_t n = ::write(fd_.get(), record.data() + done, record.size() - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        reason = n < 0 ? std::strerror(errno) : std::string("nothing could be written");
        if (done > 0) CutBack(start, end);
        return false;
      }
      const off_t after = ::lseek(fd_.get(), 0, SEEK_CUR);
      if (done == 0) {
        start = after < 0 ? -1 : after - n;
      } else if (after < 0 || after - n != end) {
        start = -1;  // another writer came between the pieces: nothing is cut then
      }
      end = after;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  // Cuts the file back to `start` if it still ends at `end`, where the pieces of the record
  // ended: what another run appended behind them stays.
  void CutBack(off_t start, off_t end) {
    struct stat info {};
    if (start < 0 || ::fstat(fd_.get(), &info) != 0 || info.st_size != end) return;
    while (::ftruncate(fd_.get(), start) != 0 && errno == EINTR) {
    }
  }

  posix::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& reason) {
  // The trace shows everything that went over the line: the owner alone may read a new one.
  // O_NOFOLLOW: a link in the trace's place is refused, never followed to whatever it names.
  // O_NONBLOCK: a FIFO must not hold the run (and the port) until a reader comes; without one
  // it fails to open, with one it is refused below.
  posix::UniqueFd fd(::open(path.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW |
                                O_NONBLOCK,
                            0600));
  if (!fd.valid()) {
    const int error = errno;
    struct stat info {};
    if (error == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      reason = kAppendFileIsLink;
    } else if (error == ENXIO) {
      reason = kAppendFileNotRegular;  // a FIFO without a reader, a socket, a device not there
    } else {
      reason = std::strerror(error);
    }
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = kAppendFileNotRegular;
    return nullptr;
  }
  // A regular file never blocks; the flag is dropped all the same, as it was only for the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixAppendFile>(std::move(fd));
}

}  // namespace nivra::platform
