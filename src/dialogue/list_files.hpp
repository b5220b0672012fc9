#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dialogue/list_archive.hpp"

namespace nivra::dialogue {

// The next version of one list file, written as the list arrives. Destroying it before Commit
// leaves the old list as it was.
class ListWriter {
 public:
  virtual ~ListWriter() = default;
  // Adds bytes at the end of the list; a failure is kept for Commit.
  virtual void Write(std::string_view bytes) = 0;
  // Puts the list in place of the old one: empty text on success, otherwise the system's reason.
  virtual std::string Commit() = 0;
  // After a Commit that succeeded: where a copy of the list was archived, or why none was.
  virtual Archived ArchivedCopy() const { return {}; }
};

// Where the lists that "BL" and "SL" return are written. The session calls it with the dialogue
// lock held: Start on the main thread before the command goes out, the writer's members on the
// port's watcher thread.
class ListFiles {
 public:
  virtual ~ListFiles() = default;
  // Replaces the list file `name` whole; empty text on success, otherwise the system's reason.
  virtual std::string Save(const std::string& name, std::string_view bytes) = 0;
  // Starts the next version of the list file `name`. By default the list is gathered in memory
  // and handed to Save whole.
  virtual std::unique_ptr<ListWriter> Start(const std::string& name);
};

// The list files of one folder (empty text: the current working directory). A reader sees the
// old list or the complete new one, never a part of it. A list goes to its file as it arrives.
// With an archive set, each list put in place is also copied into it (ArchiveList).
class FolderListFiles final : public ListFiles {
 public:
  explicit FolderListFiles(std::string folder = {}) : folder_(std::move(folder)) {}
  std::string Save(const std::string& name, std::string_view bytes) override;
  std::unique_ptr<ListWriter> Start(const std::string& name) override;
  // Set before the first Start, on the main thread.
  void SetArchive(ListArchive archive) { archive_ = std::move(archive); }

 private:
  std::string PathOf(const std::string& name) const;

  std::string folder_;
  ListArchive archive_;
};

}  // namespace nivra::dialogue
