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
  explicit StreamedList(const std::string& path) : next_(path) {}
  void Write(std::string_view bytes) override { next_.Write(bytes); }
  std::string Commit() override { return next_.Commit(); }

 private:
  platform::FileReplacement next_;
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
  return std::make_unique<StreamedList>(PathOf(name));
}

}  // namespace nivra::dialogue
