#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/profile_text.hpp"

// The settings file's store. One definition per platform (platform/posix, platform/win32).
namespace nivra::platform {

// The largest settings file that is read: 64 MiB, far beyond any real one. A larger file counts
// as one that cannot be read.
inline constexpr std::size_t kSettingsFileSizeLimit = std::size_t{64} << 20;

// Reads a settings file once and writes its keys, with the semantics of the Windows profile
// functions (profile_text.hpp), in whichever encoding the file has.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // The file as it is now: its keys, or why it cannot be read ("larger than 64 MiB",
  // "Permission denied"), or no file at all. A file that is there but cannot be read reads as if
  // every key were missing. One read of the file.
  virtual ProfileSnapshot Load(const std::string& file) = 0;
  // Makes the key hold `value`, creating file, section and key as needed and leaving every other
  // line unchanged; the file keeps its encoding (its byte order mark, UTF-16). False when the
  // file could not be written.
  virtual bool Write(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value) = 0;

  // One key, or why the file cannot be read, each from a read of its own.
  std::string Read(const std::string& file, const std::string& section, const std::string& key) {
    return Load(file).Read(section, key);
  }
  std::string ReadProblem(const std::string& file) { return Load(file).Problem(); }
};
std::unique_ptr<ProfileStore> MakeProfileStore();

}  // namespace nivra::platform
