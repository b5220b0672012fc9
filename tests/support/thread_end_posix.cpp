#include "support/thread_end.hpp"

#include <utility>
#include <vector>

namespace nivra::test {
namespace {

struct ThreadEndNotices {
  std::vector<std::function<void()>> notices;
  ~ThreadEndNotices() {
    for (auto& notice : notices) notice();
  }
};
thread_local ThreadEndNotices t_thread_end;

}  // namespace

void WhenThisThreadEnds(std::function<void()> notice) {
  t_thread_end.notices.push_back(std::move(notice));
}

}  // namespace nivra::test
