#include <map>
#include <mutex>
#include <utility>

#include "platform/interrupts.hpp"

namespace nivra::platform {
namespace {

struct Requests {
  std::mutex mutex;  // guards everything below; held while the listeners are called
  std::uint64_t count = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> listeners;
};

Requests& TheRequests() {
  static Requests requests;
  return requests;
}

}  // namespace

std::uint64_t InterruptRequestCount() {
  Requests& requests = TheRequests();
  std::lock_guard lock(requests.mutex);
  return requests.count;
}

void NoteInterruptRequest() {
  Requests& requests = TheRequests();
  // Called under the lock: a listener that is being destroyed waits until its call is over.
  std::lock_guard lock(requests.mutex);
  ++requests.count;
  for (auto& entry : requests.listeners) entry.second();
}

InterruptListener::InterruptListener(std::function<void()> notify) {
  Requests& requests = TheRequests();
  std::lock_guard lock(requests.mutex);
  id_ = ++requests.next_id;
  requests.listeners.emplace(id_, std::move(notify));
}

InterruptListener::~InterruptListener() {
  Requests& requests = TheRequests();
  std::lock_guard lock(requests.mutex);
  requests.listeners.erase(id_);
}

}  // namespace nivra::platform
