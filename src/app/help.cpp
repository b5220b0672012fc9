#include "app/help.hpp"

#include "app/settings.hpp"
#include "platform/outside_text.hpp"

namespace nivra {

bool IsHelpArgument(std::string_view argument) {
  return argument == "--help" || argument == "-h" || argument == "/?";
}

bool IsVersionArgument(std::string_view argument) { return argument == "--version"; }

std::vector<std::string> HelpLines(const SettingsFileFacts& settings, bool device_paths,
                                   bool console_events) {
  std::vector<std::string> lines = {
      "",
      "nivra <port> <password> <command>  send the command, show or collect the replies",
      "nivra <port> <password> *<file>    send every line of a script file instead",
      "nivra <port> - <command>           the password from NIVRA_PASSWORD or standard input",
  };
  if (device_paths) {
    lines.emplace_back("  <port>: a number or text holding it (2, COM2), a device path");
    lines.emplace_back("          (/dev/ttyUSB0), socket://host:port or rfc2217://host:port");
  } else {
    lines.emplace_back("  <port>: a number or text holding it (2, COM2), socket://host:port");
    lines.emplace_back("          or rfc2217://host:port");
  }
  const std::vector<std::string> rest = {
      "nivra INI                          write the settings file with the values in effect",
      "nivra PCOFF [seconds]              count down, then shut the computer down",
      "nivra PORTS                        list the serial ports of this machine",
      "nivra --help | -h | /?             this text",
      "nivra --version                    the program's version",
      "nivra --set KEY=VALUE ... <port> <password> <command>",
      "                                   a key of [SYSTEM] or [RS232C] for this run only",
      "                                   (repeatable, before the port; INI never writes it),",
      "                                   e.g. --set watchdog=150 --set bps=19200",
      "",
      "Exit status:",
      "  0  usage, INI, PCOFF, PORTS; a dialogue in which the device answered",
      "  1  an unexpected internal error",
      "  2  Com Open Error: the port could not be opened, or a write failed",
      "  3  Connect Error: no connect reply",
      "  4  CMD ERROR: the device rejected the command",
      "  5  no complete answer (no reply before the watchdog, an incomplete list,",
      "     bytes still queued for the device)",
      "  6  a list file could not be written",
      "  7  start-up failed (--set, settings file, script file, no password for -)",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  if (console_events) {
    lines.emplace_back("  130  interrupted by Ctrl+C");
    lines.emplace_back("  143  ended by Ctrl+Break or by closing the console window");
  } else {
    lines.emplace_back("  129, 130, 131, 143  interrupted (SIGHUP, Ctrl+C, Ctrl+\\, SIGTERM)");
  }
  lines.emplace_back("");
  std::string where = "Settings file: " + platform::EscapeText(settings.file);
  if (settings.from_variable) where += std::string(" (from ") + kSettingsVariable + ")";
  if (!settings.present) where += " (not there: the defaults apply)";
  lines.push_back(std::move(where));
  if (!settings.from_variable) {
    lines.push_back(std::string("  ") + kSettingsVariable + "=<file> uses another one");
  }
  return lines;
}

std::string VersionLine(std::string_view version) { return "NIVRA " + std::string(version); }

}  // namespace nivra
