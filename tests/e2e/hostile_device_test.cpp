// The dialogue end to end against devices written apart from the simulator (tests/peers).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/rig.hpp"

// Settings are written with designated initialisers; the members left out keep their defaults
// on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nivra {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ProcessResult;
using testing::Rig;

const std::string kSlowReader = std::string(NIVRA_PEERS_DIR) + "/slow_reader.py";

// A device that reads far slower than the program queues: the run ends when the last line is
// queued, long before the device has read it, and what is still queued must reach it all the
// same. A pseudo-terminal takes some 20 KB before a write blocks, so the script is larger.
TEST(SlowDevice, EveryScriptLineAndTheLoneCrArrive) {
  Rig rig;
  rig.WriteSettings({.loop = 0, .wait = 1});
  std::string script;
  std::string expected = "secret";
  for (int i = 0; i < 4000; ++i) {
    const std::string line = std::string("LINE ").append(std::to_string(i));
    script += line + "\r\n";
    expected += line + "\r";
  }
  expected += "\r";
  testing::WriteBytes(rig.dir().File("NIGHT.TXT"), script);
  Child reader(kSlowReader, {"--link", rig.Link(), "--record", rig.dir().File("received")},
               rig.dir().Path());
  ASSERT_TRUE(reader.WaitForOutput("ready ", Rig::kStartLimit)) << reader.Err();

  const ProcessResult result = rig.Run({"1", "secret", "*night.txt"});
  EXPECT_EQ(result.out, "KD-7300 Connect\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(reader.Wait(60s).has_value()) << "the reader did not see the port closed";
  const std::string received = rig.File("received");
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the tail: "
                                    << ::testing::PrintToString(received.substr(
                                           received.size() - std::min<std::size_t>(40, received.size())));
}

// A request during a wait period ends the run then, not when the period is over: with a period
// far longer than the test waits, only a run that ends at once ends at all.
struct SignalCase {
  const char* name;
  int signal_number;
  int status;
};

class SignalInTheWait : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalInTheWait, EndsTheRunAndReleasesThePort) {
  const SignalCase& c = GetParam();
  Rig rig;
  rig.StartSimulator({"--silent"});
  rig.WriteSettings({.loop = 1, .wait = 100000, .errlog = true});
  auto run = rig.Start({"1", "0000", "BL"});
  ASSERT_TRUE(rig.simulator().WaitForOutput("received \"0000\"", 20s)) << rig.simulator().Out();
  run->Signal(c.signal_number);
  EXPECT_EQ(run->Wait(30s), c.status) << "the run did not end before the wait period did";
  EXPECT_EQ(run->EndSignal(), 0) << "the signal's default action ended the run, not the run";
  EXPECT_EQ(run->Out(), "");
  EXPECT_EQ(run->Err(), "");
  EXPECT_EQ(rig.Received(), "0000") << "one password, and the port closed";
  EXPECT_FALSE(rig.Exists("error.log"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInTheWait,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130},
                                           SignalCase{"Termination", SIGTERM, 143},
                                           SignalCase{"HangUp", SIGHUP, 129}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nivra
