#include "dialogue/list_files.hpp"

#include "platform/files.hpp"

namespace nivra::dialogue {

std::string FolderListFiles::Save(const std::string& name, std::string_view bytes) {
  return platform::ReplaceFile(folder_.empty() ? name : folder_ + "/" + name, bytes);
}

}  // namespace nivra::dialogue
