// The run log and the metrics file of whole runs: several devices at once appending to one run
// log (every line whole and read by Python's json), each run's metrics read by promtool, and the
// README's queries over the log (jq) answering which devices failed and which never succeeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rig.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace nivra::testing {
namespace {

constexpr auto kToolLimit = std::chrono::seconds(60);
const char* const kPassword = "Kd7300pw";
const char* const kReadmeLog = "/var/log/nivra/runs.jsonl";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A tool the suite needs (tools/setup.sh --tests installs it): its absence fails the test.
void RequireTool(const std::string& path) {
  ASSERT_TRUE(std::filesystem::exists(path))
      << path << " is missing: install it with tools/setup.sh --tests";
}

// The README's line that begins with `start`, with the run log's place in it taken by `log`.
std::string ReadmeLine(const std::string& start, const std::string& log) {
  const std::string readme = ReadBytes(NIVRA_README);
  for (std::string line : Lines(readme)) {
    if (line.rfind(start, 0) != 0) continue;
    const std::size_t at = line.find(kReadmeLog);
    if (at == std::string::npos) continue;
    return line.replace(at, std::string(kReadmeLog).size(), "'" + log + "'");
  }
  ADD_FAILURE() << "README.md has no line beginning with " << start << " over " << kReadmeLog;
  return {};
}

struct Device {
  int port;
  std::vector<std::string> simulator;  // none: the port names a device that is not there
  std::string command;
  int status;
  std::string summary;  // what the run log says of it: port command status outcome list
};

TEST(RunLog, RunsAtOnceAppendWholeLinesToOneLog) {
  RequireTool("/usr/bin/python3");
  RequireTool("/usr/bin/jq");
  RequireTool("/usr/bin/promtool");
  TempFolder shared;
  const std::string log = shared.File("runs.jsonl");
  // A night long past: its failure stays in the log and is no failure of tonight.
  WriteBytes(log,
             "{\"start\":\"2001-09-09T01:46:00+00:00\",\"end\":\"2001-09-09T01:46:40+00:00\","
             "\"end_unix\":1000000000,\"duration_ms\":40000,\"port\":\"99\",\"device\":null,"
             "\"command\":\"BL\",\"status\":3,\"outcome\":\"connect\",\"reason\":\"old\",\"list\":"
             "null,\"line_errors\":{\"breaks\":0,\"framing\":0,\"parity\":0,\"overruns\":0},"
             "\"version\":\"0.9\"}\n");
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     1;
  const std::vector<std::string> big = {"--password", kPassword, "--lines", "3000"};
  const std::vector<Device> devices = {
      {1, big, "BL", 0, "1 BL 0 answered written"},
      {2, big, "BL", 0, "2 BL 0 answered written"},
      {3, big, "SL", 0, "3 SL 0 answered written"},
      {4, big, "BL", 0, "4 BL 0 answered written"},
      {5, {"--wrong-password"}, "BL", 3, "5 BL 3 connect kept"},
      {6, {"--password", kPassword}, "XX", 4, "6 XX 4 command-error -"},
      {7,
       {"--password", kPassword, "--lines", "400", "--chunk", "7"},
       "BL",
       0,
       "7 BL 0 answered written"},
      {8, {}, "BL", 2, "8 BL 2 port kept"},
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::unique_ptr<Child>> runs;
  for (const Device& device : devices) {
    auto rig = std::make_unique<Rig>();
    if (!device.simulator.empty()) rig->StartSimulator(device.simulator);
    Settings settings;
    settings.port_key = "COM" + std::to_string(device.port);
    if (device.simulator.empty()) settings.device = rig->dir().File("no-such-device");
    settings.system_extra =
        "runlog=" + log + "\r\nmetrics=nivra.prom\r\nerrorwait=0\r\nwatchdog=30\r\n";
    rig->WriteSettings(settings);
    rigs.push_back(std::move(rig));
  }
  // The runs go on side by side, each appending its line as it ends.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    runs.push_back(
        rigs[i]->Start({std::to_string(devices[i].port), kPassword, devices[i].command}));
  }
  std::vector<std::string> expected = {"99 BL 3 connect -"};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::optional<int> status = runs[i]->Wait(Rig::kRunLimit);
    ASSERT_TRUE(status.has_value()) << devices[i].summary;
    EXPECT_EQ(*status, devices[i].status) << devices[i].summary << "\n" << runs[i]->Err();
    expected.push_back(devices[i].summary);
  }

  const ProcessResult check = RunProcess("/usr/bin/python3", {NIVRA_RUN_LOG_CHECK, log, kPassword},
                                         shared.Path(), kToolLimit);
  ASSERT_EQ(check.status, 0) << check.err << "\n" << ReadBytes(log);
  std::vector<std::string> summaries = Lines(check.out);
  std::sort(summaries.begin(), summaries.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(summaries, expected) << ReadBytes(log);

  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string metrics = rigs[i]->dir().File("nivra.prom");
    const ProcessResult lint = RunProcess(
        "/bin/sh", {"-c", "promtool check metrics < '" + metrics + "'"}, shared.Path(), kToolLimit);
    EXPECT_EQ(lint.status, 0) << devices[i].summary << ": " << lint.out << lint.err;
    const std::string port = "port=\"" + std::to_string(devices[i].port) + "\"";
    EXPECT_NE(ReadBytes(metrics).find("nivra_run_status{" + port), std::string::npos)
        << ReadBytes(metrics);
  }

  // Which devices failed since the night began, and why.
  const ProcessResult failed = RunProcess(
      "/bin/sh",
      {"-c", "since=" + std::to_string(since) + "; " + ReadmeLine("jq -r --argjson since", log)},
      shared.Path(), kToolLimit);
  ASSERT_EQ(failed.status, 0) << failed.err;
  std::vector<std::string> answers;
  for (const std::string& line : Lines(failed.out)) {
    // "<end> <port> <device> <outcome>: <reason>"
    std::istringstream words(line);
    std::string end, port, device, outcome;
    words >> end >> port >> device >> outcome;
    EXPECT_GT(line.size(), end.size() + port.size() + device.size() + outcome.size() + 4) << line;
    answers.push_back(port + " " + outcome);
  }
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"5 connect:", "6 command-error:", "8 port:"}))
      << failed.out;

  // Which devices have not succeeded for two days: here, the ones that never did.
  const ProcessResult stale = RunProcess(
      "/bin/sh",
      {"-c", "now=" + std::to_string(since + 1) + "; " + ReadmeLine("jq -rs --argjson now", log)},
      shared.Path(), kToolLimit);
  ASSERT_EQ(stale.status, 0) << stale.err;
  // "<port> <device>": the port's number here, each device apart.
  std::vector<std::string> ports;
  for (const std::string& line : Lines(stale.out)) {
    std::istringstream words(line);
    std::string port, device;
    words >> port >> device;
    EXPECT_FALSE(device.empty()) << line;
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"5", "6", "8", "99"})) << stale.out;
}

// The value of the series `name` in a metrics text; empty when it is not there.
std::string SampleValue(const std::string& text, const std::string& name) {
  for (const std::string& line : Lines(text)) {
    if (line.rfind(name + "{", 0) == 0) return line.substr(line.rfind(' ') + 1);
  }
  return {};
}

// A failed run keeps the time of the last success the metrics file held.
TEST(RunLog, MetricsCarryTheLastSuccessOver) {
  RequireTool("/usr/bin/promtool");
  Rig rig;
  rig.StartSimulator({"--password", kPassword, "--sessions", "2"});
  Settings settings;
  settings.system_extra = "metrics=nivra.prom\r\nwatchdog=10\r\n";
  settings.loop = 0;
  rig.WriteSettings(settings);
  ASSERT_EQ(rig.Run({"1", kPassword, "BL"}).status, 0);
  const std::string first = rig.File("nivra.prom");
  const std::string success = SampleValue(first, "nivra_run_end_timestamp_seconds");
  ASSERT_FALSE(success.empty()) << first;
  EXPECT_EQ(SampleValue(first, "nivra_run_last_success_timestamp_seconds"), success);

  const ProcessResult failed = rig.Run({"1", "not-the-password", "BL"});
  EXPECT_EQ(failed.status, 3) << failed.err;
  const std::string second = rig.File("nivra.prom");
  EXPECT_EQ(SampleValue(second, "nivra_run_status"), "3") << second;
  EXPECT_EQ(SampleValue(second, "nivra_run_last_success_timestamp_seconds"), success) << second;
  EXPECT_NE(SampleValue(second, "nivra_run_end_timestamp_seconds"), success) << second;
  const ProcessResult lint = RunProcess("/bin/sh", {"-c", "promtool check metrics < nivra.prom"},
                                        rig.dir().Path(), kToolLimit);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
}

// An interrupted run is recorded too, with its signal's outcome and reason.
TEST(RunLog, AnInterruptedRunIsRecorded) {
  Rig rig;
  rig.StartSimulator({"--silent"});
  Settings settings;
  settings.system_extra = "runlog=runs.jsonl\r\n";
  rig.WriteSettings(settings);
  auto run = rig.Start({"1", "0000", "BL"});
  ASSERT_TRUE(rig.simulator().WaitForOutput("received \"0000\"", std::chrono::seconds(20)))
      << rig.simulator().Out();
  run->Signal(SIGTERM);
  ASSERT_EQ(run->Wait(Rig::kRunLimit), std::optional<int>(143)) << run->Err();
  const std::string log = rig.File("runs.jsonl");
  EXPECT_NE(log.find("\"status\":143,\"outcome\":\"terminated\",\"reason\":\"the run was "
                     "terminated (SIGTERM, Ctrl+Break or its console closed)\""),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A list kept in the archive is named by the run's record; a run whose list was not written
// names none.
TEST(RunLog, TheRecordNamesTheArchivedList) {
  Rig rig;
  rig.StartSimulator({"--password", kPassword, "--sessions", "2"});
  Settings settings;
  settings.system_extra = "runlog=runs.jsonl\r\narchive=archive\r\n";
  settings.loop = 0;
  rig.WriteSettings(settings);
  ASSERT_EQ(rig.Run({"1", kPassword, "BL"}).status, 0);
  ASSERT_EQ(rig.Run({"1", "not-the-password", "BL"}).status, 3);
  const std::vector<std::string> records = Lines(rig.File("runs.jsonl"));
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(rig.dir().File("archive"))) {
    copies.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(records[0].find("\"archived\":\"archive/" + copies[0] + "\""), std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find("\"archived\":null"), std::string::npos) << records[1];
}

// A run log that cannot be written is said once on standard error; the run's status stands.
TEST(RunLog, ALogThatCannotBeWrittenLeavesTheStatus) {
  Rig rig;
  rig.StartSimulator({"--password", kPassword});
  Settings settings;
  settings.system_extra = "runlog=" + rig.dir().File("no-folder/runs.jsonl") +
                          "\r\nmetrics=" + rig.dir().File("no-folder/nivra.prom") + "\r\n";
  rig.WriteSettings(settings);
  const ProcessResult run = rig.Run({"1", kPassword, "BL"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("The run log " + rig.dir().File("no-folder/runs.jsonl") +
                         " cannot be written ("),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("The metrics file " + rig.dir().File("no-folder/nivra.prom") +
                         " cannot be written ("),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace nivra::testing
