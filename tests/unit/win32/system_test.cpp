// The Windows backends of the small system services, run under Windows or Wine.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/system.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "framework/memo.hpp"
#include "platform/clock.hpp"
#include "platform/command_line.hpp"
#include "platform/locale.hpp"
#include "platform/win32/code_page.hpp"
#include "platform/win32/command_line.hpp"

namespace nivra::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// ---- program name ------------------------------------------------------------------------

struct SkipCase {
  std::string raw;
  std::string rest;
};

class SkipProgramNameTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipProgramNameTest, LeavesTheArgumentText) {
  EXPECT_EQ(win32::SkipProgramName(GetParam().raw), GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, SkipProgramNameTest,
    ::testing::Values(SkipCase{"nivra.exe 2 pw BL", " 2 pw BL"},
                      SkipCase{"\"C:\\Program Files\\nivra.exe\" 2 pw", " 2 pw"},
                      SkipCase{"\"C:\\Program Files\\nivra.exe\"2", "2"},
                      SkipCase{"C:\\bin\\nivra.exe\t\"COM 2\"", "\t\"COM 2\""},
                      SkipCase{"nivra.exe", ""}, SkipCase{"\"nivra.exe\"", ""},
                      SkipCase{"\"C:\\no end quote 2 pw", ""}, SkipCase{"", ""},
                      SkipCase{"C:\\a\"b c\"\\x.exe 2", " c\"\\x.exe 2"}));

// ---- the real command line, seen from a child process ------------------------------------

// Runs the test executable again with `arguments` after the program name and gives back what
// it wrote to standard output.
std::string RunSelf(const std::string& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (CreatePipe(&read_raw, &write_raw, &inherit, 0) == 0) return "<no pipe>";
  UniqueHandle read_end(read_raw);
  UniqueHandle write_end(write_raw);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  // Built by appending: a literal put in front of a temporary string makes GCC 12 at -O3 report
  // a false -Wrestrict inside the library's insert.
  std::string command_line =
      std::string(1, '"').append(ExecutablePath()).append("\" ").append(arguments);
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end.get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process) == 0) {
    return "<no process>";
  }
  UniqueHandle process_handle(process.hProcess);
  UniqueHandle thread_handle(process.hThread);
  write_end.reset();  // the pipe ends when the child's copy closes

  std::string output;
  char chunk[512];
  DWORD got = 0;
  while (ReadFile(read_end.get(), chunk, sizeof(chunk), &got, nullptr) != 0 && got > 0) {
    output.append(chunk, got);
  }
  WaitForSingleObject(process_handle.get(), 60000);
  return output;
}

constexpr char kBegin = '\x02';
constexpr char kEnd = '\x03';

// Not part of the suite: the child half of CommandLineArgumentsTest. It writes its arguments,
// one line each, between two marker bytes, after the console is made byte-exact.
TEST(Win32Child, DISABLED_PrintArguments) {
  std::fflush(stdout);
  PrepareConsole();
  std::string text(1, kBegin);
  for (const std::string& argument : CommandLineArguments(0, nullptr)) text += argument + "\r\n";
  text += kEnd;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

TEST(CommandLineArgumentsTest, SplitsTheRawCommandLineAndKeepsLineEndsAsWritten) {
  const std::string child = "--gtest_also_run_disabled_tests --gtest_filter=Win32Child.*";
  const std::string output = RunSelf(child + "  \"COM 2\" \"\" pw\tB\"L x\"y");
  const auto begin = output.find(kBegin);
  const auto end = output.find(kEnd);
  ASSERT_NE(begin, std::string::npos) << output;
  ASSERT_NE(end, std::string::npos) << output;
  // Text mode would have written CR CR LF.
  EXPECT_EQ(output.substr(begin + 1, end - begin - 1),
            "--gtest_also_run_disabled_tests\r\n--gtest_filter=Win32Child.*\r\nCOM 2\r\npw\r\n"
            "BL xy\r\n");
}

// ---- paths, code page, upper-casing ------------------------------------------------------

TEST(ExecutablePathTest, IsTheFullPathOfTheRunningExe) {
  const std::string path = ExecutablePath();
  ASSERT_GT(path.size(), 4u);
  EXPECT_EQ(path.substr(path.size() - 4), ".exe");
  const bool drive = path.size() > 2 && path[1] == ':' && path[2] == '\\';
  const bool unc = path.rfind("\\\\", 0) == 0;
  EXPECT_TRUE(drive || unc) << path;
  EXPECT_NE(GetFileAttributesW(win32::Utf16OfUtf8(path).c_str()), INVALID_FILE_ATTRIBUTES) << path;
}

TEST(IsLeadByteTest, NoSevenBitByteStartsADoubleByteCharacter) {
  for (int byte = 0; byte < 128; ++byte) {
    EXPECT_FALSE(IsLeadByte(static_cast<unsigned char>(byte))) << byte;
  }
}

TEST(IsLeadByteTest, FollowsTheCodePageOfTheSystem) {
  CPINFO info{};
  ASSERT_NE(GetCPInfo(CP_ACP, &info), 0);
  // Every byte inside a lead-byte range of the ANSI code page counts, none outside.
  std::vector<bool> lead(256, false);
  for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
    for (int byte = info.LeadByte[i]; byte <= info.LeadByte[i + 1]; ++byte) lead[byte] = true;
  }
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(IsLeadByte(static_cast<unsigned char>(byte)), lead[byte]) << byte;
  }
}

struct CaseMapping {
  std::string text;
  std::string upper;
};

class UpperCaseTest : public ::testing::TestWithParam<CaseMapping> {};

TEST_P(UpperCaseTest, UpperCasesAndKeepsTheLength) {
  const std::string upper = UpperCase(GetParam().text);
  EXPECT_EQ(upper, GetParam().upper);
  EXPECT_EQ(upper.size(), GetParam().text.size());
}

INSTANTIATE_TEST_SUITE_P(Texts, UpperCaseTest,
                         ::testing::Values(CaseMapping{"ini", "INI"}, CaseMapping{"PcOff", "PCOFF"},
                                           CaseMapping{"pcoff5", "PCOFF5"}, CaseMapping{"", ""},
                                           CaseMapping{"*script.txt", "*SCRIPT.TXT"},
                                           CaseMapping{std::string("a\0b", 3),
                                                       std::string("A\0B", 3)}));

TEST(UpperCaseTest, KeepsTheLengthOfEveryByte) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
  EXPECT_EQ(UpperCase(all).size(), all.size());
}

// ---- console encoding --------------------------------------------------------------------

// "に書き込めません" in UTF-8 and in Shift JIS.
const std::string kUtf8Message =
    "\xE3\x81\xAB\xE6\x9B\xB8\xE3\x81\x8D\xE8\xBE\xBC\xE3\x82\x81\xE3\x81\xBE\xE3\x81\x9B\xE3\x82"
    "\x93";
const std::string kShiftJisMessage =
    "\x82\xC9\x8F\x91\x82\xAB\x8D\x9E\x82\xDF\x82\xDC\x82\xB9\x82\xF1";

struct Conversion {
  std::string utf8;
  unsigned code_page;
  std::string converted;
};

class ConvertFromUtf8Test : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConvertFromUtf8Test, GivesTheBytesOfTheCodePage) {
  EXPECT_EQ(win32::ConvertFromUtf8(GetParam().utf8, GetParam().code_page), GetParam().converted);
}

INSTANTIATE_TEST_SUITE_P(Texts, ConvertFromUtf8Test,
                         ::testing::Values(Conversion{"C:\\x.Ini " + kUtf8Message, 932,
                                                      "C:\\x.Ini " + kShiftJisMessage},
                                           Conversion{"caf\xC3\xA9", 1252, "caf\xE9"},
                                           Conversion{kUtf8Message, 1252, "????????"},
                                           Conversion{"caf\xC3\xA9", CP_UTF8, "caf\xC3\xA9"},
                                           Conversion{"Com Open Error", 932, "Com Open Error"},
                                           Conversion{"", 932, ""}));

TEST(ToConsoleEncodingTest, UsesTheConsoleCodePageOrElseTheAnsiOne) {
  const UINT console = GetConsoleOutputCP();
  const UINT expected = console != 0 ? console : GetACP();
  EXPECT_EQ(ToConsoleEncoding("caf\xC3\xA9 " + kUtf8Message),
            win32::ConvertFromUtf8("caf\xC3\xA9 " + kUtf8Message, expected));
  EXPECT_EQ(ToConsoleEncoding("Com Open Error"), "Com Open Error");
}

// Text of a code page as UTF-8: paths from the *A functions before they go into a message.
class ConvertToUtf8Test : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConvertToUtf8Test, GivesTheUtf8OfTheText) {
  // Here `converted` is the code page's text and `utf8` what it must become.
  EXPECT_EQ(win32::ConvertToUtf8(GetParam().converted, GetParam().code_page), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(Texts, ConvertToUtf8Test,
                         ::testing::Values(Conversion{"C:\\M\xC3\xBCller", 1252, "C:\\M\xFCller"},
                                           Conversion{kUtf8Message, 932, kShiftJisMessage},
                                           Conversion{"caf\xC3\xA9", CP_UTF8, "caf\xC3\xA9"},
                                           Conversion{"Com Open Error", 932, "Com Open Error"},
                                           Conversion{"", 1252, ""}));

// The executable's folder "Müller" as the ANSI functions give it; empty when the ANSI code page
// has no "ü".
std::string AnsiPathWithUmlaut(const wchar_t* file) {
  const std::wstring wide = std::wstring(L"C:\\M\u00FCller\\") + file;
  BOOL lossy = FALSE;
  char ansi[MAX_PATH] = {};
  const int length =
      WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi, sizeof ansi, nullptr, &lossy);
  if (length <= 0 || lossy) return {};
  return ansi;
}

// The settings file's path is UTF-8 (from the wide-character functions), also for a folder
// that the ANSI code page cannot hold, and goes into the UTF-8 message as it is.
TEST(MessageEncodingTest, SettingsFileErrorCarriesThePathAsUtf8) {
  const std::string path = "C:\\M\xC3\xBCller\\\xE6\x97\xA5\xE6\x9C\xAC\\nivra.Ini";
  const std::string message = IniWriteError(path).what();
  EXPECT_EQ(message, path + " " + kUtf8Message);
}

TEST(MessageEncodingTest, ScriptFileErrorCarriesThePathAsUtf8) {
  const std::string path = AnsiPathWithUmlaut(L"missing-script.txt");
  if (path.empty()) GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no \"\u00FC\"";
  TMemo memo;
  try {
    memo.LoadFromFile(path);
    FAIL() << "a file in a folder that does not exist was read";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("\"C:\\M\xC3\xBCller\\missing-script.txt\""), std::string::npos)
        << message;
  }
}

// ---- tick counter ------------------------------------------------------------------------

TEST(SystemClockTest, WaitEndsWhenNotified) {
  Clock& clock = SystemClock();
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  std::thread notifier([&] {
    const std::lock_guard<std::mutex> hold(mutex);
    woken = true;
    wake.notify_all();
  });
  const std::uint32_t start = clock.Ticks();
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!woken && TicksSince(start, clock.Ticks()) < 60000) clock.WaitFor(lock, wake, 60000);
    EXPECT_TRUE(woken);
  }
  notifier.join();
  EXPECT_LT(TicksSince(start, clock.Ticks()), 60000u);
}

TEST(SystemClockTest, TicksMoveOnWhileWaiting) {
  Clock& clock = SystemClock();
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock<std::mutex> lock(mutex);
  const std::uint32_t start = clock.Ticks();
  // Bounded by the number of waits, not by time: a stuck counter fails instead of hanging.
  for (int i = 0; i < 1000 && TicksSince(start, clock.Ticks()) <= 20; ++i) {
    clock.WaitFor(lock, wake, 10);
  }
  EXPECT_GT(TicksSince(start, clock.Ticks()), 20u);
}

}  // namespace
}  // namespace nivra::platform
