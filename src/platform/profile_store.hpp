#pragma once

#include <cstddef>
#include <memory>
#include <string>

// The settings file's store. One definition per platform (platform/posix, platform/win32).
namespace nivra::platform {

// The largest settings file that is read: 64 MiB, far beyond any real one. A larger file counts
// as one that cannot be read.
inline constexpr std::size_t kSettingsFileSizeLimit = std::size_t{64} << 20;

// Reads and writes keys of an INI file with the semantics of the Windows profile functions.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // Why `file` cannot be read, in a few words ("larger than 64 MiB", "Permission denied");
  // empty text when it can be, or when there is no such file. A file that is there but cannot be
  // read reads as if every key were missing. Stores that always read keep this default.
  virtual std::string ReadProblem(const std::string& file) {
    static_cast<void>(file);
    return {};
  }
  // The key's value (at most 1023 bytes), or empty text when file, section or key is missing.
  virtual std::string Read(const std::string& file, const std::string& section,
                           const std::string& key) = 0;
  // Makes the key hold `value`, creating file, section and key as needed and leaving every other
  // line unchanged. False when the file could not be written.
  virtual bool Write(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value) = 0;
};
std::unique_ptr<ProfileStore> MakeProfileStore();

}  // namespace nivra::platform
