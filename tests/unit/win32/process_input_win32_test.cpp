// The password line from standard input on Windows: the device gets the bytes the argument
// would have given, whichever way the file was written; a pipe nobody writes to ends in time.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/interrupts.hpp"
#include "platform/process_input.hpp"

namespace nivra::platform {
namespace {

// Standard input replaced by a pipe holding `bytes`; its writing end stays open when
// `writer_stays` (nobody writes, nobody closes).
class PipedInput {
 public:
  explicit PipedInput(const std::string& bytes, bool writer_stays = false)
      : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 1 << 16));
    DWORD written = 0;
    if (!bytes.empty()) {
      EXPECT_TRUE(::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                              nullptr));
    }
    if (!writer_stays) Close(write_);
    ::SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  ~PipedInput() {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    Close(write_);
    // The reader of a timed-out read may still be blocked on it: its end stays open.
    if (!reader_may_block_) Close(read_);
  }
  void ReaderMayBlock() { reader_may_block_ = true; }

 private:
  static void Close(HANDLE& h) {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE saved_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  bool reader_may_block_ = false;
};

struct AnsiCase {
  const char* name;
  std::string input;
  std::string password;  // in code page 1252, as the argument would arrive
  friend void PrintTo(const AnsiCase& c, std::ostream* os) { *os << c.name; }
};

class Win32PasswordLine : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(Win32PasswordLine, SameBytesAsTheArgument) {
  if (::GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252";
  const AnsiCase& c = GetParam();
  PipedInput input(c.input);
  const InputLine line = StandardInputLine(256, 60000, InterruptRequestCount());
  EXPECT_EQ(line.end, InputLineEnd::kLine);
  EXPECT_EQ(line.text, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Win32PasswordLine,
    ::testing::Values(
        // Notepad's UTF-8, with and without its mark.
        AnsiCase{"Utf8WithMark", "\xEF\xBB\xBF" "p\xC3\xA4\r\n", "p\xE4"},
        AnsiCase{"Utf8WithoutMark", "p\xC3\xA4\r\n", "p\xE4"},
        // PowerShell 5's Out-File: UTF-16 LE with its mark.
        AnsiCase{"Utf16Le", std::string("\xFF\xFEp\0\xE4\0\r\0\n\0", 10), "p\xE4"},
        AnsiCase{"Utf16Be", std::string("\xFE\xFF\0p\0\xE4\0\r\0\n", 10), "p\xE4"},
        // Written in the code page already (cmd's echo): as it stands, the blank dropped.
        AnsiCase{"CodePageBytes", "p\xE4 \r\n", "p\xE4"},
        AnsiCase{"EuroSign", "\xE2\x82\xAC" "1\n", "\x80" "1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Win32StandardInputLine, NobodyWritingEndsAtTheDeadline) {
  PipedInput input("pass", true);
  input.ReaderMayBlock();
  const InputLine line = StandardInputLine(256, 50, InterruptRequestCount());
  EXPECT_EQ(line.end, InputLineEnd::kTimedOut);
}

TEST(Win32StandardInputLine, AnInterruptRequestEndsTheWait) {
  PipedInput input("", true);
  input.ReaderMayBlock();
  const std::uint64_t seen = InterruptRequestCount();
  std::thread request([] { NoteInterruptRequest(); });
  const InputLine line = StandardInputLine(256, 600000, seen);
  request.join();
  EXPECT_EQ(line.end, InputLineEnd::kInterrupted);
}

TEST(Win32StandardInputLine, TooLongAndNothing) {
  {
    PipedInput input(std::string(300, 'p') + "\r\n");
    EXPECT_EQ(StandardInputLine(256, 60000, InterruptRequestCount()).end, InputLineEnd::kTooLong);
  }
  PipedInput input("");
  EXPECT_EQ(StandardInputLine(256, 60000, InterruptRequestCount()).end, InputLineEnd::kNothing);
}

}  // namespace
}  // namespace nivra::platform
