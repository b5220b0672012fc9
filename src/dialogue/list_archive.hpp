#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::dialogue {

// A copy of each list written, kept per run: `folder`/blist-YYYYMMDD-HHMMSS.txt for the list
// blist.txt of a run that started at that local time (slist-... likewise). A second run in the
// same second gets blist-YYYYMMDD-HHMMSS-2.txt, a third -3, and so on: no copy is written over
// another.
struct ListArchive {
  std::string folder;     // empty: no archive; relative: to the folder of the list files
  std::int32_t keep = 0;  // how many copies of each list stay, the newest; 0: all
  std::tm when{};         // the run's start, local time
};

// The name of the archived copy of `list_file` ("blist.txt"): `copy` 1 has no suffix, 2 and up
// end in "-<copy>".
std::string ArchiveName(std::string_view list_file, const std::tm& when, int copy);

// Of `names` (a folder's regular files), the archived copies of `list_file` beyond the `keep`
// newest, oldest first; none for `keep` 0. Only names of ArchiveName's pattern count: every
// other file stays.
std::vector<std::string> ArchivesBeyond(std::string_view list_file,
                                        const std::vector<std::string>& names, std::int32_t keep);

// What archiving a list did: the path of the copy, or why there is none.
struct Archived {
  std::string path;   // empty when nothing was archived
  std::string error;  // empty when nothing failed
};

// Places a copy of the list `list_file`, whose bytes are `bytes`, in the archive (made when
// missing), never over another copy, then removes the copies beyond `keep`. `lists_folder` is
// where the list files lie (empty: the working directory).
Archived ArchiveList(const ListArchive& archive, const std::string& lists_folder,
                     std::string_view list_file, std::string_view bytes);

}  // namespace nivra::dialogue
