// The script file, the list files and the error log on Windows.

#include "platform/files.hpp"

#include <windows.h>
// <windows.h> names ReplaceFileA this way; ours is the platform service of files.hpp.
#undef ReplaceFile

#include <atomic>
#include <string>

#include "platform/win32/code_page.hpp"

namespace nivra::platform {

namespace {

std::string Reason(DWORD error) { return win32::SystemErrorMessage(error); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void Close() { Reset(INVALID_HANDLE_VALUE); }
  void Reset(HANDLE h) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

bool WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::string FindFileIgnoringCase(const std::string& path) { return path; }

FileRead ReadRegularFile(const std::string& path, std::size_t limit, std::string& bytes) {
  bytes.clear();
  // Only a file on a disk is read: a device name (CON, NUL, COM1) or a pipe would be opened as
  // that device and could wait for input for ever. A folder does not open without
  // FILE_FLAG_BACKUP_SEMANTICS.
  Handle file(::CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileRead::kMissing
                                                                          : FileRead::kFailed;
  }
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) return FileRead::kNotRegular;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.Get(), &size)) return FileRead::kFailed;
  if (static_cast<unsigned long long>(size.QuadPart) > limit) return FileRead::kTooLarge;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) {
      bytes.clear();
      return FileRead::kFailed;
    }
    if (got == 0) return FileRead::kRead;
    bytes.append(buffer, got);
    if (bytes.size() > limit) {  // it grew while it was read
      bytes.clear();
      return FileRead::kTooLarge;
    }
  }
}

std::string ReplaceFile(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  // A name left by a run that was killed, perhaps with the same process id, is passed over.
  std::string temporary;
  Handle file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 32 && !file.Valid(); ++attempt) {
    temporary = path + ".~" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(counter.fetch_add(1)) + ".tmp";
    file.Reset(::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.Valid()) return Reason(::GetLastError());
  DWORD error = 0;
  if (!WriteAll(file.Get(), bytes) || !::FlushFileBuffers(file.Get())) error = ::GetLastError();
  file.Close();
  if (error == 0 && !::MoveFileExA(temporary.c_str(), path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = ::GetLastError();
  if (error != 0) {
    ::DeleteFileA(temporary.c_str());
    return Reason(error);
  }
  return {};
}

bool AppendLine(const std::string& path, std::string_view line, std::string_view header_line) {
  bool created = true;
  // Others may read the file while it is open, but not write to it. GENERIC_WRITE, not only
  // FILE_APPEND_DATA: flushing the file to the disk needs it. Nobody else writes while the handle
  // is open, so a write at the end found once is an append.
  Handle file(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid() && ::GetLastError() == ERROR_FILE_EXISTS) {
    created = false;
    // A busy log (another run writing) is retried for a moment before the entry is given up.
    for (int attempt = 0; attempt < 50; ++attempt) {
      file.Reset(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file.Valid() || ::GetLastError() != ERROR_SHARING_VIOLATION) break;
      ::Sleep(10);
    }
  }
  if (!file.Valid()) return false;
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(file.Get(), end, nullptr, FILE_END)) return false;
  std::string record;
  if (created) record.append(header_line);
  record.append(line);
  return WriteAll(file.Get(), record) && ::FlushFileBuffers(file.Get());
}

}  // namespace nivra::platform
