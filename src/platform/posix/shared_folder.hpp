#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Files in a folder that every user may write: /tmp, /var/tmp, a shared drop folder. There the
// sticky bit keeps users from removing or renaming each other's entries, but anyone may plant a
// name that another user's run then writes: a symbolic link to a file of that user, or a file of
// their own that would receive what the run writes. The kernel's fs.protected_symlinks and
// fs.protected_regular guard the opens it resolves itself, where they are switched on; a writer
// that resolves links with readlink and renames over the target gets no such help. Every file a
// run writes (the list files, error.log, the line trace, the settings file) goes through these
// rules instead, the same on every system whatever its settings:
//
// - in a sticky folder that all users may write, a symbolic link is followed only when it
//   belongs to the user who runs the program or to the folder's owner;
// - an existing file there is written (into, or over) only when it belongs to the same two.
//
// Folders that are not sticky, or that not everyone may write, are the business of their owners,
// as for the kernel.
namespace nivra::platform::posix {

// The folder of `path` as open() takes it: "." for a name alone, "/" at the root.
std::string FolderOf(const std::string& path);

// True for a folder with the sticky bit that every user may write.
bool IsSharedFolder(mode_t folder_mode);

// Whether `user` may follow a symbolic link owned by `link_owner` in the folder `folder`.
bool MayFollowLink(const struct stat& folder, uid_t link_owner, uid_t user);

// Whether `user` may write an existing file owned by `file_owner` in the folder `folder`.
bool MayWriteExisting(const struct stat& folder, uid_t file_owner, uid_t user);

// Where a write of a path goes, and whether it may.
struct WriteTarget {
  std::string path;     // the file to write, with no symbolic link left in it
  std::string refusal;  // why it must not be written; empty when it may
};

// Resolves `path` a part at a time, as the kernel would, following each symbolic link on the way
// (a link in the last place only when `follow_last`) under MayFollowLink, and checks an existing
// file at the end under MayWriteExisting. A refusal names the link or the file ("it" for `path`
// itself). A link in the last
// place that leads nowhere is refused too: a file of its own would take the link's place.
WriteTarget ResolveWriteTarget(const std::string& path, bool follow_last);

// Why the existing file `info` at `path` (a resolved path) must not be written, or empty text.
// For writers that check again what they opened (fstat), so that a file put in place after the
// path was resolved is caught as well. The reason names `path`, or says "it" when that is the
// path `given` to the writer (the caller's message names it already).
std::string ExistingFileRefusal(const std::string& path, const struct stat& info,
                                const std::string& given);

}  // namespace nivra::platform::posix
