#pragma once

// One dialogue set-up: a folder of its own with a copy of nivra and its settings file, and the
// device simulator on a pseudo-terminal of its own, reached through a symlink in that folder.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace nivra::testing {

struct Settings {
  int loop = 2;
  int wait = 1;
  bool errlog = false;
  bool print = false;
  std::string port_key = "COM1";  // the [PORTS] key that names the simulator
  std::string device;             // what that key names, when not the simulator
  std::string system_extra;       // more lines of [SYSTEM], each ending in CR LF
  int bps = 9600;
};

class Rig {
 public:
  static constexpr auto kStartLimit = std::chrono::seconds(20);
  static constexpr auto kRunLimit = std::chrono::seconds(120);

  Rig() { std::filesystem::copy_file(NIVRA_EXE, dir_.Path() / "nivra"); }
  ~Rig() {
    if (sim_) sim_->Signal(SIGTERM);
  }

  const TempFolder& dir() const { return dir_; }
  std::string Link() const { return dir_.File("ttyKD"); }

  // Starts the simulator with these options on top of its link and its records, and waits until
  // it is ready.
  void StartSimulator(std::vector<std::string> options) {
    options.insert(options.end(), {"--link", Link(), "--record", dir_.File("received"), "--sent",
                                   dir_.File("sent"), "--time-limit", "150"});
    sim_ = std::make_unique<Child>(NIVRA_SIM_EXE, options, dir_.Path());
    ASSERT_TRUE(sim_->WaitForOutput("ready ", kStartLimit)) << sim_->Err();
  }
  Child& simulator() { return *sim_; }

  void WriteSettings(const Settings& s) {
    WriteBytes(dir_.File("nivra.Ini"),
               "[SYSTEM]\r\nloop=" + std::to_string(s.loop) + "\r\nwait=" + std::to_string(s.wait) +
                   "\r\nerrlog=" + (s.errlog ? "1" : "0") + "\r\nprint=" + (s.print ? "1" : "0") +
                   "\r\n" + s.system_extra + "[RS232C]\r\nbps=" + std::to_string(s.bps) +
                   "\r\n[PORTS]\r\n" + s.port_key + "=" +
                   (s.device.empty() ? Link() : s.device) + "\r\n");
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    return RunProcess(dir_.Path() / "nivra", args, dir_.Path(), kRunLimit);
  }
  std::unique_ptr<Child> Start(const std::vector<std::string>& args) {
    return std::make_unique<Child>(dir_.Path() / "nivra", args, dir_.Path());
  }

  // What the device received: the simulator ends when the program has closed the port, and then
  // its record is complete. When the program never opened the port, the simulator is stopped.
  std::string Received(bool port_opened = true) {
    if (port_opened) {
      EXPECT_TRUE(sim_->Wait(std::chrono::seconds(20)).has_value())
          << "the simulator did not see the port closed";
    } else {
      sim_->Signal(SIGTERM);
      sim_->Wait(std::chrono::seconds(20));
    }
    return ReadBytes(dir_.File("received"));
  }
  // What the device sent, once it has ended.
  std::string Sent() {
    sim_->Wait(std::chrono::seconds(20));
    return ReadBytes(dir_.File("sent"));
  }

  std::string File(const std::string& name) const { return ReadBytes(dir_.File(name)); }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(std::filesystem::symlink_status(dir_.Path() / name));
  }

 private:
  TempFolder dir_;
  std::unique_ptr<Child> sim_;
};

}  // namespace nivra::testing
