#include "platform/posix/shared_folder.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace nivra::platform::posix {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

constexpr std::string_view kSharedFolder = " in a shared folder (sticky, writable by all)";

// `done` holds no link, so ".." is its parent by name. A relative path that has climbed above
// its start keeps the ".." parts. (Strings are built by appending: GCC 12 at -O3 sees a false
// overlap in the concatenating forms.)
std::string Parent(const std::string& done) {
  if (done == "/") return done;
  const auto slash = done.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(done)
                                    : std::string_view(done).substr(slash + 1);
  std::string parent;
  if (done.empty() || last == "..") {
    parent.assign(done);
    if (!parent.empty()) parent.push_back('/');
    parent.append("..");
  } else if (slash == 0) {
    parent.assign(1, '/');
  } else if (slash != std::string::npos) {
    parent.assign(done, 0, slash);
  }
  return parent;
}

std::string Join(const std::string& done, std::string_view part) {
  std::string joined(done);
  if (!joined.empty() && joined != "/") joined.push_back('/');
  joined.append(part);
  return joined;
}

// Puts the parts of `path` on `todo`, the first one last, so that it is taken next.
void PushParts(std::string_view path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

bool FolderInfo(const std::string& folder, struct stat& info) {
  return ::stat(folder.empty() ? "." : folder.c_str(), &info) == 0;
}

// The entry a reason is about: "it" when that is the path the writer was given.
std::string Naming(const std::string& found, const std::string& given) {
  return found == given ? std::string("it") : found;
}

std::string LinkRefusal(const std::string& link, const std::string& given) {
  std::string refusal = Naming(link, given);
  refusal.append(" is another user's symbolic link").append(kSharedFolder).append(": not followed");
  return refusal;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsSharedFolder(mode_t folder_mode) {
  return (folder_mode & S_ISVTX) != 0 && (folder_mode & S_IWOTH) != 0;
}

bool MayFollowLink(const struct stat& folder, uid_t link_owner, uid_t user) {
  return !IsSharedFolder(folder.st_mode) || link_owner == user || link_owner == folder.st_uid;
}

bool MayWriteExisting(const struct stat& folder, uid_t file_owner, uid_t user) {
  // The same two owners: the rules differ only in what they guard.
  return MayFollowLink(folder, file_owner, user);
}

std::string ExistingFileRefusal(const std::string& path, const struct stat& info,
                                const std::string& given) {
  struct stat folder {};
  // A folder that cannot be looked at holds no file this process found: nothing to refuse.
  if (!FolderInfo(FolderOf(path), folder)) return {};
  if (MayWriteExisting(folder, info.st_uid, ::geteuid())) return {};
  std::string refusal = Naming(path, given);
  refusal.append(" belongs to another user").append(kSharedFolder).append(": not written");
  return refusal;
}

WriteTarget ResolveWriteTarget(const std::string& path, bool follow_last) {
  WriteTarget target;
  if (path.empty()) {
    target.path = path;
    return target;
  }
  const uid_t user = ::geteuid();
  std::string done;
  if (path.front() == '/') done.assign(1, '/');
  std::vector<std::string> todo;
  PushParts(path, todo);
  int links = 0;
  bool last_is_link_target = false;  // the last part came from a link in the last place
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done = Parent(done);
      continue;
    }
    const std::string next = Join(done, part);
    const bool last = todo.empty();
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (last && last_is_link_target) {
        target.path = next;
        target.refusal = "the symbolic link leads to no file";
        return target;
      }
      done = next;  // not there (yet): what comes after it fails where it is used
      continue;
    }
    if (!S_ISLNK(info.st_mode) || (last && !follow_last)) {
      done = next;
      if (last && !S_ISLNK(info.st_mode)) target.refusal = ExistingFileRefusal(done, info, path);
      continue;
    }
    struct stat folder {};
    if (FolderInfo(done, folder) && !MayFollowLink(folder, info.st_uid, user)) {
      target.path = next;
      target.refusal = LinkRefusal(next, path);
      return target;
    }
    if (++links > kMaxLinks) {
      target.path = next;
      target.refusal = std::strerror(ELOOP);
      return target;
    }
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t length = ::readlink(next.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
      target.path = next;
      target.refusal = std::strerror(length < 0 ? errno : ENAMETOOLONG);
      return target;
    }
    const std::string_view leads_to(text.data(), static_cast<std::size_t>(length));
    if (!leads_to.empty() && leads_to.front() == '/') done.assign(1, '/');
    if (last) last_is_link_target = true;
    PushParts(leads_to, todo);
  }
  target.path = std::move(done);
  if (target.path.empty()) target.path.assign(1, '.');
  return target;
}

}  // namespace nivra::platform::posix
