#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/posix/unique_fd.hpp"

namespace nivra::platform::posix {

// How a pending file finds its temporary names. The defaults are what the program uses; tests
// choose the names to show what happens when one is taken.
struct PendingFileOptions {
  // Start the file without a name (O_TMPFILE) where the file system allows it.
  bool unnamed = true;
  // The random part of each temporary name tried; empty: a random number.
  std::function<std::uint64_t()> token;
};

// The next version of a file, written beside it and put in its place by one rename, so that
// readers see the old file or the complete new one.
//
// No temporary file outlives its writer. Where the file system allows, the new content has no
// name until it is complete; it gets a temporary name only for the moment between linking it
// into the folder and renaming it over the target. Elsewhere it is written under a temporary
// name from the start. Every temporary name, ".<target's name>.~<16 hex digits>.tmp", is held
// under an exclusive flock by its writer for as long as it exists, so the kernel tells a living
// writer from a dead one: before its first write of a target a process removes the temporaries
// of that target whose lock is free (their writer was killed), and never one that another
// process, or this one, is still writing.
//
// One thread at a time per object; different objects may be used from different threads.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Discards the file unless it was committed.
  ~PendingFile();

  // Starts the next version of `target` in the target's folder, with the permission bits
  // `mode` less the umask (never wider than `mode`, not even for a moment). 0 or the errno.
  int Open(const std::string& target, mode_t mode, const PendingFileOptions& options = {});
  // The file to write the content to, valid after a successful Open.
  int fd() const { return fd_.get(); }
  // Puts the file in the target's place and closes it. The folder is not flushed. 0 or the errno
  // of the failing step (rename gives EBUSY for a single-file mount point, EXDEV across mounts);
  // after a failure nothing of the new file is left.
  int Commit();
  // Gives the file the target's name only when nothing of that name is there (a link is no
  // rename: EEXIST when the name is taken, by anything), and closes it. 0 or the errno; after a
  // failure nothing of the new file is left.
  int CommitNew();

 private:
  int OpenNamed(mode_t mode);
  int LinkUnnamed();
  std::string NextName();

  UniqueFd fd_;
  std::string target_;
  std::string folder_;
  std::string prefix_;  // of the temporary names: ".<name>.~"
  std::string name_;    // the temporary name while the file has one
  std::function<std::uint64_t()> token_;
};

// Removes the temporaries of `target` (PendingFile's names) whose writer is gone: only files of
// that name pattern whose lock is free. Returns how many it removed.
int RemoveStaleTemporaries(const std::string& target);

}  // namespace nivra::platform::posix
