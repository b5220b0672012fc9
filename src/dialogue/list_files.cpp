#include "dialogue/list_files.hpp"

#include "platform/files.hpp"

namespace nivra::dialogue {

namespace {

class GatheredList final : public ListWriter {
 public:
  GatheredList(ListFiles& files, std::string name) : files_(files), name_(std::move(name)) {}
  void Write(std::string_view bytes) override { bytes_.append(bytes); }
  std::string Commit() override { return files_.Save(name_, bytes_); }

 private:
  ListFiles& files_;
  std::string name_;
  std::string bytes_;
};

class StreamedList final : public ListWriter {
 public:
  StreamedList(const std::string& path, const ListArchive& archive, const std::string& folder,
               const std::string& name)
      : next_(path), archive_(archive), folder_(folder), name_(name) {}
  void Write(std::string_view bytes) override {
    next_.Write(bytes);
    // The copy for the archive is written once the list is in place.
    if (!archive_.folder.empty()) copy_.append(bytes);
  }
  std::string Commit() override {
    std::string error = next_.Commit();
    if (error.empty() && !archive_.folder.empty()) {
      archived_ = ArchiveList(archive_, folder_, name_, copy_);
    }
    copy_.clear();
    return error;
  }
  Archived ArchivedCopy() const override { return archived_; }

 private:
  platform::FileReplacement next_;
  const ListArchive& archive_;
  const std::string& folder_;
  std::string name_;
  std::string copy_;
  Archived archived_;
};

}  // namespace

std::unique_ptr<ListWriter> ListFiles::Start(const std::string& name) {
  return std::make_unique<GatheredList>(*this, name);
}

std::string FolderListFiles::PathOf(const std::string& name) const {
  return folder_.empty() ? name : folder_ + "/" + name;
}

std::string FolderListFiles::Save(const std::string& name, std::string_view bytes) {
  return platform::ReplaceFile(PathOf(name), bytes);
}

std::unique_ptr<ListWriter> FolderListFiles::Start(const std::string& name) {
  return std::make_unique<StreamedList>(PathOf(name), archive_, folder_, name);
}

}  // namespace nivra::dialogue
