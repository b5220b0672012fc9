// The report of a dialogue run that ends without its whole answer, from the facts it recorded:
// one table, a row per way such a run ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/port_reasons.hpp"
#include "dialogue/outcome.hpp"
#include "list_run_facts.hpp"

namespace nivra::dialogue {
namespace {

// A connected BL run whose command went out, ended by the exit countdown.
ShortRunFacts ListRun() { return ConnectedListRun(); }

ShortRunFacts ScriptRun() {
  ShortRunFacts f = ListRun();
  f.command = "*NIGHT.TXT";
  f.script = true;
  f.send_bytes = 100;
  f.writes = 10;
  return f;
}

struct ShortRunCase {
  const char* name;
  ShortRunFacts facts;
  bool cut_short;
  std::vector<std::string> reasons;
  std::string log_entry;
};

class ShortRun : public ::testing::TestWithParam<ShortRunCase> {};

TEST_P(ShortRun, ReasonsAndOneLogEntry) {
  const ShortRunCase& c = GetParam();
  const ShortRunReport report = ReportShortRun(c.facts);
  EXPECT_EQ(report.reasons, c.reasons);
  EXPECT_EQ(report.log_entry, c.log_entry);
  EXPECT_EQ(SendCutShort(c.facts), c.cut_short);
}

const char* const kGone =
    "the line to the device is gone (hung up or unplugged) after 40 bytes received";

ShortRunCase Row(const char* name, ShortRunFacts facts, bool cut_short,
                 std::vector<std::string> reasons, std::string log_entry) {
  return {name, std::move(facts), cut_short, std::move(reasons), std::move(log_entry)};
}

std::vector<ShortRunCase> Rows() {
  std::vector<ShortRunCase> rows;
  {
    ShortRunFacts f = ListRun();
    f.cause = EndCause::kLineGone;
    f.connected = false;
    f.command_sent = false;
    f.writes_done = 0;
    f.handed_bytes = 0;
    rows.push_back(Row("LineGoneBeforeConnect", f, false,
                       {std::string(kGone) + ", before the connect reply: nothing more can come"},
                       "line lost before Connect"));
  }
  {
    ShortRunFacts f = ListRun();
    f.cause = EndCause::kLineGone;
    f.command_sent = false;
    f.writes_done = 0;
    f.handed_bytes = 0;
    f.list_file = "blist.txt";
    rows.push_back(Row("LineGoneBeforeTheCommand", f, false,
                       {std::string(kGone) + ", before BL was sent: nothing more can come"},
                       "line lost before the command [BL]"));
  }
  {
    ShortRunFacts f = ListRun();
    f.cause = EndCause::kLineGone;
    f.list_file = "blist.txt";
    rows.push_back(Row("LineGoneInTheList", f, false,
                       {"The list is incomplete: blist.txt was not written",
                        std::string(kGone) + ": nothing more can come"},
                       "line lost, list incomplete [BL]"));
  }
  {
    ShortRunFacts f = ScriptRun();
    f.cause = EndCause::kLineGone;
    f.writes_done = 4;
    f.handed_bytes = 40;
    rows.push_back(Row(
        "LineGoneInTheScript", f, true,
        {std::string(kGone) + ", while *NIGHT.TXT was being sent (40 of 100 bytes sent): nothing "
                              "more can come"},
        "line lost, script cut short [*NIGHT.TXT]"));
  }
  {
    ShortRunFacts f = ScriptRun();
    f.cause = EndCause::kWatchdog;
    f.write_stopped = true;
    f.writes_done = 6;
    f.handed_bytes = 60;
    f.queued = 20;
    rows.push_back(Row("ScriptCutShortByTheWatchdog", f, true,
                       {"Not everything was sent: 20 bytes were still queued for the device",
                        "the watchdog ended the run after 60 s before the script NIGHT.TXT had "
                        "gone out: 40 of 100 bytes went out, 6 of 10 lines (with the closing CR) "
                        "handed to the port: the device takes bytes too slowly; raise watchdog= "
                        "in [SYSTEM] of /opt/nivra/nivra.Ini"},
                       "script cut short [*NIGHT.TXT]"));
  }
  {
    // Every line handed over and the queue empty at the deadline, yet the watchdog stopped a
    // write: still cut short.
    ShortRunFacts f = ScriptRun();
    f.cause = EndCause::kWatchdog;
    f.write_stopped = true;
    f.writes_done = 10;
    f.handed_bytes = 100;
    rows.push_back(Row("WriteStoppedQueueEmpty", f, true,
                       {"the watchdog ended the run after 60 s before the script NIGHT.TXT had "
                        "gone out: 100 of 100 bytes went out, 10 of 10 lines (with the closing "
                        "CR) handed to the port: the device takes bytes too slowly; raise "
                        "watchdog= in [SYSTEM] of /opt/nivra/nivra.Ini"},
                       "script cut short [*NIGHT.TXT]"));
  }
  {
    ShortRunFacts f = ListRun();
    f.command = "ST";
    f.queued = 3;
    rows.push_back(Row("CommandLeftInTheQueue", f, true,
                       {"Not everything was sent: 3 bytes were still queued for the device"},
                       "command cut short [ST]"));
  }
  {
    ShortRunFacts f = ListRun();
    f.cause = EndCause::kWatchdog;
    f.list_file = "blist.txt";
    f.list_bytes = 57344;
    f.list_lines = 2867;
    rows.push_back(Row("WatchdogDuringTheList", f, false,
                       {"The list is incomplete: blist.txt was not written",
                        "the watchdog ended the run after 60 s while blist.txt was still "
                        "arriving (57344 bytes, 2867 lines so far): raise watchdog= in [SYSTEM] "
                        "of /opt/nivra/nivra.Ini"},
                       "list incomplete [BL]"));
  }
  {
    ShortRunFacts f = ListRun();
    f.list_file = "blist.txt";
    rows.push_back(Row("ListFellSilent", f, false,
                       {"The list is incomplete: blist.txt was not written"},
                       "list incomplete [BL]"));
  }
  {
    ShortRunFacts f = ListRun();
    f.command = "ST";
    f.cause = EndCause::kWatchdog;
    rows.push_back(Row("WatchdogWithoutAReply", f, false,
                       {"the watchdog ended the run after 60 s without a complete answer from "
                        "the device"},
                       "no answer [ST]"));
  }
  {
    ShortRunFacts f = ListRun();
    f.connected = false;
    f.command_sent = false;
    f.cause = EndCause::kWatchdog;
    f.write_stopped = true;
    f.queued = 4096;
    rows.push_back(Row("PasswordNeverWentOut", f, true,
                       {"Not everything was sent: 4096 bytes were still queued for the device",
                        "the watchdog ended the run after 60 s without a complete answer from "
                        "the device"},
                       "no connect reply before the watchdog"));
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Ends, ShortRun, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra::dialogue

namespace nivra {
namespace {

TEST(PortLabel, NamesTheDeviceANumberMapsTo) {
  EXPECT_EQ(PortLabel("COM1", "/dev/ttyS0"), "COM1 (/dev/ttyS0)");
  EXPECT_EQ(PortLabel("/dev/ttyUSB0", "/dev/ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(PortLabel("socket://10.0.0.5:4001", ""), "socket://10.0.0.5:4001");
}

}  // namespace
}  // namespace nivra
