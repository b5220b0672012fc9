// The fixture of the whole dialogue runs: a scripted device answers what the program writes,
// the tick counter moves by hand, and every chunk is handled before the run goes on.
#pragma once

#include <string>
#include <vector>

#include "app/form1.hpp"
#include "support/whole_run.hpp"

namespace nivra::testing {

inline const std::string& kStamp = kWholeRunStamp;

// The device answers the password with the connect reply and the command with `reply`.
inline ScriptedDevice::Responder Answers(std::vector<std::string> reply,
                                         std::vector<std::string> connect = {
                                             "KD-7300 Connect\r\n"}) {
  return [reply, connect](const std::string& written) {
    if (written == "secret") return connect;
    if (!written.empty() && written.back() == '\r') return reply;
    return std::vector<std::string>{};
  };
}

// One run of the program: settings have wait 1 unless a test says otherwise.
struct DialogueRun : WholeRun {
  DialogueRun() { Set("SYSTEM", "wait", "1"); }
};

inline const std::string kList = "BL\r\nKD-7300 list\r\nClear 1\r\n01 AAAA\r\n02 BBBB\r\nEnd\r\n";
inline const std::string kListFile = "Clear 1\r\n01 AAAA\r\n02 BBBB\r\nEnd\r\n";

}  // namespace nivra::testing
