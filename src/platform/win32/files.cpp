// The script file, the list files and the error log on Windows.

#include "platform/files.hpp"

#include <windows.h>
// <windows.h> names ReplaceFileA this way; ours is the platform service of files.hpp.
#undef ReplaceFile

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/win32/code_page.hpp"
#include "platform/win32/held_files.hpp"

namespace nivra::platform {

namespace {

std::string Reason(DWORD error) { return win32::SystemErrorMessage(error); }

// A path of the program (UTF-8) as the wide-character functions take it: every name works,
// also one that the ANSI code page cannot hold.
std::wstring SystemPath(const std::string& path) { return win32::Utf16OfUtf8(path); }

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
  Handle file(::CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FileRead::kMissing;
    // A folder is refused as access denied: it is no file to read, not one that may not be read.
    const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return FileRead::kNotRegular;
    }
    return FileRead::kFailed;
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

namespace {

// The rename that replaces a file even while others hold it open (when they allow deleting it),
// as on POSIX: Windows 10 1709 and later, on file systems that have it. Its class and flags by
// number: older headers lack them.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

DWORD RenameWithPosixSemantics(HANDLE file, const std::wstring& target) {
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::string record(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(record.data());
  const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(record.data(), &flags, sizeof flags);  // the union of ReplaceIfExists and Flags
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(record.data() + offsetof(FILE_RENAME_INFO, FileName), target.data(), name_bytes);
  return ::SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                      static_cast<DWORD>(record.size()))
             ? 0
             : ::GetLastError();
}

// Errors that say the system or the file system has no such rename: the classic one is used.
bool IsUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

struct FileReplacement::State {
  std::string path;
  std::string temporary;
  Handle file{INVALID_HANDLE_VALUE};
  DWORD error = 0;  // why the temporary file could not be made or written
  bool committed = false;
};

namespace {

// The one place where a finished temporary file takes the place of its target. A file that
// another program holds open (a viewer showing yesterday's list, a scanner) is replaced under it
// where the system allows, else waited for a while. When it stays held the new text is kept in
// the temporary file, and the reason names it: nothing is lost. Empty text or the reason.
std::string PutInPlace(Handle& file, std::string& temporary, const std::string& path) {
  const std::wstring target = SystemPath(path);
  bool posix_rename = true;
  const auto rename = [&]() -> DWORD {
    if (posix_rename) {
      const DWORD renamed = RenameWithPosixSemantics(file.Get(), target);
      if (!IsUnsupported(renamed)) return renamed;
      posix_rename = false;
      file.Close();
    }
    return ::MoveFileExW(SystemPath(temporary).c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : ::GetLastError();
  };
  // A folder in the file's place gives access denied like a held file, but no waiting makes it
  // go: it is refused at once, as on POSIX.
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool folder =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const DWORD error = folder ? rename() : win32::RetryWhileHeld(rename);
  file.Close();
  if (error == 0) {
    temporary.clear();
    return {};
  }
  if (win32::IsHeldFileError(error) && !folder) {
    std::string reason = Reason(error) + "; the new text is kept in " + temporary;
    temporary.clear();  // kept: not removed with the replacement
    return reason;
  }
  return Reason(error);
}

}  // namespace

FileReplacement::FileReplacement(const std::string& path) : state_(std::make_unique<State>()) {
  static std::atomic<unsigned> counter{0};
  State& s = *state_;
  s.path = path;
  // A name left by a run that was killed, perhaps with the same process id, is passed over.
  for (int attempt = 0; attempt < 32 && !s.file.Valid(); ++attempt) {
    s.temporary = path + ".~" + std::to_string(::GetCurrentProcessId()) + "-" +
                  std::to_string(counter.fetch_add(1)) + ".tmp";
    // DELETE: the finished file renames itself through its handle.
    s.file.Reset(::CreateFileW(SystemPath(s.temporary).c_str(), GENERIC_WRITE | DELETE, 0,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!s.file.Valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!s.file.Valid()) {
    s.error = ::GetLastError();
    s.temporary.clear();
  }
}

FileReplacement::~FileReplacement() {
  State& s = *state_;
  s.file.Close();
  if (!s.temporary.empty()) ::DeleteFileW(SystemPath(s.temporary).c_str());
}

void FileReplacement::Write(std::string_view bytes) {
  State& s = *state_;
  if (s.committed || s.error != 0) return;
  if (!WriteAll(s.file.Get(), bytes)) {
    s.error = ::GetLastError();
    if (s.error == 0) s.error = ERROR_WRITE_FAULT;  // a write that made no progress
  }
}

std::string FileReplacement::Commit() {
  State& s = *state_;
  if (s.committed) return Reason(ERROR_INVALID_FUNCTION);
  s.committed = true;
  DWORD error = s.error;
  if (error == 0 && !::FlushFileBuffers(s.file.Get())) error = ::GetLastError();
  if (error != 0) return Reason(error);  // the destructor removes the temporary file
  return PutInPlace(s.file, s.temporary, s.path);
}

std::string ReplaceFile(const std::string& path, std::string_view bytes) {
  FileReplacement next(path);
  next.Write(bytes);
  return next.Commit();
}
std::string SharedFolderRefusal(const std::string& path) {
  static_cast<void>(path);
  return {};
}

bool AppendLine(const std::string& path, std::string_view line, std::string_view header_line,
                std::string* reason) {
  bool created = true;
  // Others may read the file while it is open, but not write to it. GENERIC_WRITE, not only
  // FILE_APPEND_DATA: flushing the file to the disk needs it. Nobody else writes while the handle
  // is open, so a write at the end found once is an append.
  Handle file(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid() && ::GetLastError() == ERROR_FILE_EXISTS) {
    created = false;
    // A log that another program holds (another run writing, a viewer that locked it) is
    // waited for like any held file before the entry is given up.
    win32::RetryWhileHeld([&]() -> DWORD {
      file.Reset(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      return file.Valid() ? 0 : ::GetLastError();
    });
  }
  const auto failed = [reason] {
    if (reason != nullptr) *reason = Reason(::GetLastError());
    return false;
  };
  if (!file.Valid()) return failed();
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(file.Get(), end, nullptr, FILE_END)) return failed();
  std::string record;
  if (created) record.append(header_line);
  record.append(line);
  if (!WriteAll(file.Get(), record) || !::FlushFileBuffers(file.Get())) return failed();
  return true;
}

// The temporary file is moved to the new name without MOVEFILE_REPLACE_EXISTING: a name that
// is taken by then fails the move, and the entry there stays as it is.
NewFile PlaceNewFile(const std::string& path, std::string_view bytes, std::string& reason) {
  static std::atomic<unsigned> counter{0};
  const std::wstring target = SystemPath(path);
  if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) return NewFile::kExists;
  std::string temporary;
  Handle file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 32 && !file.Valid(); ++attempt) {
    temporary = path + ".~" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(counter.fetch_add(1)) + ".tmp";
    file.Reset(::CreateFileW(SystemPath(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.Valid()) {
    reason = Reason(::GetLastError());
    return NewFile::kFailed;
  }
  DWORD error = 0;
  if (!WriteAll(file.Get(), bytes) || !::FlushFileBuffers(file.Get())) error = ::GetLastError();
  file.Close();
  if (error == 0 &&
      !::MoveFileExW(SystemPath(temporary).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = ::GetLastError();
  }
  if (error == 0) return NewFile::kPlaced;
  ::DeleteFileW(SystemPath(temporary).c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return NewFile::kExists;
  reason = Reason(error == 0 ? ERROR_WRITE_FAULT : error);
  return NewFile::kFailed;
}

bool ListRegularFiles(const std::string& folder, std::vector<std::string>& names) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(SystemPath(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    constexpr DWORD kNotAFile =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((found.dwFileAttributes & kNotAFile) == 0) {
      names.push_back(win32::Utf8OfUtf16(found.cFileName));
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return true;
}

bool RemoveRegularFile(const std::string& folder, const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return false;
  const std::wstring path = SystemPath(folder + "\\" + name);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  constexpr DWORD kNotAFile =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kNotAFile) != 0) return false;
  return ::DeleteFileW(path.c_str()) != 0;
}

std::string MakeFolder(const std::string& path) {
  const std::wstring folder = SystemPath(path);
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }
  return Reason(error);
}

}  // namespace nivra::platform
