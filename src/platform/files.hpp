#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// <windows.h> makes ReplaceFile a macro for one of its own functions; a file that includes it
// first would otherwise declare and call another name than the one defined.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

// The files a run reads and leaves behind: the script file, the list files and the error log.
// One definition per platform (platform/posix, platform/win32). Paths are UTF-8 on Windows.
namespace nivra::platform {

// The file that `path` names. POSIX: the path as given when it exists, otherwise the entry of
// its folder whose name matches without regard to letter case (the path as given when none
// does), so that a name typed in any case finds the same file as on Windows. Windows: `path`
// as given (the file system ignores case already).
std::string FindFileIgnoringCase(const std::string& path);

enum class FileRead {
  kRead,        // the bytes are the whole file
  kMissing,     // no file of that name
  kNotRegular,  // a folder, a FIFO, a device: nothing a run could read to its end
  kTooLarge,    // larger than the limit
  kFailed,      // it could not be opened or read (access denied, an input/output error)
};

// Reads the whole file at `path` into `bytes` when it is a regular file of at most `limit`
// bytes. Never waits for another program: a FIFO without a writer or a device in the file's
// place is refused at once, not opened for reading (POSIX: opened without blocking and
// checked; Windows: only disk files count).
FileRead ReadRegularFile(const std::string& path, std::size_t limit, std::string& bytes);

// Makes `path` hold exactly `bytes`. Readers see the old file or the complete new one, never a
// part of it, and a run that dies half-way leaves no stray file of its own behind. When it
// returns success the data has reached the disk. Returns empty text on success, otherwise the
// system's reason (UTF-8), e.g. "Permission denied". POSIX: what the user set up stays as the
// settings file's writer keeps it: a symbolic link stays and its target gets the bytes; the file
// keeps its owner, group and permissions, or is written in place where a new file could not
// have them; a file with no write bit, one this process may not write, and anything but a
// regular file are refused.
std::string ReplaceFile(const std::string& path, std::string_view bytes);

// The next version of the file at `path`, written a piece at a time as its bytes arrive and put
// in the file's place whole by Commit, with the rules and the outcome of ReplaceFile. Until then
// the old file stays as it is, and readers never see a part of the new one; destroying an
// uncommitted replacement discards it. POSIX: the bytes go to a file without a name (or with a
// locked temporary one) in the target's folder; where the file has to be written in place
// instead, or the temporary file cannot be started, they are kept in memory and Commit hands
// them to ReplaceFile. Windows: a temporary file beside the target, moved over it at the end.
// One thread at a time.
class FileReplacement {
 public:
  explicit FileReplacement(const std::string& path);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Adds bytes at the end of the new version. A failure is kept for Commit, and later bytes are
  // dropped.
  void Write(std::string_view bytes);
  // Puts the new version in place with its data on the disk. Empty text on success, otherwise
  // the system's reason (UTF-8); the old file then stays. Once only.
  std::string Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Appends `line` (already ending in its line end) to `path`. When this call creates the file it
// writes `header_line` first. Header and line go out in one write, so a reader never sees half
// a line, and they have reached the disk before it returns. While the file is open other
// writers are kept out. A symbolic link is followed under SharedFolderRefusal's rules; a FIFO,
// a device or a folder is refused without waiting for anyone. Gives false when nothing could be
// written, with the reason (UTF-8) in `reason` when given; never throws.
bool AppendLine(const std::string& path, std::string_view line, std::string_view header_line,
                std::string* reason = nullptr);

// What PlaceNewFile did.
enum class NewFile {
  kPlaced,  // the file holds the bytes, on the disk
  kExists,  // an entry of that name is there (a file, a folder, a link): left as it is
  kFailed,  // nothing was placed; the reason says why
};

// Puts `bytes` into a new file at `path`, never over anything already there. Like ReplaceFile,
// a reader sees no file or the complete one, a run that dies half-way leaves no stray file
// behind, and the data has reached the disk; the folder's rules are SharedFolderRefusal's. Two
// processes that place the same name at the same moment get one kPlaced and one kExists.
// `reason` (UTF-8) is set for kFailed.
NewFile PlaceNewFile(const std::string& path, std::string_view bytes, std::string& reason);

// The names of the regular files in `folder`: no folders, and no symbolic links (POSIX) or
// other reparse points (Windows), whatever they lead to. False when the folder cannot be read.
bool ListRegularFiles(const std::string& folder, std::vector<std::string>& names);

// Removes the regular file `name` in `folder`; a link, a folder or anything else of that name
// stays. False when nothing was removed.
bool RemoveRegularFile(const std::string& folder, const std::string& name);

// Makes the folder `path` when it is missing (not its parents). Empty text when it is there
// afterwards, otherwise the system's reason (UTF-8).
std::string MakeFolder(const std::string& path);

// Why this process must not write the file at `path` because of where it is, or empty text when
// it may. Every file a run writes (the list files, the error log, the line trace, the settings
// file) follows this rule; the writers apply it themselves and check again what they opened.
// POSIX: the kernel's fs.protected_symlinks and fs.protected_regular rules, applied whatever the
// system's settings: in a sticky folder that every user may write (/tmp), a symbolic link is
// followed only when it belongs to the user who runs the program or to the folder's owner, and
// an existing file there is written only when it belongs to one of them; a symbolic link that
// leads nowhere is refused too (a file would take its place). Windows: always empty. The rule
// keys on the sticky bit, which Windows folders do not have: who may write, replace or delete an
// entry is decided by that entry's own access list (and FILE_DELETE_CHILD on its folder), so no
// kind of folder marks where it would apply. A symbolic link needs the privilege to create one
// (SeCreateSymbolicLinkPrivilege: administrators, or every user in Developer Mode); a list file
// is put in place by a rename that replaces a link in its place rather than following it, and the
// line trace refuses every reparse point.
std::string SharedFolderRefusal(const std::string& path);

}  // namespace nivra::platform
