// A script file's text loaded into a text area, as the script run loads it.
//
// Properties:
// - no line holds a CR or an LF (every lone CR and lone LF became CR LF);
// - the lines are those of the file, whatever kind of line end (CR LF, CR, LF) each had, and
//   the line count leaves out only an empty last line;
// - the lines joined with CR LF give the loaded text back;
// - deleting line 0 leaves the other lines as they were.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "framework/memo.hpp"
#include "scratch_folder.hpp"

namespace {

// The file's lines, read independently of the text area: each line ends at CR LF, a lone CR or
// a lone LF; text after the last line end is one more line when it is not empty.
struct FileLines {
  std::vector<std::string> lines;
  bool ends_with_line_end = false;
};

FileLines SplitAnyLineEnd(std::string_view text) {
  FileLines result;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      result.lines.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(text[i]);
    }
  }
  result.ends_with_line_end = current.empty() && !text.empty();
  if (!current.empty()) result.lines.push_back(std::move(current));
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = nivra::fuzz::Scratch().File("script.txt");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    NIVRA_FUZZ_CHECK(out.good(), "the scratch file is written");
  }

  nivra::TMemo memo;
  memo.LoadFromFile(path);
  const FileLines expected = SplitAnyLineEnd(input);

  NIVRA_FUZZ_CHECK(memo.Count() == static_cast<int>(expected.lines.size()), "line count");
  std::string joined;
  for (int i = 0; i < memo.Count(); ++i) {
    const std::string line = memo.Line(i);
    NIVRA_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "no CR or LF in a line");
    NIVRA_FUZZ_CHECK(line == expected.lines[static_cast<std::size_t>(i)], "the file's line");
    if (i > 0) joined.append("\r\n");
    joined.append(line);
  }
  if (expected.ends_with_line_end) joined.append("\r\n");
  NIVRA_FUZZ_CHECK(joined == memo.Text(), "lines joined with CR LF give the text");

  const int count = memo.Count();
  memo.Delete(0);
  NIVRA_FUZZ_CHECK(memo.Count() == (count > 0 ? count - 1 : 0), "one line fewer");
  for (int i = 0; i < memo.Count(); ++i) {
    NIVRA_FUZZ_CHECK(memo.Line(i) == expected.lines[static_cast<std::size_t>(i) + 1],
                     "the other lines stay");
  }
  return 0;
}
