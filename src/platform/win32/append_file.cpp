// The line trace's file on Windows.

#include "platform/append_file.hpp"

#include <windows.h>
// <windows.h> first: sddl.h needs its types.
#include <sddl.h>

#include <string>

#include "platform/win32/code_page.hpp"
#include "platform/win32/trace_access.hpp"

namespace nivra::platform {

namespace {

std::string Reason(DWORD error) { return win32::SystemErrorMessage(error); }

// The text form of the calling user's SID ("S-1-5-21-..."); empty when it cannot be had.
std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::string sid;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    char* text = nullptr;
    if (::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return sid;
}

// A security descriptor made from its text form, freed with LocalFree; none when the text is
// empty or cannot be read.
class Descriptor {
 public:
  explicit Descriptor(const std::string& text) {
    if (text.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorA(
                            text.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      descriptor_ = nullptr;
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  PSECURITY_DESCRIPTOR Get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

HANDLE OpenForAppending(const std::string& path, std::string& reason);

// Whether two handles are open on the same file.
bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return ::GetFileInformationByHandle(a, &first) && ::GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

class Win32AppendFile : public AppendFile {
 public:
  Win32AppendFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  Win32AppendFile(const Win32AppendFile&) = delete;
  Win32AppendFile& operator=(const Win32AppendFile&) = delete;
  ~Win32AppendFile() override { ::CloseHandle(handle_); }

  bool Append(std::string_view record, std::string& reason) override {
    // A handle opened for appending only writes every block at the end of the file, as one step.
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(handle_, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    if (ok && written == record.size()) return true;
    reason = ok ? std::string("the record was cut short") : Reason(::GetLastError());
    if (written > 0) CutBack(written);
    return false;
  }

 private:
  // Cuts off the `written` bytes of a record that did not get out whole. The handle may only
  // append; a second one, opened from it for this alone, may set the end of the file.
  void CutBack(DWORD written) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size) || size.QuadPart < written) return;
    const HANDLE writer =
        ::ReOpenFile(handle_, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (writer == INVALID_HANDLE_VALUE) return;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size.QuadPart - written;
    ::SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end);
    ::CloseHandle(writer);
  }

  HANDLE handle_;
  std::string path_;

 public:
  bool Renew(std::uint64_t limit, std::size_t bytes, bool& renewed, std::string& reason) override {
    renewed = false;
    LARGE_INTEGER size{};
    // An empty file stays, whatever comes: renaming it would only lose the generation before.
    if (!::GetFileSizeEx(handle_, &size) || size.QuadPart == 0 ||
        static_cast<std::uint64_t>(size.QuadPart) + bytes <= limit) {
      return true;
    }
    // Under the file's lock (one byte far past any end, so appends are never held): every run
    // that holds this file waits here, and the first one renames it; the others find the path
    // naming the new file and only move on to it.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    const bool locked = ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    const std::wstring path = win32::Utf16OfUtf8(path_);
    const HANDLE named =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool moved = named == INVALID_HANDLE_VALUE || !SameFile(named, handle_);
    if (named != INVALID_HANDLE_VALUE) ::CloseHandle(named);
    if (!moved && ::GetFileSizeEx(handle_, &size) &&
        static_cast<std::uint64_t>(size.QuadPart) + bytes > limit) {
      moved = ::MoveFileExW(path.c_str(), win32::Utf16OfUtf8(path_ + ".1").c_str(),
                            MOVEFILE_REPLACE_EXISTING) != 0;
      if (!moved) reason = Reason(::GetLastError());
    }
    if (locked) ::UnlockFileEx(handle_, 0, 1, 0, &at);
    if (!moved) return reason.empty();
    const HANDLE next = OpenForAppending(path_, reason);
    if (next == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(handle_);
    handle_ = next;
    renewed = true;
    return true;
  }
};

HANDLE OpenForAppending(const std::string& path, std::string& reason) {
  // A new file gets a protected access list that grants full access to the user who runs the
  // program and to the local Administrators (TraceAccessList); an existing file keeps its own.
  // Where the system cannot build one, the folder's inherited rights apply.
  const Descriptor owner_only(win32::TraceAccessList(CurrentUserSid()));
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = owner_only.Get();
  attributes.bInheritHandle = FALSE;
  // The path is UTF-8: the wide form opens any name.
  const HANDLE handle = ::CreateFileW(
      win32::Utf16OfUtf8(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      owner_only.Get() != nullptr ? &attributes : nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = Reason(::GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link (symbolic link, junction) itself instead of what
  // it names: it is seen here and refused, never written through.
  BY_HANDLE_FILE_INFORMATION info{};
  const bool disk = ::GetFileType(handle) == FILE_TYPE_DISK;
  if (!disk || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    reason = kAppendFileNotRegular;
    return INVALID_HANDLE_VALUE;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(handle);
    reason = kAppendFileIsLink;
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& reason) {
  const HANDLE handle = OpenForAppending(path, reason);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32AppendFile>(handle, path);
}

}  // namespace nivra::platform
