// Settings file access through the Windows profile functions.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/profile_store.hpp"

#include <windows.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/win32/code_page.hpp"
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

  // The file's path is UTF-8 (it may hold any character); sections, keys and values are text of
  // the file, in the ANSI code page as the narrow functions would give them.
  std::string Read(const std::string& file, const std::string& section,
                   const std::string& key) override {
    std::array<wchar_t, 1024> buffer{};
    const DWORD length = GetPrivateProfileStringW(Ansi(section).c_str(), Ansi(key).c_str(), L"",
                                                  buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  win32::Utf16OfUtf8(file).c_str());
    return Narrow(std::wstring_view(buffer.data(), length));
  }

  bool Write(const std::string& file, const std::string& section, const std::string& key,
             const std::string& value) override {
    // A settings file that another program holds is waited for like a held list file.
    return win32::RetryWhileHeld([&]() -> DWORD {
             return WritePrivateProfileStringW(Ansi(section).c_str(), Ansi(key).c_str(),
                                               Ansi(value).c_str(),
                                               win32::Utf16OfUtf8(file).c_str())
                        ? 0
                        : ::GetLastError();
           }) == 0;
  }

 private:
  static std::wstring Ansi(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    return wide;
  }
  static std::string Narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
      WideCharToMultiByte(CP_ACP, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    }
    return text;
  }
};

}  // namespace

std::unique_ptr<ProfileStore> MakeProfileStore() { return std::make_unique<WindowsProfileStore>(); }

}  // namespace nivra::platform
