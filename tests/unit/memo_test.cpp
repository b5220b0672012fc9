#include "framework/memo.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace nivra {
namespace {

struct LinesCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
  friend void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }
};

class MemoLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(MemoLinesTest, CountAndLinesFollowCrLf) {
  const TMemo memo(GetParam().text);
  const auto& lines = GetParam().lines;
  ASSERT_EQ(memo.Count(), static_cast<int>(lines.size()));
  for (int i = 0; i < memo.Count(); ++i) EXPECT_EQ(memo.Line(i), lines[i]) << "line " << i;
  EXPECT_EQ(memo.Line(memo.Count()), "");
  EXPECT_EQ(memo.Line(-1), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoLinesTest,
    ::testing::Values(LinesCase{"Empty", "", {}}, LinesCase{"OneEmptyLine", "\r\n", {""}},
                      LinesCase{"LastLineWithoutEnd", "a\r\nb", {"a", "b"}},
                      LinesCase{"EmptyLastLineLeftOut", "a\r\nb\r\n", {"a", "b"}},
                      LinesCase{"EmptyLinesInside", "a\r\n\r\n\r\nb", {"a", "", "", "b"}},
                      LinesCase{"LoneCrAndLfAreText", "a\rb\nc\r\nd", {"a\rb\nc", "d"}},
                      LinesCase{"LfCrIsNoSeparator", "a\n\rb", {"a\n\rb"}},
                      LinesCase{"TrailingLoneCr", "a\r", {"a\r"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeleteCase {
  const char* name;
  std::string text;
  int index;
  std::string after;
  friend void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }
};

class MemoDeleteTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(MemoDeleteTest, RemovesTheLineAndItsCrLf) {
  TMemo memo(GetParam().text);
  memo.Delete(GetParam().index);
  EXPECT_EQ(memo.Text(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoDeleteTest,
                         ::testing::Values(DeleteCase{"First", "a\r\nb\r\nc\r\n", 0, "b\r\nc\r\n"},
                                           DeleteCase{"Middle", "a\r\nb\r\nc", 1, "a\r\nc"},
                                           DeleteCase{"LastWithoutEnd", "a\r\nb", 1, "a\r\n"},
                                           DeleteCase{"OnlyLine", "a", 0, ""},
                                           DeleteCase{"EmptyLine", "\r\nx", 0, "x"},
                                           DeleteCase{"PastTheEnd", "a\r\n", 1, "a\r\n"},
                                           DeleteCase{"Negative", "a\r\n", -1, "a\r\n"},
                                           DeleteCase{"LoneLfStaysInLine", "a\nb\r\nc", 0, "c"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder of its own for each test, removed afterwards.
class MemoFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_.File(name); }
  testing::TempFolder folder_;
};

TEST_F(MemoFileTest, LoadTurnsLoneCrAndLfIntoCrLf) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"a\r\nb", "a\r\nb"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb\r", "a\r\nb\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb"},
      {"a\n\rb", "a\r\n\r\nb"},
      {"\n\n", "\r\n\r\n"},
      {std::string("x\0\xff\n", 4), std::string("x\0\xff\r\n", 5)},
  };
  for (const auto& [bytes, text] : cases) {
    testing::WriteBytes(PathOf("script.txt"), bytes);
    TMemo memo("old");
    memo.LoadFromFile(PathOf("script.txt"));
    EXPECT_EQ(memo.Text(), text) << "file bytes: " << ::testing::PrintToString(bytes);
  }
}

TEST_F(MemoFileTest, LoadOfAMissingFileNamesItAndKeepsTheText) {
  TMemo memo("kept");
  const std::string path = PathOf("missing.txt");
  try {
    memo.LoadFromFile(path);
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(memo.Text(), "kept");
}

TEST_F(MemoFileTest, SaveWritesTheBytesAsTheyAre) {
  const std::string text = std::string("a\rb\n\r\n\0\x83\x65", 9);
  TMemo(text).SaveToFile(PathOf("blist.txt"));
  EXPECT_EQ(testing::ReadBytes(PathOf("blist.txt")), text);

  TMemo("short").SaveToFile(PathOf("blist.txt"));
  EXPECT_EQ(testing::ReadBytes(PathOf("blist.txt")), "short");
}

TEST_F(MemoFileTest, SaveIntoAMissingFolderNamesTheFile) {
  const std::string path = PathOf("no_such_folder/blist.txt");
  try {
    TMemo("x").SaveToFile(path);
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace nivra
