// INI writes only a file that reads as a settings file: one table of texts that do, one of texts
// that do not, each with the line the reason names.
#include "app/settings_check.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/profile_store.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

using testing::TempFolder;
using testing::WriteBytes;
using namespace std::string_literals;

struct TextCase {
  const char* name;
  std::string bytes;
  std::string problem;  // empty: reads as a settings file
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

// The UTF-16 form of an ASCII text, with its byte order mark.
std::string Utf16(const std::string& ascii, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

const std::string kSettings =
    "; nivra\r\n[SYSTEM]\r\nloop=2\r\n  wait = 3 \r\n\r\n# trace=x\r\n[RS232C]\r\nbps=9600";

class SettingsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SettingsText, IsJudgedLineByLine) {
  EXPECT_EQ(SettingsTextProblem(GetParam().bytes), GetParam().problem);
}

std::string NotSettings(int line) {
  return "line " + std::to_string(line) +
         " is not a [section], a key=value line or a comment: the file is no settings file";
}
std::string NotText(int line) {
  return "line " + std::to_string(line) + " holds control characters: the file is not text";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsText,
    ::testing::Values(
        TextCase{"Empty", "", ""}, TextCase{"BlankLines", "\r\n\n \t\r", ""},
        TextCase{"SectionsKeysComments", kSettings, ""},
        TextCase{"LoneLineEnds", "[A]\nk=v\rj=w\n", ""},
        TextCase{"CodePageBytes", "[SYSTEM]\r\nname=\x83\x65\x83\x58\x83\x67\r\n", ""},
        TextCase{"EmptyValue", "[A]\r\nkey=\r\n", ""},
        TextCase{"DosEndOfFileMark", "[A]\r\nk=v\r\n\x1A", ""},
        TextCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF" + kSettings, ""},
        TextCase{"Utf16LittleEndian", Utf16(kSettings, true), ""},
        TextCase{"Utf16BigEndian", Utf16(kSettings, false), ""},
        TextCase{"Utf16SurrogatePair", "\xFF\xFE[\0A\0]\0\r\0\n\0k\0=\0\x3D\xD8\x00\xDE"s, ""},
        TextCase{"ShadowFile", "root:$y$j9T$abc:19000:0:99999:7:::\ndaemon:*:19000::::::\n",
                 NotSettings(1)},
        TextCase{"ShellScript", "#!/bin/sh\nPATH=/bin\necho $PATH\n", NotSettings(3)},
        TextCase{"KeyWithoutName", "[A]\r\n = value\r\n", NotSettings(2)},
        TextCase{"UnclosedSection", "[A\r\n", NotSettings(1)},
        TextCase{"Binary",
                 "\x7F"
                 "ELF\x02\x01\x01\0\0\0"s,
                 NotText(1)},
        TextCase{"NulInAKey", "[A]\r\nk=v\0w\r\n"s, NotText(2)},
        TextCase{"EndOfFileMarkInside", "[A]\r\n\x1A\r\nk=v\r\n", NotText(2)},
        TextCase{"Utf16OddLength", Utf16("[A]", true) + "x",
                 "not UTF-16 text: its length is an odd number of bytes"},
        TextCase{"Utf16LoneSurrogate", "\xFF\xFE[\0\x00\xD8"s,
                 "not UTF-16 text: a surrogate without its pair"},
        TextCase{"Utf16Shadow", Utf16("root:x:1::\n", true), NotSettings(1)},
        TextCase{"Utf16Binary", Utf16("[A]\r\n\x01", true), NotText(2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniWriteRefusal, MissingAndEmptyFilesMayBeWrittenOthersAreJudged) {
  TempFolder folder;
  const auto store = platform::MakeProfileStore();
  // Judged by what the run read of each file.
  const auto refusal = [&](const std::string& file) {
    return IniWriteRefusal(file, store->Load(file));
  };
  EXPECT_EQ(refusal(folder.File("none.Ini")), "");
  WriteBytes(folder.File("empty.Ini"), "");
  EXPECT_EQ(refusal(folder.File("empty.Ini")), "");
  WriteBytes(folder.File("shadow"), "root:x:1::\n");
  EXPECT_EQ(refusal(folder.File("shadow")), NotSettings(1));
  // A folder is refused (POSIX: not a regular file; Windows cannot open it as a file).
  EXPECT_NE(refusal(folder.Path().string()), "");
}

}  // namespace
}  // namespace nivra
