// The record of a run for the run log and its metrics: the time stamps with their offset, the
// JSON line (every outcome, every field, texts from outside, the password) and the Prometheus
// text with the last success carried over.
#include "app/run_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_metrics.hpp"
#include "dialogue/exit_status.hpp"
#include "dialogue/run_end.hpp"
#include "platform/locale.hpp"
#include "support/calendar_time.hpp"

namespace nivra {
namespace {

template <typename... Fields>
std::tm At(Fields... fields) {
  return testing::CalendarTime(fields...);
}

struct OffsetCase {
  const char* name;
  int minutes;
  const char* text;
};

class TimeStamps : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(TimeStamps, CarryTheirOffset) {
  EXPECT_EQ(Iso8601(At(2027, 1, 3, 5, 9, 7), GetParam().minutes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Offsets, TimeStamps,
                         ::testing::Values(OffsetCase{"Utc", 0, "2027-01-03T05:09:07+00:00"},
                                           OffsetCase{"Berlin", 60, "2027-01-03T05:09:07+01:00"},
                                           OffsetCase{"NewYork", -300, "2027-01-03T05:09:07-05:00"},
                                           OffsetCase{"India", 330, "2027-01-03T05:09:07+05:30"},
                                           OffsetCase{"Marquesas", -570,
                                                      "2027-01-03T05:09:07-09:30"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UtcCase {
  const char* name;
  std::tm local;
  std::tm utc;
  int minutes;
};

class UtcOffsets : public ::testing::TestWithParam<UtcCase> {};

TEST_P(UtcOffsets, FromTwoReadingsOfOneMoment) {
  EXPECT_EQ(platform::UtcOffsetMinutes(GetParam().local, GetParam().utc), GetParam().minutes);
}

INSTANTIATE_TEST_SUITE_P(Readings, UtcOffsets,
                         ::testing::Values(UtcCase{"SameDay", At(2027, 6, 1, 14, 30, 0, 151),
                                                   At(2027, 6, 1, 12, 30, 0, 151), 120},
                                           UtcCase{"LocalNextDay", At(2027, 6, 2, 4, 0, 0, 152),
                                                   At(2027, 6, 1, 22, 30, 0, 151), 330},
                                           UtcCase{"LocalDayBefore", At(2027, 6, 1, 19, 0, 0, 151),
                                                   At(2027, 6, 2, 0, 0, 0, 152), -300},
                                           UtcCase{"AcrossTheNewYear", At(2027, 1, 1, 0, 30, 0, 0),
                                                   At(2026, 12, 31, 23, 30, 0, 364), 60},
                                           UtcCase{"BackIntoTheOldYear",
                                                   At(2026, 12, 31, 14, 0, 0, 364),
                                                   At(2027, 1, 1, 0, 0, 0, 0), -600}),
                         [](const auto& info) { return std::string(info.param.name); });

// A BL run of port 1 that answered: every field set.
RunReport AnsweredBl() {
  RunReport r;
  r.start = At(2027, 1, 3, 2, 0, 0);
  r.start_offset_minutes = 60;
  r.start_unix_ms = 1798938000000;
  r.end = At(2027, 1, 3, 2, 0, 3);
  r.end_offset_minutes = 60;
  r.end_unix_ms = 1798938003512;
  r.duration_ms = 3512;
  r.port = "1";
  r.device = "/dev/ttyS0";
  r.command = "BL";
  r.status = kExitOk;
  r.outcome = "answered";
  r.list_file = "blist.txt";
  r.list_written = true;
  r.list_bytes = 4096;
  r.list_lines = 200;
  r.version = "1.0";
  return r;
}

TEST(RunRecord, AnAnsweredListIsOneLineWithEveryField) {
  EXPECT_EQ(RunRecordLine(AnsweredBl(), "0000"),
            "{\"start\":\"2027-01-03T02:00:00+01:00\",\"end\":\"2027-01-03T02:00:03+01:00\","
            "\"end_unix\":1798938003,\"duration_ms\":3512,\"port\":\"1\",\"device\":\"/dev/"
            "ttyS0\",\"command\":\"BL\","
            "\"status\":0,\"outcome\":\"answered\",\"reason\":null,\"list\":{\"file\":"
            "\"blist.txt\",\"result\":\"written\",\"bytes\":4096,\"lines\":200,\"archived\":null},"
            "\"line_errors\":{\"breaks\":0,\"framing\":0,\"parity\":0,\"overruns\":0},"
            "\"version\":\"1.0\"}\n");
}

TEST(RunRecord, AKeptListArchivedElsewhereAndLineErrors) {
  RunReport r = AnsweredBl();
  r.list_written = false;
  r.archived = "/var/lib/nivra/blist-20270103-020000.txt";
  r.line_errors = {1, 2, 3, 4};
  const std::string line = RunRecordLine(r, "0000");
  EXPECT_NE(line.find("\"result\":\"kept\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"archived\":\"/var/lib/nivra/blist-20270103-020000.txt\""),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"line_errors\":{\"breaks\":1,\"framing\":2,\"parity\":3,\"overruns\":4}"),
            std::string::npos)
      << line;
}

TEST(RunRecord, ACommandWithoutAListAndAPortNeverOpened) {
  RunReport r = AnsweredBl();
  r.command = "*night.txt";
  r.list_file.clear();
  r.device.clear();
  r.status = kExitStartupFailed;
  r.outcome = "start-up";
  r.reason = "The script file night.txt cannot be read";
  const std::string line = RunRecordLine(r, "0000");
  EXPECT_NE(line.find("\"device\":null,\"command\":\"*night.txt\",\"status\":7,\"outcome\":"
                      "\"start-up\",\"reason\":\"The script file night.txt cannot be read\","
                      "\"list\":null,"),
            std::string::npos)
      << line;
}

// Every outcome a run can end with, by its status, as the record names it.
TEST(RunRecord, EveryOutcomeByItsStatus) {
  const std::vector<std::pair<int, const char*>> outcomes = {{kExitOk, "answered"},
                                                             {kExitInternalError, "internal-error"},
                                                             {kExitComOpenError, "port"},
                                                             {kExitConnectError, "connect"},
                                                             {kExitCommandError, "command-error"},
                                                             {kExitNoAnswer, "incomplete"},
                                                             {kExitListFileError, "list-file"},
                                                             {kExitStartupFailed, "start-up"},
                                                             {kExitHangUp, "hang-up"},
                                                             {kExitInterrupted, "interrupt"},
                                                             {kExitQuit, "quit"},
                                                             {kExitTerminated, "terminated"}};
  for (const auto& [status, word] : outcomes) {
    RunReport r = AnsweredBl();
    r.status = status;
    r.outcome = dialogue::OutcomeWord(status);
    const std::string expected =
        "\"status\":" + std::to_string(status) + ",\"outcome\":\"" + word + "\"";
    EXPECT_NE(RunRecordLine(r, "0000").find(expected), std::string::npos) << word;
  }
}

struct TextCase {
  const char* name;
  std::string reason;
  std::string json;
};

class RecordTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(RecordTexts, StayOneLineOfValidText) {
  RunReport r = AnsweredBl();
  r.status = kExitConnectError;
  r.reason = GetParam().reason;
  const std::string line = RunRecordLine(r, "0000");
  EXPECT_NE(line.find("\"reason\":" + GetParam().json + ","), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  for (const char c : line.substr(0, line.size() - 1)) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "no control byte in " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RecordTexts,
    ::testing::Values(TextCase{"Quotes", "no \"Connect\" reply", "\"no \\\"Connect\\\" reply\""},
                      TextCase{"Backslash", "C:\\nivra\\nivra.Ini", "\"C:\\\\nivra\\\\nivra.Ini\""},
                      TextCase{"ControlBytes", "answer \x1B[31mred\r\nfake line\x01",
                               "\"answer \\\\x1B[31mred\\\\x0D\\\\x0Afake line\\\\x01\""},
                      TextCase{"NonAscii", "Gerät antwortet nicht: 応答なし",
                               "\"Gerät antwortet nicht: 応答なし\""},
                      TextCase{"NoUtf8", "noise \xFF\xFE", "\"noise \\\\xFF\\\\xFE\""},
                      TextCase{"ThePassword", "the device echoed 0000 back",
                               "\"the device echoed **** back\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunRecord, ThePasswordIsMaskedInEveryText) {
  RunReport r = AnsweredBl();
  r.port = "socket://10.0.0.5:4001?0000";
  r.device = "socket://10.0.0.5:4001?0000";
  r.command = "PW0000";
  r.reason = "0000";
  const std::string line = RunRecordLine(r, "0000");
  EXPECT_EQ(line.find("0000"), std::string::npos) << line;
}

// ---- metrics ---------------------------------------------------------------------------------

TEST(RunMetrics, ASuccessIsItsOwnLastSuccess) {
  const std::string text = MetricsText(AnsweredBl(), std::nullopt, "0000");
  const std::string labels = "{port=\"1\",command=\"BL\",device=\"/dev/ttyS0\"}";
  const std::string list = labels.substr(0, labels.size() - 1) + ",file=\"blist.txt\"}";
  const std::vector<std::string> samples = {
      "nivra_run_status" + labels + " 0\n",
      "nivra_run_outcome{port=\"1\",command=\"BL\",device=\"/dev/ttyS0\",outcome=\"answered\"} "
      "1\n",
      "nivra_run_end_timestamp_seconds" + labels + " 1798938003.512\n",
      "nivra_run_last_success_timestamp_seconds" + labels + " 1798938003.512\n",
      "nivra_run_duration_seconds" + labels + " 3.512\n",
      "nivra_list_bytes" + list + " 4096\n",
      "nivra_list_lines" + list + " 200\n",
      "nivra_list_written" + list + " 1\n"};
  for (const std::string& sample : samples) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
  }
  EXPECT_NE(text.find("# TYPE nivra_run_status gauge\n"), std::string::npos);
}

TEST(RunMetrics, AFailureCarriesTheLastSuccessOver) {
  const std::string earlier = MetricsText(AnsweredBl(), std::nullopt, "0000");
  RunReport failed = AnsweredBl();
  failed.status = kExitConnectError;
  failed.outcome = "connect";
  failed.end_unix_ms += 86400000;
  const std::optional<std::int64_t> last = LastSuccessIn(earlier, failed, "0000");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 1798938003512);
  const std::string text = MetricsText(failed, last, "0000");
  EXPECT_NE(text.find("nivra_run_last_success_timestamp_seconds{port=\"1\",command=\"BL\","
                      "device=\"/dev/ttyS0\"} 1798938003.512\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("nivra_run_status{port=\"1\",command=\"BL\",device=\"/dev/ttyS0\"} 3\n"),
            std::string::npos);
}

TEST(RunMetrics, NoSuccessYetIsZeroAndOtherSeriesAreNotCarried) {
  RunReport failed = AnsweredBl();
  failed.status = kExitNoAnswer;
  failed.outcome = "incomplete";
  EXPECT_NE(MetricsText(failed, std::nullopt, "0000")
                .find("nivra_run_last_success_timestamp_seconds{port=\"1\",command=\"BL\","
                      "device=\"/dev/ttyS0\"} 0.000\n"),
            std::string::npos);
  RunReport other = AnsweredBl();
  other.port = "2";
  const std::string earlier = MetricsText(other, std::nullopt, "0000");
  EXPECT_FALSE(LastSuccessIn(earlier, failed, "0000").has_value()) << "another port's success";
  EXPECT_FALSE(LastSuccessIn("garbage\nnivra_run_last_success_timestamp_seconds{port=\"1\","
                             "command=\"BL\"} x\n",
                             failed, "0000")
                   .has_value());
}

// The last success belongs to the port and the command: it is carried over from a series that
// named another device, or none (a run that ended at start-up), and never from another port's.
TEST(RunMetrics, TheLastSuccessIsCarriedWhateverDeviceItNamed) {
  struct Case {
    const char* name;
    std::string earlier_device;  // the device of the run that succeeded
    std::string device;          // the device of the failed run now
    std::string port;            // the failed run's port
    bool carried;
  };
  const Case cases[] = {
      {"the same device", "socket://press7:4001", "socket://press7:4001", "1", true},
      {"another device", "socket://press7:4001", "/dev/ttyUSB0", "1", true},
      {"now none, a start-up failure", "socket://press7:4001", "", "1", true},
      {"none before", "", "/dev/ttyS0", "1", true},
      {"a device with a brace and a blank", "/dev/x} 5", "/dev/ttyS0", "1", true},
      {"another port", "/dev/ttyS0", "/dev/ttyS0", "2", false},
  };
  for (const Case& c : cases) {
    RunReport succeeded = AnsweredBl();
    succeeded.device = c.earlier_device;
    RunReport failed = AnsweredBl();
    failed.status = kExitComOpenError;
    failed.outcome = "port";
    failed.device = c.device;
    failed.port = c.port;
    const std::optional<std::int64_t> last =
        LastSuccessIn(MetricsText(succeeded, std::nullopt, "0000"), failed, "0000");
    EXPECT_EQ(last.has_value(), c.carried) << c.name;
    if (c.carried && last) {
      EXPECT_EQ(*last, 1798938003512) << c.name;
    }
  }
  RunReport none = AnsweredBl();
  none.device.clear();
  EXPECT_EQ(MetricsText(none, std::nullopt, "0000").find("device="), std::string::npos)
      << "no device, no device label";
}

TEST(RunMetrics, LabelValuesAreEscapedAndMasked) {
  RunReport r = AnsweredBl();
  r.port = "/dev/tty\"S0\"\\\n";
  r.command = "PW0000";
  r.list_file.clear();
  const std::string text = MetricsText(r, std::nullopt, "0000");
  r.device = "/dev/ttyS0000";
  EXPECT_NE(MetricsText(r, std::nullopt, "0000").find(",device=\"/dev/ttyS****\"}"),
            std::string::npos);
  EXPECT_NE(text.find("{port=\"/dev/tty\\\"S0\\\"\\\\\\\\x0A\",command=\"PW****\","),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("nivra_list_bytes"), std::string::npos) << "no list, no list series";
}

}  // namespace
}  // namespace nivra
