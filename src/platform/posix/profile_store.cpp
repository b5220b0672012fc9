// The settings file on POSIX systems: a small INI reader and editor that behaves like the Windows
// profile functions, so that the same file reads and writes the same way on both systems.
//
// Reading and the text's editing are the system-free rules of profile_text.hpp: the file is read
// once into a ProfileSnapshot, and a write changes one key's line and no other byte, in the
// file's own encoding. The new text is written beside the file and replaces it in one rename, so
// a crash leaves either the old file or the new one, never half of one, and no temporary file
// behind (see PendingFile).
//
// Where a replacement cannot be made, or could not keep what the file is, the file is written in
// place as the profile functions do (the rules of file_replacement.hpp, which the list files
// follow too): a single-file mount point (rename gives EBUSY), a folder the user may not write, a
// file whose owner, group or permissions the writer cannot give a new file. Who owns the file and
// who may write it never change. A file without any write bit is write-protected, for root too.

#include "platform/profile_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/file_replacement.hpp"

namespace nivra::platform {

namespace {

// A settings file is a few hundred bytes; anything past this is not one, and is left alone.
constexpr std::size_t kMaxFileSize = kSettingsFileSizeLimit;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes now and tells whether the close succeeded (a late write error shows up here).
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

enum class LoadStatus { kLoaded, kMissing, kFailed };

struct LoadedFile {
  LoadStatus status = LoadStatus::kFailed;
  std::string text;
  struct stat info {};
  std::string problem;  // why it failed
};

LoadedFile LoadFile(const std::string& path) {
  LoadedFile file;
  // O_NONBLOCK: a FIFO in the file's place must not hang the program; it is rejected below.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) {
    file.status = errno == ENOENT ? LoadStatus::kMissing : LoadStatus::kFailed;
    file.problem = std::strerror(errno);
    return file;
  }
  const std::string too_large = "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB";
  if (::fstat(fd.Get(), &file.info) != 0) {
    file.problem = std::strerror(errno);
    return file;
  }
  if (!S_ISREG(file.info.st_mode)) {
    file.problem = "not a regular file";
    return file;
  }
  if (static_cast<std::uintmax_t>(file.info.st_size) > kMaxFileSize) {
    file.problem = too_large;
    return file;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      file.problem = std::strerror(errno);
      file.text.clear();
      return file;
    }
    if (n == 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
    if (file.text.size() > kMaxFileSize) {  // it grew while we read
      file.problem = too_large;
      file.text.clear();
      return file;
    }
  }
  file.status = LoadStatus::kLoaded;
  return file;
}

class PosixProfileStore final : public ProfileStore {
 public:
  ProfileSnapshot Load(const std::string& file) override {
    LoadedFile loaded = LoadFile(file);
    switch (loaded.status) {
      case LoadStatus::kLoaded:
        return ProfileSnapshot::OfBytes(std::move(loaded.text));
      case LoadStatus::kMissing:
        return {};
      case LoadStatus::kFailed:
        break;
    }
    return ProfileSnapshot::Unreadable(std::move(loaded.problem));
  }

  bool Write(const std::string& file, const std::string& section, const std::string& key,
             const std::string& value) override {
    // A line end in a name or value would turn one key into several lines of the file, and could
    // add keys or sections nobody asked for: such a write is refused.
    for (const std::string* text : {&section, &key, &value}) {
      if (text->find_first_of("\r\n") != std::string::npos) return false;
    }
    // Links are followed, and another user's file is written, under the rules for shared
    // folders only.
    const posix::WriteTarget target = posix::ReplaceTarget(file);
    if (!target.refusal.empty()) return false;
    const LoadedFile loaded = LoadFile(target.path);
    if (loaded.status == LoadStatus::kFailed) return false;
    const bool exists = loaded.status == LoadStatus::kLoaded;
    // A write-protected file stays as it is, even though its folder would allow replacing it, and
    // a file with no write bit at all is write-protected for root as well.
    if (exists && posix::WriteProtected(target.path, loaded.info)) return false;
    if (exists && !posix::ExistingFileRefusal(target.path, loaded.info, file).empty()) return false;
    // The key is written into the text in the file's own encoding; a text that does not decode,
    // or that the names or the value cannot go into unchanged, is not rewritten.
    const std::optional<std::string> edited =
        EditProfileBytes(DecodeProfileBytes(loaded.text), section, key, value);
    if (!edited) return false;
    // A key that already reads so, written as it would be, needs no new file.
    if (exists && *edited == loaded.text) return true;
    // Nothing is flushed to the disk by hand (the profile functions do not either): a flush per
    // key would triple the time of an INI run, and the usual Linux file systems already write a
    // file's data before a rename that replaces another file.
    return posix::ReplaceKeeping(target.path, *edited, exists ? &loaded.info : nullptr,
                                 /*flush=*/false) == 0;
  }
};

}  // namespace

std::unique_ptr<ProfileStore> MakeProfileStore() { return std::make_unique<PosixProfileStore>(); }

}  // namespace nivra::platform
