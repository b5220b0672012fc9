// POSIX backends of the running program's services: executable path, code page and the
// console.
#include "platform/system.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/locale_name.hpp"

namespace nivra::platform {

namespace {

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

std::string SystemTextToUtf8(std::string_view text) {
  // Paths are bytes here, and the messages that carry them are read as UTF-8 as they are.
  return std::string(text);
}

std::string Utf8ToSystemText(std::string_view utf8) { return std::string(utf8); }

void WriteStandard(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A console that has gone away loses the text; nothing to report it to.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool IsConsoleWindow(StandardStream) { return false; }

bool WritesNeverWait(StandardStream stream) {
  struct stat st {};
  if (::fstat(stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO, &st) != 0) {
    return errno == EBADF;  // missing: what would go to it is lost at once
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return true;
  if (!S_ISCHR(st.st_mode)) return false;
  struct stat null_device {};
  return ::stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
         null_device.st_rdev == st.st_rdev;
}

bool IsTerminal(StandardStream stream) {
  return ::isatty(stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool WriteConsoleText(StandardStream, std::string_view) { return false; }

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
  // Character classes and the console's character set follow the user's locale; the C locale
  // and its UTF-8 twin are what the program has before this already, as far as it asks.
  if (!posix::NamesTheCLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                              std::getenv("LANG"))) {
    std::setlocale(LC_CTYPE, "");
  }
  // A reader that went away (`nivra ... | head -1`, a log reader that ended) must not end the
  // run: the line written to the closed pipe is lost, the work and the exit status go on.
  ::signal(SIGPIPE, SIG_IGN);
}

void ReleaseConsole() {}

}  // namespace nivra::platform
