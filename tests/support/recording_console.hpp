#pragma once

#include <mutex>
#include <string>

#include "framework/console.hpp"

namespace nivra::testing {

// A console that keeps what would have been written to standard output and error.
class RecordingConsole : public Console {
 public:
  // `error_terminal`: standard error stands for a terminal, which takes the status line; by
  // default it does not, whatever the test's own standard error is.
  explicit RecordingConsole(bool error_terminal = false) { SetErrorTerminal(error_terminal); }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  int detaches() const {
    std::lock_guard lock(mutex_);
    return detaches_;
  }

 protected:
  void WriteOut(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    out_.append(bytes);
  }
  void WriteErr(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    err_.append(bytes);
  }
  // Every line is recorded as bytes, also when the test runs in a console window.
  bool ShowOnConsole(platform::StandardStream, std::string_view) override { return false; }
  // The test process keeps its console.
  void Detach() override {
    std::lock_guard lock(mutex_);
    ++detaches_;
  }

 private:
  mutable std::mutex mutex_;
  std::string out_, err_;
  int detaches_ = 0;
};

}  // namespace nivra::testing
