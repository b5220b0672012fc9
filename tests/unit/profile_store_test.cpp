// The settings file on disk, through the system's profile store. These cases hold for the
// Windows profile functions as much as for our own INI editor, so the files used here have every
// line that the program does not own in the form the profile functions would write it themselves.

#include "platform/profile_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/settings.hpp"
#include "platform/system.hpp"
#include "support/case_name.hpp"
#include "support/temp_folder.hpp"

namespace nivra {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

class ProfileStoreTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::unique_ptr<platform::ProfileStore> store = platform::MakeProfileStore();
  std::string file = folder.File("nivra.Ini");
};

// ---- reading -----------------------------------------------------------------------------------

constexpr char kReadFile[] =
    "; NIVRA settings\r\n"
    "[Other]\r\n"
    "loop=99\r\n"
    "[system]\r\n"
    "  LOOP = 7  \r\n"
    "WAIT=\t\"5\"\t\r\n"
    "name='single'\r\n"
    "half=\"open\r\n"
    "inner=\" a b \"\r\n"
    ";errlog=1\r\n"
    "print=1\r\n"
    "print=0\r\n"
    "[Empty]\r\n"
    "[RS232C]\r\n"
    "bps=19200\r\n";

struct ReadCase {
  const char* section;
  const char* key;
  const char* expected;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
  return out << "[" << c.section << "] " << c.key;
}

class ProfileRead : public ProfileStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ProfileRead, FindsValueAsTheProfileFunctionsDo) {
  WriteBytes(file, kReadFile);
  EXPECT_EQ(store->Read(file, GetParam().section, GetParam().key), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ProfileRead,
    ::testing::Values(ReadCase{"SYSTEM", "loop", "7"},       // case and blanks do not count
                      ReadCase{"System", "Loop", "7"},       //
                      ReadCase{"SYSTEM", "wait", "5"},       // tabs trimmed, quotes dropped
                      ReadCase{"SYSTEM", "name", "single"},  //
                      ReadCase{"SYSTEM", "half", "\"open"},  // a lone quote stays
                      ReadCase{"SYSTEM", "inner", " a b "},  // blanks inside quotes stay
                      ReadCase{"SYSTEM", "errlog", ""},      // commented out
                      ReadCase{"SYSTEM", "print", "1"},      // the first of two equal keys
                      ReadCase{"Other", "loop", "99"},       //
                      ReadCase{"RS232C", "bps", "19200"},    //
                      ReadCase{"SYSTEM", "bps", ""},         // key of another section
                      ReadCase{"Empty", "loop", ""},         //
                      ReadCase{"Missing", "loop", ""}),
    [](const auto& info) {
      return testing::CaseName(info.param.section) + "__" + testing::CaseName(info.param.key);
    });

TEST_F(ProfileStoreTest, MissingFileReadsEmpty) {
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ProfileStoreTest, LongValueIsCutTo1023Bytes) {
  const std::string value(1500, 'v');
  WriteBytes(file, "[SYSTEM]\r\nlong=" + value + "\r\n");
  EXPECT_EQ(store->Read(file, "SYSTEM", "long"), value.substr(0, 1023));
}

// ---- what the INI command leaves behind
// ----------------------------------------------------------

struct RewriteCase {
  const char* name;
  std::optional<std::string> before;  // no file at all when empty
  std::string after;
};

std::ostream& operator<<(std::ostream& out, const RewriteCase& c) { return out << c.name; }

class IniRewrite : public ProfileStoreTest, public ::testing::WithParamInterface<RewriteCase> {};

// The INI command: the settings read at start-up, written back.
TEST_P(IniRewrite, ChangesOnlyTheFiveKeys) {
  if (GetParam().before) WriteBytes(file, *GetParam().before);
  IniSave(*store, file, ReadSettings(store->Load(file)));
  EXPECT_EQ(ReadBytes(file), GetParam().after);
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});  // no temporary file left
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniRewrite,
    ::testing::Values(RewriteCase{"NewFile", std::nullopt,
                                  "[SYSTEM]\r\nloop=2\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n"
                                  "[RS232C]\r\nbps=9600\r\n"},
                      RewriteCase{"EmptyFile", "",
                                  "[SYSTEM]\r\nloop=2\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n"
                                  "[RS232C]\r\nbps=9600\r\n"},
                      RewriteCase{"OnlyPrint", "[SYSTEM]\r\nprint=1\r\n",
                                  "[SYSTEM]\r\nprint=1\r\nloop=2\r\nwait=3\r\nerrlog=0\r\n"
                                  "[RS232C]\r\nbps=9600\r\n"},
                      RewriteCase{"ValuesAsUnderstood",
                                  "[SYSTEM]\r\nloop=0x10\r\nerrlog=5\r\n[RS232C]\r\nbps=fast\r\n",
                                  "[SYSTEM]\r\nloop=16\r\nerrlog=1\r\nwait=3\r\nprint=0\r\n"
                                  "[RS232C]\r\nbps=9600\r\n"},
                      RewriteCase{"NoFinalLineEndInSection", "[SYSTEM]\r\nprint=1",
                                  "[SYSTEM]\r\nprint=1\r\nloop=2\r\nwait=3\r\nerrlog=0\r\n"
                                  "[RS232C]\r\nbps=9600\r\n"},
                      RewriteCase{"NoFinalLineEndInOtherSection",
                                  "[SYSTEM]\r\nprint=1\r\n[X]\r\ny=2",
                                  "[SYSTEM]\r\nprint=1\r\nloop=2\r\nwait=3\r\nerrlog=0\r\n"
                                  "[X]\r\ny=2\r\n[RS232C]\r\nbps=9600\r\n"},
                      RewriteCase{"OtherLinesKept",
                                  "; NIVRA settings\r\n"
                                  "[Other]\r\n"
                                  "loop=99\r\n"
                                  "[system]\r\n"
                                  "  LOOP = 0x10  \r\n"
                                  "; pacing of the handshake\r\n"
                                  "Wait=5\r\n"
                                  "note=keep me\r\n"
                                  "ErrLog = 5\r\n"
                                  "[PORTS]\r\n"
                                  "COM3=/dev/ttyUSB0\r\n"
                                  "[rs232c]\r\n"
                                  "BPS=fast\r\n",
                                  // The keys keep their own spelling; their lines are written anew.
                                  "; NIVRA settings\r\n"
                                  "[Other]\r\n"
                                  "loop=99\r\n"
                                  "[system]\r\n"
                                  "LOOP=16\r\n"
                                  "; pacing of the handshake\r\n"
                                  "Wait=5\r\n"
                                  "note=keep me\r\n"
                                  "ErrLog=1\r\n"
                                  "print=0\r\n"
                                  "[PORTS]\r\n"
                                  "COM3=/dev/ttyUSB0\r\n"
                                  "[rs232c]\r\n"
                                  "BPS=9600\r\n"}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

TEST_F(ProfileStoreTest, WrittenFileReadsBackTheValuesWritten) {
  Settings written;
  written.loop = -5;
  written.wait = 0;
  written.errlog = true;
  written.print = true;
  written.bps = INT32_MIN;
  IniSave(*store, file, written);
  const Settings read = ReadSettings(store->Load(file));
  EXPECT_EQ(read.loop, written.loop);
  EXPECT_EQ(read.wait, written.wait);
  EXPECT_EQ(read.errlog, written.errlog);
  EXPECT_EQ(read.print, written.print);
  EXPECT_EQ(read.bps, written.bps);
}

TEST_F(ProfileStoreTest, PortMapComesFromTheSettingsFile) {
  WriteBytes(file, "[SYSTEM]\r\nloop=2\r\n[PORTS]\r\nCOM3=/dev/ttyUSB0\r\n");
  EXPECT_EQ(ResolveComDevice(store->Load(file), "COM3"), "/dev/ttyUSB0");
  EXPECT_EQ(ResolveComDevice(store->Load(file), "COM2"), "/dev/ttyS1");
}

// ---- settings files that cannot be written -----------------------------------------------------

void ExpectIniSaveFails(platform::ProfileStore& store, const std::string& file) {
  try {
    IniSave(store, file, Settings{});
    ADD_FAILURE() << "no error raised for " << file;
  } catch (const IniWriteError& error) {
    EXPECT_EQ(std::string(error.what()), file + " に書き込めません");
  }
}

TEST_F(ProfileStoreTest, FolderThatDoesNotExist) {
  const std::string missing = (folder.Path() / "missing" / "nivra.Ini").string();
  ExpectIniSaveFails(*store, missing);
  EXPECT_TRUE(folder.Entries().empty());
}

TEST_F(ProfileStoreTest, SettingsFileThatIsAFolder) {
  std::filesystem::create_directory(file);
  EXPECT_EQ(store->Read(file, "SYSTEM", "loop"), "");
  ExpectIniSaveFails(*store, file);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_TRUE(std::filesystem::is_empty(file));
  EXPECT_EQ(folder.Entries(), std::set<std::string>{"nivra.Ini"});
}

// ---- the file's own encoding -------------------------------------------------------------------

std::string Utf16Le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

struct EncodingRewriteCase {
  const char* name;
  std::string before;
  std::string after;
};

std::ostream& operator<<(std::ostream& out, const EncodingRewriteCase& c) { return out << c.name; }

class IniRewriteEncoding : public ProfileStoreTest,
                           public ::testing::WithParamInterface<EncodingRewriteCase> {};

// INI writes back in the encoding the file has: its mark, UTF-16, or neither; a line outside
// ASCII (the UTF-16 file's ë) stays byte for byte.
TEST_P(IniRewriteEncoding, KeepsTheFilesEncoding) {
  WriteBytes(file, GetParam().before);
  IniSave(*store, file, ReadSettings(store->Load(file)));
  EXPECT_EQ(ReadBytes(file), GetParam().after);
  EXPECT_EQ(ReadSettings(store->Load(file)).loop, 16);
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniRewriteEncoding,
    ::testing::Values(
        EncodingRewriteCase{"Utf8", "[SYSTEM]\r\nloop=0x10\r\nnote=T\xC3\xABst\r\n",
                            "[SYSTEM]\r\nloop=16\r\nnote=T\xC3\xABst\r\nwait=3\r\nerrlog=0\r\n"
                            "print=0\r\n[RS232C]\r\nbps=9600\r\n"},
        EncodingRewriteCase{"Utf8WithMark", "\xEF\xBB\xBF[SYSTEM]\r\nloop=0x10\r\n",
                            "\xEF\xBB\xBF[SYSTEM]\r\nloop=16\r\nwait=3\r\nerrlog=0\r\n"
                            "print=0\r\n[RS232C]\r\nbps=9600\r\n"},
        EncodingRewriteCase{
            "Utf16", Utf16Le("[SYSTEM]\r\nloop=0x10\r\nnote=") + std::string("\xEB\0\r\0\n\0", 6),
            Utf16Le("[SYSTEM]\r\nloop=16\r\nnote=") + std::string("\xEB\0\r\0\n\0", 6) +
                Utf16Le("wait=3\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\n"
                        "bps=9600\r\n")
                    .substr(2)}),
    [](const ::testing::TestParamInfo<EncodingRewriteCase>& info) { return info.param.name; });

// A UTF-16 file that does not decode is neither read nor written.
TEST_F(ProfileStoreTest, BrokenUtf16IsNotWritten) {
  const std::string broken = Utf16Le("[SYSTEM]\r\nloop=5\r\n") + "x";
  WriteBytes(file, broken);
  EXPECT_NE(store->ReadProblem(file), "");
  EXPECT_FALSE(store->Write(file, "SYSTEM", "loop", "2"));
  EXPECT_EQ(ReadBytes(file), broken);
}

// Names or a value that are no UTF-8 are not written into a UTF-16 file (they would come back
// as U+FFFD); a file without a mark takes them byte for byte.
TEST_F(ProfileStoreTest, BytesThatAreNoUtf8GoOnlyIntoAByteFile) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  for (const Case& c : {Case{"SY\x96STEM", "loop", "16"}, Case{"SYSTEM", "lo\xFFop", "16"},
                        Case{"SYSTEM", "trace", "C:\\T\xEBst"}}) {
    SCOPED_TRACE(std::string(c.section) + " " + c.key + " " + c.value);
    const std::string utf16 = Utf16Le("[SYSTEM]\r\nloop=5\r\n");
    WriteBytes(file, utf16);
    EXPECT_FALSE(store->Write(file, c.section, c.key, c.value));
    EXPECT_EQ(ReadBytes(file), utf16);
    WriteBytes(file, "[SYSTEM]\r\nloop=5\r\n");
    EXPECT_TRUE(store->Write(file, c.section, c.key, c.value));
    // Bytes that are no UTF-8 read in the system's code page (as they are on POSIX).
    const std::string read = store->Read(file, c.section, c.key);
    EXPECT_TRUE(read == c.value || read == platform::SystemTextToUtf8(c.value)) << read;
  }
}

}  // namespace
}  // namespace nivra
