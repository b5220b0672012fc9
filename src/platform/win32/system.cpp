// Win32 backends of the running program's services: executable path, code page and the
// console.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/system.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/code_page.hpp"

namespace nivra::platform {

std::string ExecutablePath() {
  // The wide form: a folder named outside the ANSI code page would come back as "?" from the
  // narrow one. GetModuleFileNameW cuts a long path to the buffer and then returns the buffer
  // size: grow until the whole path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return win32::Utf8OfUtf16(path);
    }
    if (path.size() >= 32768) return {};  // longer than any Windows path can be
    path.resize(path.size() * 2);
  }
}

bool IsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != 0; }

namespace {

// Text between two code pages through UTF-16; empty text when the conversion fails.
std::wstring Widen(std::string_view text, UINT code_page) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int wide_length = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  if (wide_length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), wide_length);
  return wide;
}

std::string Narrow(std::wstring_view wide, UINT code_page) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace

std::wstring win32::Utf16OfUtf8(std::string_view utf8) { return Widen(utf8, CP_UTF8); }
std::string win32::Utf8OfUtf16(std::wstring_view utf16) { return Narrow(utf16, CP_UTF8); }

std::string win32::ConvertFromUtf8(std::string_view utf8, unsigned code_page) {
  if (code_page == CP_UTF8) return std::string(utf8);
  const std::wstring wide = Widen(utf8, CP_UTF8);
  if (wide.empty()) return std::string(utf8);
  const std::string converted = Narrow(wide, code_page);
  return converted.empty() ? std::string(utf8) : converted;
}

std::string win32::ConvertToUtf8(std::string_view text, unsigned code_page) {
  if (code_page == CP_UTF8) return std::string(text);
  const std::string converted = Narrow(Widen(text, code_page), CP_UTF8);
  if (!converted.empty() || text.empty()) return converted;
  std::string ascii(text);
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return ascii;
}

std::string SystemTextToUtf8(std::string_view text) {
  // The arguments (GetCommandLineA) and the C runtime's texts are in the ANSI code page.
  return win32::ConvertToUtf8(text, CP_ACP);
}

std::string Utf8ToSystemText(std::string_view utf8) {
  // As the command line's arguments arrive (GetCommandLineA): the ANSI code page.
  return win32::ConvertFromUtf8(utf8, CP_ACP);
}

std::string ToConsoleEncoding(std::string_view utf8) {
  // Without a console (output redirected from a service, say) the ANSI code page is the
  // reader's best guess.
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetACP();
  return win32::ConvertFromUtf8(utf8, code_page);
}

namespace {

HANDLE StandardHandle(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

void WriteStandard(StandardStream stream, std::string_view bytes) {
  // Straight to the handle, not through the C runtime: it hands unbuffered standard error to a
  // console one byte at a time, which splits double-byte characters, and a reader of a pipe
  // should get each line in one piece.
  const HANDLE handle = StandardHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

bool IsConsoleWindow(StandardStream stream) {
  const HANDLE handle = StandardHandle(stream);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

bool IsTerminal(StandardStream stream) { return IsConsoleWindow(stream); }

bool WritesNeverWait(StandardStream stream) {
  const HANDLE handle = StandardHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;  // lost at once
  return ::GetFileType(handle) == FILE_TYPE_DISK;
}

bool WriteConsoleText(StandardStream stream, std::string_view utf8) {
  const HANDLE handle = StandardHandle(stream);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    return false;
  }
  std::wstring_view rest;
  const std::wstring wide = win32::Utf16OfUtf8(utf8);
  rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = rest.size() > 16384 ? 16384 : static_cast<DWORD>(rest.size());
    if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) break;
    rest.remove_prefix(written);
  }
  return true;  // a console that refuses the text loses it, like any console line
}

void PrepareConsole() {
  // Lines already end in CR LF: text mode would turn them into CR CR LF.
  // A stream without a handle (started with none) has a negative number: nothing to set, and
  // the C library must not be handed a descriptor that does not exist.
  for (std::FILE* stream : {stdout, stderr}) {
    if (const int fd = _fileno(stream); fd >= 0) _setmode(fd, _O_BINARY);
  }
}

void ReleaseConsole() {
  std::fflush(stdout);
  std::fflush(stderr);
  FreeConsole();
}

}  // namespace nivra::platform
