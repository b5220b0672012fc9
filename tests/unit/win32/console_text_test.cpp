// Console lines and messages on Windows or Wine: a file or a pipe gets each line whole in one
// write. (A console window, which gets UTF-16, is checked with nivra.exe on a terminal under
// Wine: tests/wine/windows-text-check.sh.)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "framework/console.hpp"
#include "platform/system.hpp"

namespace nivra {
namespace {

const std::string kMessage =
    "\xEF\xBE\x8C\xEF\xBD\xA7\xEF\xBD\xB2\xEF\xBE\x99 *\xE6\x97\xA5.TXT "
    "\xE3\x81\xAF\xE9\x96\x8B\xE3\x81\x91\xE3\x81\xBE\xE3\x81\x9B\xE3\x82\x93";

// Points a standard handle elsewhere for the life of the object.
class StandardHandleSwap {
 public:
  StandardHandleSwap(DWORD which, HANDLE replacement) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, replacement);
  }
  ~StandardHandleSwap() { SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

// A message-mode pipe keeps the writer's writes apart: each message is one WriteFile.
std::vector<std::string> MessagesThrough(DWORD which, void (*write)(Console&)) {
  const std::string name =
      "\\\\.\\pipe\\nivra-console-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                   65536, 0, nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  {
    StandardHandleSwap swap(which, client);
    Console console;
    write(console);
  }
  CloseHandle(client);
  std::vector<std::string> messages;
  for (;;) {
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(server, buffer, sizeof buffer, &got, nullptr)) break;  // writer gone
    messages.emplace_back(buffer, got);
  }
  CloseHandle(server);
  return messages;
}

TEST(Win32ConsoleText, APipeGetsEachMessageWholeInTheConsoleEncoding) {
  const auto messages = MessagesThrough(STD_ERROR_HANDLE, [](Console& console) {
    console.ErrorLine(kMessage);
    console.ErrorLine("Com Open Error");
  });
  EXPECT_EQ(messages, (std::vector<std::string>{platform::ToConsoleEncoding(kMessage) + "\r\n",
                                                "Com Open Error\r\n"}));
}

TEST(Win32ConsoleText, APipeGetsEachLineAndEachChunkWhole) {
  const auto messages = MessagesThrough(STD_OUTPUT_HANDLE, [](Console& console) {
    console.PrintLine("KD-7300 Connect");
    console.Write(std::string("B01\0\x82\xA0\r\n", 8));
  });
  EXPECT_EQ(messages,
            (std::vector<std::string>{"KD-7300 Connect\r\n", std::string("B01\0\x82\xA0\r\n", 8)}));
}

}  // namespace
}  // namespace nivra
