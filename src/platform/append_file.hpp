#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A file that a run appends records to while it goes on: the line trace. One definition per
// platform (platform/posix, platform/win32).
namespace nivra::platform {

// Every Append is one write to the end of the file, so the records of two runs that append to
// the same file at once never mix inside a record. Not synchronised: the caller serialises.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes `record` at the end of the file, whole or not at all: when only a part of it could
  // be written (a full disk), that part is cut off again, so the file still ends where the last
  // whole record ended. False when it could not be written, with the system's reason (UTF-8,
  // "No space left on device") in `reason`.
  virtual bool Append(std::string_view record, std::string& reason) = 0;

  // Keeps the file below `limit` bytes; called before `bytes` more are appended. When they
  // would take the file past it, the file is renamed to "<path>.1" (one generation kept: an
  // older one is replaced) and a new one begun at the path. Runs that append to the same file
  // at once take the file's own lock for the step and look again under it: the one that finds
  // the path already naming another file (renamed by another run) only moves on to that one.
  // `renewed` tells whether the next record goes to another file than the last one did. False
  // when the new file cannot be opened, with the reason. A file that cannot be renamed (as a
  // memory file) keeps growing.
  virtual bool Renew(std::uint64_t limit, std::size_t bytes, bool& renewed, std::string& reason) {
    (void)limit;
    (void)bytes;
    (void)reason;
    renewed = false;
    return true;
  }
};

inline constexpr const char* kAppendFileIsLink = "a symbolic link, not followed";
inline constexpr const char* kAppendFileNotRegular = "not a regular file";

// Opens `path` for appending. A file that does not exist yet is created readable and writable
// by its owner only (POSIX: mode 0600; Windows: a protected access list that grants the
// user who runs the program alone). Only a regular file is taken, and never through a link:
// a symbolic link (Windows: any reparse point) is refused rather than followed, since in a
// folder that others may write it could point anywhere; a FIFO, a device or a folder is refused
// without waiting for anyone at its other end.
// Nothing on failure, with the system's reason (UTF-8) in `reason`, or one of these two.
// Every opener shares the file for renaming, so that any run may rotate it (Renew).
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& reason);

}  // namespace nivra::platform
