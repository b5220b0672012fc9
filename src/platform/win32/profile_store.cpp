// The settings file on Windows: read and edited by the same system-free rules as on every other
// system (profile_text.hpp), never through the profile functions. Those read a file without a
// byte order mark in the ANSI code page (a UTF-8 file from today's Notepad loses its non-ASCII
// letters) and do not know the UTF-8 mark (the first section of such a file is not seen), so the
// same file would give other settings here than elsewhere.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/profile_store.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/files.hpp"
#include "platform/win32/code_page.hpp"
#include "platform/win32/held_files.hpp"

namespace nivra::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Writes `bytes` over the file in place, as the profile functions write it: the file keeps its
// access list and attributes, and a user who may write the file but add nothing to its folder
// may still write it. A file that another program holds is waited for like a held list file.
bool WriteInPlace(const std::string& file, std::string_view bytes) {
  const std::wstring path = win32::Utf16OfUtf8(file);
  HANDLE opened = INVALID_HANDLE_VALUE;
  const DWORD error = win32::RetryWhileHeld([&]() -> DWORD {
    opened = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return opened == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  });
  if (error != 0) return false;
  const UniqueHandle handle(opened);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return ::SetEndOfFile(handle.get()) != 0;
}

class WindowsProfileStore final : public ProfileStore {
 public:
  // The file's path is UTF-8 (it may hold any character).
  ProfileSnapshot Load(const std::string& file) override {
    std::string bytes;
    switch (ReadRegularFile(file, kSettingsFileSizeLimit, bytes)) {
      case FileRead::kRead:
        return ProfileSnapshot::OfBytes(std::move(bytes));
      case FileRead::kMissing:
        return {};
      case FileRead::kNotRegular:
        return ProfileSnapshot::Unreadable("not a file");
      case FileRead::kTooLarge:
        return ProfileSnapshot::Unreadable("larger than " +
                                           std::to_string(kSettingsFileSizeLimit >> 20) + " MiB");
      case FileRead::kFailed:
        break;
    }
    return ProfileSnapshot::Unreadable("it cannot be opened");
  }

  bool Write(const std::string& file, const std::string& section, const std::string& key,
             const std::string& value) override {
    // A line end in a name or value would turn one key into several lines of the file.
    for (const std::string* text : {&section, &key, &value}) {
      if (text->find_first_of("\r\n") != std::string::npos) return false;
    }
    // A write-protected file stays as it is, as the profile functions leave it.
    const DWORD attributes = ::GetFileAttributesW(win32::Utf16OfUtf8(file).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return false;
    }
    std::string bytes;
    const FileRead read = ReadRegularFile(file, kSettingsFileSizeLimit, bytes);
    if (read != FileRead::kRead && read != FileRead::kMissing) return false;
    const std::optional<std::string> edited =
        EditProfileBytes(DecodeProfileBytes(bytes), section, key, value);
    if (!edited) return false;
    if (read == FileRead::kRead && *edited == bytes) return true;
    return WriteInPlace(file, *edited);
  }
};

}  // namespace

std::unique_ptr<ProfileStore> MakeProfileStore() { return std::make_unique<WindowsProfileStore>(); }

}  // namespace nivra::platform
