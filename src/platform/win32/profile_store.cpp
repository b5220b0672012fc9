// Settings file access through the Windows profile functions.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/profile_store.hpp"

#include <windows.h>

#include <array>
#include <string>

#include "platform/files.hpp"
#include "platform/win32/held_files.hpp"

namespace nivra::platform {
namespace {

// The profile functions look a bare file name up in the Windows folder, so the caller always
// hands in the full path of the settings file.
class WindowsProfileStore final : public ProfileStore {
 public:
  std::string ReadProblem(const std::string& file) override {
    std::string bytes;
    switch (ReadRegularFile(file, kSettingsFileSizeLimit, bytes)) {
      case FileRead::kRead:
      case FileRead::kMissing:
        return {};
      case FileRead::kNotRegular:
        return "not a file";
      case FileRead::kTooLarge:
        return "larger than " + std::to_string(kSettingsFileSizeLimit >> 20) + " MiB";
      case FileRead::kFailed:
        break;
    }
    return "it cannot be opened";
  }

  std::string Read(const std::string& file, const std::string& section,
                   const std::string& key) override {
    std::array<char, 1024> buffer{};
    const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buffer.data(),
                                                  static_cast<DWORD>(buffer.size()), file.c_str());
    return std::string(buffer.data(), length);
  }

  bool Write(const std::string& file, const std::string& section, const std::string& key,
             const std::string& value) override {
    // A settings file that another program holds is waited for like a held list file.
    return win32::RetryWhileHeld([&]() -> DWORD {
             return WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(),
                                               file.c_str())
                        ? 0
                        : ::GetLastError();
           }) == 0;
  }
};

}  // namespace

std::unique_ptr<ProfileStore> MakeProfileStore() { return std::make_unique<WindowsProfileStore>(); }

}  // namespace nivra::platform
