#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/power.hpp"
#include "platform/profile_store.hpp"

namespace nivra::testing {

// Settings kept in memory, keyed by (file, section, key) as given. Can refuse writes from the
// n-th one on. Counts the reads of a file.
class MemoryProfileStore : public platform::ProfileStore {
 public:
  platform::ProfileSnapshot Load(const std::string& file) override {
    ++loads;
    if (!read_problem.empty()) return platform::ProfileSnapshot::Unreadable(read_problem);
    platform::ProfileSnapshot snapshot;
    for (const auto& [where, value] : values) {
      if (std::get<0>(where) == file) snapshot.Set(std::get<1>(where), std::get<2>(where), value);
    }
    return snapshot;
  }
  bool Write(const std::string& file, const std::string& section, const std::string& key,
             const std::string& value) override {
    if (fail_writes_from >= 0 && static_cast<int>(writes.size()) >= fail_writes_from) return false;
    writes.push_back(section + "/" + key + "=" + value + " in " + file);
    values[{file, section, key}] = value;
    return true;
  }

  std::map<std::tuple<std::string, std::string, std::string>, std::string> values;
  std::vector<std::string> writes;
  int fail_writes_from = -1;
  std::string read_problem;  // why no file can be read
  int loads = 0;             // reads of a file
};

// Counts power-off requests instead of making them.
class RecordingPower : public platform::PowerService {
 public:
  void PowerOff() override { ++requests; }
  int requests = 0;
};

}  // namespace nivra::testing
