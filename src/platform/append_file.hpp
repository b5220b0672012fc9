#pragma once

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
  // Writes `record` at the end of the file; false when it could not be written whole.
  virtual bool Append(std::string_view record) = 0;
};

// Opens `path` for appending. A file that does not exist yet is created readable and writable
// by its owner only (POSIX: mode 0600; Windows: a protected access list that grants the
// user who runs the program alone).
// Nothing on failure, with the system's reason (UTF-8) in `reason`.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& reason);

}  // namespace nivra::platform
