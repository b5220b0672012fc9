#pragma once

#include <memory>
#include <string>

// The settings file's store. One definition per platform (platform/posix, platform/win32).
namespace nivra::platform {

// Reads and writes keys of an INI file with the semantics of the Windows profile functions.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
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
