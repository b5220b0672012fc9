#include "dialogue/list_archive.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/files.hpp"

namespace nivra::dialogue {

namespace {

// "blist.txt" → "blist" and ".txt".
std::pair<std::string_view, std::string_view> SplitName(std::string_view list_file) {
  const std::size_t dot = list_file.rfind('.');
  if (dot == std::string_view::npos) return {list_file, {}};
  return {list_file.substr(0, dot), list_file.substr(dot)};
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a copy stands among the others: its time stamp, then its copy number.
struct CopyOrder {
  std::string stamp;
  unsigned long copy = 1;
  bool operator<(const CopyOrder& other) const {
    return stamp != other.stamp ? stamp < other.stamp : copy < other.copy;
  }
};

std::optional<CopyOrder> OrderOf(std::string_view list_file, std::string_view name) {
  const auto [base, extension] = SplitName(list_file);
  // base-YYYYMMDD-HHMMSS[-N]extension
  if (name.size() < base.size() + 1 + 15 + extension.size()) return std::nullopt;
  if (name.substr(0, base.size()) != base || name[base.size()] != '-') return std::nullopt;
  if (name.substr(name.size() - extension.size()) != extension) return std::nullopt;
  std::string_view rest = name.substr(base.size() + 1, name.size() - base.size() - 1 -
                                                           extension.size());
  if (!AllDigits(rest.substr(0, 8)) || rest[8] != '-' || !AllDigits(rest.substr(9, 6))) {
    return std::nullopt;
  }
  CopyOrder order{std::string(rest.substr(0, 15))};
  rest.remove_prefix(15);
  if (rest.empty()) return order;
  // "-N", N from 2 on, without leading zeros: the names ArchiveName gives.
  if (rest[0] != '-' || !AllDigits(rest.substr(1)) || rest[1] == '0' || rest.size() > 10) {
    return std::nullopt;
  }
  order.copy = std::stoul(std::string(rest.substr(1)));
  if (order.copy < 2) return std::nullopt;
  return order;
}

bool IsAbsolute(const std::string& path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() > 1 && path[1] == ':');
}

}  // namespace

std::string ArchiveName(std::string_view list_file, const std::tm& when, int copy) {
  const auto [base, extension] = SplitName(list_file);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string name(base);
  name.append(stamp);
  if (copy > 1) name.append("-").append(std::to_string(copy));
  name.append(extension);
  return name;
}

std::vector<std::string> ArchivesBeyond(std::string_view list_file,
                                        const std::vector<std::string>& names, std::int32_t keep) {
  if (keep <= 0) return {};
  std::vector<std::pair<CopyOrder, std::string>> copies;
  for (const std::string& name : names) {
    if (std::optional<CopyOrder> order = OrderOf(list_file, name)) {
      copies.emplace_back(std::move(*order), name);
    }
  }
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> beyond;
  const std::size_t kept = static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i + kept < copies.size(); ++i) beyond.push_back(copies[i].second);
  return beyond;
}

Archived ArchiveList(const ListArchive& archive, const std::string& lists_folder,
                     std::string_view list_file, std::string_view bytes) {
  Archived result;
  const std::string folder = lists_folder.empty() || IsAbsolute(archive.folder)
                                 ? archive.folder
                                 : lists_folder + "/" + archive.folder;
  if (std::string error = platform::MakeFolder(folder); !error.empty()) {
    result.error = "the folder " + folder + " cannot be made: " + error;
    return result;
  }
  // Enough for every run of a second, and never a loop without end.
  constexpr int kMostCopies = 1000;
  for (int copy = 1; copy <= kMostCopies && result.path.empty(); ++copy) {
    const std::string path = folder + "/" + ArchiveName(list_file, archive.when, copy);
    std::string reason;
    switch (platform::PlaceNewFile(path, bytes, reason)) {
      case platform::NewFile::kPlaced:
        result.path = path;
        break;
      case platform::NewFile::kExists:
        break;
      case platform::NewFile::kFailed:
        result.error = path + ": " + reason;
        return result;
    }
  }
  if (result.path.empty()) {
    result.error = "every name for the copy in " + folder + " is taken";
    return result;
  }
  std::vector<std::string> names;
  if (archive.keep > 0 && platform::ListRegularFiles(folder, names)) {
    for (const std::string& name : ArchivesBeyond(list_file, names, archive.keep)) {
      platform::RemoveRegularFile(folder, name);
    }
  }
  return result;
}

}  // namespace nivra::dialogue
