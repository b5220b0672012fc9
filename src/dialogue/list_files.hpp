#pragma once

#include <string>
#include <string_view>

namespace nivra::dialogue {

// Where the lists that "BL" and "SL" return are written. The session calls it on the port's
// watcher thread with the dialogue lock held.
class ListFiles {
 public:
  virtual ~ListFiles() = default;
  // Replaces the list file `name` whole; empty text on success, otherwise the system's reason.
  virtual std::string Save(const std::string& name, std::string_view bytes) = 0;
};

// The list files of one folder (empty text: the current working directory). A reader sees the
// old list or the complete new one, never a part of it.
class FolderListFiles final : public ListFiles {
 public:
  explicit FolderListFiles(std::string folder = {}) : folder_(std::move(folder)) {}
  std::string Save(const std::string& name, std::string_view bytes) override;

 private:
  std::string folder_;
};

}  // namespace nivra::dialogue
