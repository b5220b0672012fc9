// POSIX backends of the system services: executable path, arguments, upper-casing, the tick
// counter and the console's encoding.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/text.hpp"
#include "platform/services.hpp"

namespace nivra::platform {

namespace {

class SteadyClock : public Clock {
 public:
  std::uint32_t Ticks() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               std::uint32_t ms) override {
    wake.wait_for(lock, std::chrono::milliseconds(ms));
  }
};

// True when messages go out as they are: a UTF-8 locale, or the plain "C" locale, whose ASCII
// cannot show the messages at all (terminals and log files there are UTF-8 in practice).
bool PassThroughLocale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "UTF-8") == 0 ||
         std::strcmp(codeset, "utf8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
         std::strcmp(codeset, "ASCII") == 0;
}

// A descriptor 0, 1 or 2 left closed by whoever started the program would be handed out by the
// next open(), the serial port's among them: console lines would then go to the device. Each
// closed one is given /dev/null before anything else is opened.
void GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so this lands on `fd` itself.
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null > fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

std::string ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

bool IsLeadByte(unsigned char) { return false; }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // The shell has split the line already; the Windows splitting never yields an empty argument,
  // so neither do we.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty()) continue;
    if (arg.size() > kMaxArgumentLength) arg.resize(kMaxArgumentLength);
    args.push_back(std::move(arg));
  }
  return args;
}

std::string UpperCase(std::string_view text) {
  // Bytes above 127 are letters only in a single-byte locale; in UTF-8 they are parts of
  // characters and stay as they are. Either way the length is kept.
  const bool single_byte = MB_CUR_MAX == 1;
  std::string result(text);
  for (char& c : result) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 128) {
      if (byte >= 'a' && byte <= 'z') c = static_cast<char>(byte - 'a' + 'A');
    } else if (single_byte) {
      c = static_cast<char>(std::toupper(byte));
    }
  }
  return result;
}

std::string SystemTextToUtf8(std::string_view text) {
  // Paths are bytes here, and the messages that carry them are read as UTF-8 as they are.
  return std::string(text);
}

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

std::string ToConsoleEncoding(std::string_view utf8) {
  if (PassThroughLocale()) return std::string(utf8);
  const char* codeset = nl_langinfo(CODESET);
  const iconv_t cd = iconv_open((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  std::string input(utf8);
  std::string output(input.size() * 4 + 16, '\0');
  char* in = input.data();
  std::size_t in_left = input.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  const std::size_t done = iconv(cd, &in, &in_left, &out, &out_left);
  iconv_close(cd);
  // A message that the console's character set cannot show is better shown as it is.
  if (done == static_cast<std::size_t>(-1)) return std::string(utf8);
  output.resize(output.size() - out_left);
  return output;
}

void PrepareConsole() {
  GuardStandardDescriptors();
  // Character classes and the console's character set follow the user's locale.
  std::setlocale(LC_CTYPE, "");
  // A reader that went away (`nivra ... | head -1`, a log reader that ended) must not end the
  // run: the line written to the closed pipe is lost, the work and the exit status go on.
  ::signal(SIGPIPE, SIG_IGN);
}

void ReleaseConsole() {}

}  // namespace nivra::platform
