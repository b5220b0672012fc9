// Whole dialogue runs on the fake driver that are interrupted, and the form that goes down
// only after a reply in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialogue_run.hpp"

namespace nivra {
namespace {

using testing::Answers;
using testing::DeviceClock;
using testing::DialogueRun;
using testing::kExe;
using testing::kIni;
using testing::MemoryProfileStore;
using testing::RecordingConsole;
using testing::RecordingPower;
using testing::ScriptedDevice;
using testing::TempFolder;
using testing::WriteBytes;

// ---- interrupts -----------------------------------------------------------------------------

TEST(DialogueRun, InterruptDuringTheHandshakeReleasesThePort) {
  DialogueRun run;
  int passwords = 0;
  run.device.Respond([&](const std::string& written) {
    if (written == "secret" && ++passwords == 2) run.interrupt(kExitInterrupted);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitInterrupted);
  EXPECT_EQ(run.console.out(), "") << "neither Connect Error nor Com Open Error";
  EXPECT_EQ(run.Written(), "secretsecret");
  const std::vector<std::string> calls = run.device.CallsWithoutWaits();
  const std::vector<std::string> tail(calls.end() - 5, calls.end() - 2);
  EXPECT_EQ(tail, (std::vector<std::string>{"EscapeCommFunction(100,CLRDTR)", "PurgeComm(100,0xF)",
                                            "CloseHandle(100)"}));
  EXPECT_EQ(run.open_handles_when_loop_ended, 0) << "released before the form goes";
  EXPECT_EQ(run.device.OpenHandles(), 0);
  EXPECT_LT(run.ended_at, 3000u) << "ended right after the interrupt, not by a timer";
}

TEST(DialogueRun, InterruptEndsTheWaitAfterThePassword) {
  DialogueRun run;
  run.Set("SYSTEM", "wait", "10");
  run.Set("SYSTEM", "loop", "1");
  run.device.Respond([&](const std::string& written) {
    if (written == "secret") run.interrupt(kExitTerminated);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitTerminated);
  EXPECT_EQ(run.Written(), "secret");
  EXPECT_LT(run.ended_at, 1000u) << "ended in the wait's first pass, not when the wait ran out";
  EXPECT_EQ(run.device.OpenHandles(), 0);
}

TEST(DialogueRun, InterruptStopsTheScriptBetweenLines) {
  DialogueRun run;
  std::string script;
  for (int i = 0; i < 50; ++i) script.append("L").append(std::to_string(i)).append("\r\n");
  WriteBytes(run.folder.File("night.txt"), script);
  run.device.Respond([&](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"Connect"};
    if (written == "L2\r") run.interrupt(kExitTerminated);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "*night.txt"});
  EXPECT_EQ(run.status, kExitTerminated);
  EXPECT_EQ(run.device.Writes(), (std::vector<std::string>{"secret", "L0\r", "L1\r", "L2\r"}))
      << "the first request ends the sending";
  EXPECT_EQ(run.device.OpenHandles(), 0);
}

TEST(DialogueRun, InterruptDuringTheLastWaitIsNoConnectError) {
  DialogueRun run;
  run.Set("SYSTEM", "errlog", "1");
  run.Set("SYSTEM", "loop", "0");
  run.device.Respond([&](const std::string&) {
    run.interrupt(kExitInterrupted);
    return std::vector<std::string>{};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitInterrupted);
  EXPECT_EQ(run.console.out(), "");
  EXPECT_FALSE(run.Exists("error.log")) << "an interrupted handshake did not fail";
}

TEST(DialogueRun, TerminationWhileWaitingForTheListEndsWith143) {
  DialogueRun run;
  run.device.Respond([&](const std::string& written) {
    if (written == "secret") return std::vector<std::string>{"Connect"};
    run.interrupt(kExitTerminated);
    return std::vector<std::string>{"BL\r\nClear\r\n"};
  });
  run.Run({"1", "secret", "BL"});
  EXPECT_EQ(run.status, kExitTerminated);
  EXPECT_EQ(run.console.err(), "") << "an interrupted list is not reported as incomplete";
  EXPECT_EQ(run.open_handles_when_loop_ended, 0) << "released before the form goes";
  EXPECT_EQ(run.device.OpenHandles(), 0);
  EXPECT_FALSE(run.Exists("blist.txt"));
}

// ---- the form goes down only after a reply in progress -------------------------------------

// A device whose reads wait at a gate, so that a test can hold a receive handler mid-way.
class GatedDevice : public ScriptedDevice {
 public:
  bool ReadFile(platform::CommHandle handle, void* buffer, std::uint32_t count,
                std::uint32_t& read, platform::OVERLAPPED& overlapped) override {
    {
      std::unique_lock lock(gate_mutex_);
      reading_ = true;
      gate_changed_.notify_all();
      gate_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    return ScriptedDevice::ReadFile(handle, buffer, count, read, overlapped);
  }
  bool WaitUntilReading() {
    std::unique_lock lock(gate_mutex_);
    return gate_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reading_; });
  }
  void Release() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_changed_.notify_all();
  }
  // Closes the gate again for the reads from now on.
  void Hold() {
    std::lock_guard lock(gate_mutex_);
    open_ = false;
    reading_ = false;
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool reading_ = false;
  bool open_ = false;
};

TEST(DialogueTeardown, ReplyInProgressFinishesBeforeAnythingItUsesGoes) {
  GatedDevice device;
  DeviceClock clock(device);
  RecordingConsole console;
  MemoryProfileStore profile;
  RecordingPower power;
  TempFolder folder;
  profile.values[{kIni, "SYSTEM", "wait"}] = "0";
  profile.values[{kIni, "SYSTEM", "loop"}] = "0";

  Application app(clock, console);
  FormServices services{profile, power, device, kExe, {"1", "secret", "BL"}};
  services.working_folder = folder.Path().string();
  device.Respond(Answers({}));
  device.Release();
  app.CreateForm<TForm1>(std::move(services));  // connected, the list is waited for
  device.Hold();

  // A reply arrives and its handler is held inside its read while the form is destroyed.
  std::thread reply([&] { device.Deliver("CMD ERROR\r\n"); });
  ASSERT_TRUE(device.WaitUntilReading());
  int detaches_when_port_closed = -1;
  std::thread release([&] {
    // The port is being closed: only then may the handler go on.
    device.WaitForCalls("SetCommMask(100,0x0)", 1, std::chrono::seconds(10));
    detaches_when_port_closed = console.detaches();
    device.Release();
  });
  app.DestroyMainForm();
  release.join();
  reply.join();
  EXPECT_EQ(detaches_when_port_closed, 0) << "the port closes before the console is released";
  EXPECT_EQ(console.out(), "KD-7300 Connect\r\nCMD ERROR\r\n")
      << "the held reply was handled in full";
  EXPECT_EQ(console.detaches(), 1);
  EXPECT_EQ(device.OpenHandles(), 0);
}

}  // namespace
}  // namespace nivra
