// The settings file's text in every encoding a text editor saves: the same settings from the same
// text, whichever bytes stand for it.
#include "platform/profile_text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

#include "app/settings.hpp"
#include "platform/system.hpp"

namespace nivra::platform {
namespace {

using namespace std::string_literals;

// The text of every case: a trace path outside ASCII (e with diaeresis, a CJK letter, a letter
// outside the basic plane), the loop and the line speed.
const std::string kText =
    "[SYSTEM]\r\nloop=7\r\ntrace=C:\\NIVRA T\xC3\xAB"
    "st\\\xE8\xA8\x88\xF0\x9F\x93\x88.log\r\n"
    "[RS232C]\r\nbps=19200\r\n";
const std::string kTrace =
    "C:\\NIVRA T\xC3\xAB"
    "st\\\xE8\xA8\x88\xF0\x9F\x93\x88.log";

std::string Utf16(const std::string& utf8, bool little) {
  std::string out = little ? "\xFF\xFE"s : "\xFE\xFF"s;
  std::u32string code_points;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    code_points.push_back(c);
    i += n;
  }
  const auto put = [&](char32_t unit) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    out += little ? std::string{low, high} : std::string{high, low};
  };
  for (char32_t c : code_points) {
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

struct EncodingCase {
  const char* name;
  std::string bytes;
  ProfileEncoding encoding;
  friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsEncodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(SettingsEncodings, GiveTheSameSettings) {
  const ProfileSnapshot read = ProfileSnapshot::OfBytes(GetParam().bytes);
  EXPECT_EQ(read.Problem(), "");
  EXPECT_EQ(read.Encoding(), GetParam().encoding);
  EXPECT_EQ(read.NotUtf8Line(), 0u);
  EXPECT_EQ(read.Read("SYSTEM", "trace"), kTrace);
  const Settings settings = ReadSettings(read);
  EXPECT_EQ(settings.loop, 7);
  EXPECT_EQ(settings.bps, 19200);
  // Written back in its own encoding, the text gives the same bytes.
  EXPECT_EQ(EncodeProfileText(DecodeProfileBytes(GetParam().bytes).text, GetParam().encoding),
            GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsEncodings,
                         ::testing::Values(EncodingCase{"Utf8", kText, ProfileEncoding::kPlain},
                                           EncodingCase{"Utf8WithMark", "\xEF\xBB\xBF" + kText,
                                                        ProfileEncoding::kUtf8Mark},
                                           EncodingCase{"Utf16LittleEndian", Utf16(kText, true),
                                                        ProfileEncoding::kUtf16Le},
                                           EncodingCase{"Utf16BigEndian", Utf16(kText, false),
                                                        ProfileEncoding::kUtf16Be}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BrokenCase {
  const char* name;
  std::string bytes;
  const char* problem;
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
};

class BrokenUtf16 : public ::testing::TestWithParam<BrokenCase> {};

// UTF-16 that does not decode gives no settings at all: the reason says how to save the file.
TEST_P(BrokenUtf16, IsAFileThatCannotBeRead) {
  const ProfileSnapshot read = ProfileSnapshot::OfBytes(GetParam().bytes);
  EXPECT_TRUE(read.Present());
  EXPECT_EQ(read.Problem(), GetParam().problem);
  EXPECT_EQ(read.Read("SYSTEM", "loop"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenUtf16,
    ::testing::Values(
        BrokenCase{"OddLength", Utf16("[SYSTEM]\r\nloop=7\r\n", true) + "x",
                   "not UTF-16 text: its length is an odd number of bytes; save it again as "
                   "UTF-8 or UTF-16 (Notepad: Save as, Encoding)"},
        BrokenCase{"LoneSurrogate", Utf16("[SYSTEM]\r\nloop=7", true) + "\x00\xD8"s,
                   "not UTF-16 text: a surrogate without its pair; save it again as UTF-8 or "
                   "UTF-16 (Notepad: Save as, Encoding)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that are no UTF-8 (a file of the system's code page): its values are read as the system
// reads such text, and the line is named so that the file can be saved in UTF-8.
TEST(NotUtf8, ValuesInTheSystemsCodePageAndTheLineNamed) {
  const std::string bytes = "[SYSTEM]\r\nloop=7\r\ntrace=T\xEBst.log\r\nname=plain\r\n";
  const ProfileSnapshot read = ProfileSnapshot::OfBytes(bytes);
  EXPECT_EQ(read.Encoding(), ProfileEncoding::kPlain);
  EXPECT_EQ(read.NotUtf8Line(), 3u);
  EXPECT_EQ(read.Read("SYSTEM", "trace"), SystemTextToUtf8("T\xEBst.log"));
  EXPECT_EQ(read.Read("SYSTEM", "name"), "plain");
  EXPECT_EQ(ReadSettings(read).loop, 7);
  EXPECT_EQ(SettingsTextNotice(read, "/etc/nivra/nivra.Ini"),
            "/etc/nivra/nivra.Ini: line 3 is not UTF-8 text, and its values are read in the "
            "system's code page; save the file as UTF-8 or UTF-16 (Notepad: Save as, Encoding) "
            "to have them read alike everywhere");
  EXPECT_EQ(SettingsTextNotice(ProfileSnapshot::OfBytes(kText), "n.Ini"), "");
}

// What a run sets for itself goes over the file's value, and adds keys the file lacks.
TEST(ProfileSnapshotSet, ReplacesOrAddsWithoutRegardToCase) {
  ProfileSnapshot read = ProfileSnapshot::OfBytes(kText);
  read.Set("system", "LOOP", "3");
  read.Set("SYSTEM", "watchdog", "150");
  EXPECT_EQ(read.Read("SYSTEM", "loop"), "3");
  EXPECT_EQ(read.Read("System", "Watchdog"), "150");
  EXPECT_EQ(read.Read("RS232C", "bps"), "19200");
}

}  // namespace
}  // namespace nivra::platform
