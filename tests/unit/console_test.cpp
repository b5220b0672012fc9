#include "framework/console.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_console.hpp"

namespace nivra {
namespace {

// Keeps every write separately, to see how lines reach the console.
class WriteLog : public Console {
 public:
  std::vector<std::string> writes;

 protected:
  void WriteOut(std::string_view bytes) override { writes.emplace_back(bytes); }
  void WriteErr(std::string_view bytes) override { writes.emplace_back(bytes); }
  bool ShowOnConsole(platform::StandardStream, std::string_view) override { return false; }
  void Detach() override {}
};

TEST(ConsoleTest, LinesEndInCrLfAndWritesStayUnchanged) {
  testing::RecordingConsole console;
  console.PrintLine("KD-7300 Connect");
  console.PrintLine("");
  console.Write("raw\nchunk");
  console.ErrorLine("bad");
  EXPECT_EQ(console.out(), "KD-7300 Connect\r\n\r\nraw\nchunk");
  EXPECT_EQ(console.err(), "bad\r\n");
}

TEST(ConsoleTest, NothingReachesTheConsoleAfterRelease) {
  testing::RecordingConsole console;
  console.PrintLine("before");
  console.Release();
  console.Release();
  console.PrintLine("after");
  console.Write("after");
  console.ErrorLine("after");
  EXPECT_TRUE(console.Released());
  EXPECT_EQ(console.detaches(), 1);
  EXPECT_EQ(console.out(), "before\r\n");
  EXPECT_EQ(console.err(), "");
}

TEST(ConsoleTest, EachLineIsOneWriteEvenFromManyThreads) {
  WriteLog console;
  constexpr int kLines = 500;
  auto print = [&](const std::string& text) {
    for (int i = 0; i < kLines; ++i) console.PrintLine(text);
  };
  std::thread a(print, std::string(40, 'a'));
  std::thread b(print, std::string(40, 'b'));
  a.join();
  b.join();
  ASSERT_EQ(console.writes.size(), 2u * kLines);
  for (const auto& w : console.writes) {
    EXPECT_TRUE(w == std::string(40, 'a') + "\r\n" || w == std::string(40, 'b') + "\r\n") << w;
  }
}

}  // namespace
}  // namespace nivra
