#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.hpp"

namespace nivra::testing {

// An OnCommReceive handler that reads what is announced, as the program's own handler does,
// and lets the test wait for what it expects.
class CommReceiver {
 public:
  // Installs the handler on `comm`.
  void Attach(TComm& comm) {
    comm.SetOnCommReceive([this](TComm& sender, std::uint16_t size) { OnReceive(sender, size); });
  }

  // Waits until `count` bytes in all have come; false at the deadline.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    wanted_ = count;
    return changed_.wait_for(lock, limit, [&] { return data_.size() >= count; });
  }

  std::string data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::uint16_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  // When the handler last had bytes in hand.
  std::chrono::steady_clock::time_point last_delivery() const {
    std::lock_guard lock(mutex_);
    return last_delivery_;
  }

 private:
  void OnReceive(TComm& sender, std::uint16_t size) {
    std::string chunk(size, '\0');
    const std::int32_t got = sender.Read(chunk.data(), size);
    chunk.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
    const auto now = std::chrono::steady_clock::now();
    bool enough = false;
    {
      std::lock_guard lock(mutex_);
      data_ += chunk;
      sizes_.push_back(size);
      threads_.push_back(std::this_thread::get_id());
      last_delivery_ = now;
      enough = data_.size() >= wanted_;
    }
    // Only the delivery the waiter waits for wakes it, so that a long stream does not wake the
    // waiting thread for every piece.
    if (enough) changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  std::vector<std::uint16_t> sizes_;
  std::vector<std::thread::id> threads_;
  std::chrono::steady_clock::time_point last_delivery_;
  std::size_t wanted_ = 0;
};

}  // namespace nivra::testing
