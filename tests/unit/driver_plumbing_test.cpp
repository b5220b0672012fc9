// What every serial driver shares: the read time-out rule, the handle table, and the calling
// thread's last error.
#include "platform/driver_plumbing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nivra::platform {
namespace {

// ---- the read time-out rule

struct ReadRuleCase {
  std::string name;
  COMMTIMEOUTS timeouts;
  std::uint32_t count;
  bool at_once;
  bool any_bytes;
  std::optional<std::uint32_t> interval_ms;
  std::optional<std::uint64_t> total_ms;
};

class ReadRuleTest : public ::testing::TestWithParam<ReadRuleCase> {};

TEST_P(ReadRuleTest, EndsTheReadAsALocalPortDoes) {
  const ReadRuleCase& c = GetParam();
  const ReadRule rule = ReadRuleOf(c.timeouts, c.count);
  EXPECT_EQ(rule.at_once, c.at_once);
  EXPECT_EQ(rule.any_bytes, c.any_bytes);
  EXPECT_EQ(rule.interval_ms, c.interval_ms);
  EXPECT_EQ(rule.total_ms, c.total_ms);
  EXPECT_EQ(rule.Deadline().has_value(), c.total_ms.has_value() && *c.total_ms < (1ull << 40));
}

constexpr std::uint32_t kMax = MAXDWORD;

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ReadRuleTest,
    ::testing::Values(
        ReadRuleCase{"NoLimitsWaitForEveryByte", {0, 0, 0, 0, 0}, 10, false, false, {}, {}},
        ReadRuleCase{"IntervalMaxAloneReturnsWhatIsThere", {kMax, 0, 0, 0, 0}, 10, true, false,
                     {}, {}},
        ReadRuleCase{"IntervalAndMultiplierMaxReturnOnAnyByte", {kMax, kMax, 250, 0, 0}, 10,
                     false, true, {}, 250},
        ReadRuleCase{"AnyByteWithoutConstantEndsAtOnce", {kMax, kMax, 0, 0, 0}, 10, false, true,
                     {}, 0},
        ReadRuleCase{"TotalIsMultiplierTimesCountPlusConstant", {0, 20, 100, 0, 0}, 10, false,
                     false, {}, 300},
        ReadRuleCase{"ConstantAlone", {0, 0, 5000, 0, 0}, 64, false, false, {}, 5000},
        ReadRuleCase{"IntervalLimitBesideTotal", {50, 0, 1000, 0, 0}, 8, false, false, 50, 1000},
        ReadRuleCase{"IntervalLimitAlone", {50, 0, 0, 0, 0}, 8, false, false, 50, {}},
        ReadRuleCase{"LargestFieldsDoNotOverflow", {0, kMax, kMax, 0, 0}, kMax, false, false, {},
                     std::uint64_t{kMax} * kMax + kMax}),
    [](const auto& info) { return info.param.name; });

// ---- the handle table

struct Item {
  int value = 0;
};

TEST(HandleTable, NumbersFindsTakesAndForgets) {
  struct Step {
    const char* what;
    CommHandle handle;
    int found;  // the item's value, 0 for none
  };
  HandleTable<Item> table(100);
  const CommHandle first = table.Add(std::make_shared<Item>(Item{1}));
  const CommHandle second = table.Add(std::make_shared<Item>(Item{2}));
  table.Put(7, std::make_shared<Item>(Item{7}));
  EXPECT_EQ(first, 100);
  EXPECT_EQ(second, 101);
  const std::vector<Step> steps = {
      {"the first handle", first, 1},     {"the second handle", second, 2},
      {"a handle put by its owner", 7, 7}, {"a handle never given out", 102, 0},
      {"the invalid handle", kInvalidHandle, 0},
  };
  for (const Step& step : steps) {
    auto item = table.Find(step.handle);
    EXPECT_EQ(item ? item->value : 0, step.found) << step.what;
  }
  auto taken = table.Take(first);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, 1);
  EXPECT_FALSE(table.Find(first)) << "a handle taken out is gone";
  EXPECT_FALSE(table.Take(first)) << "and cannot be taken twice";
  EXPECT_EQ(table.Add(std::make_shared<Item>(Item{3})), 102) << "handles are never given twice";
  auto left = table.TakeAll();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_FALSE(table.Find(second));
  EXPECT_FALSE(table.Find(7));
}

// ---- the last error and the last driver, per thread and per owner

struct FirstOwner;
struct SecondOwner;

TEST(ThreadLast, EachThreadAndEachOwnerKeepsItsOwn) {
  struct Row {
    const char* what;
    std::uint32_t first;   // what the thread fails with for the first owner (0: nothing)
    std::uint32_t second;  // and for the second
  };
  const std::vector<Row> rows = {
      {"one owner only", 5, 0}, {"both owners", 6, 995}, {"the other owner only", 0, 87}};
  for (const Row& row : rows) {
    std::uint32_t first_seen = 1, second_seen = 1;
    bool result = true;
    std::thread([&] {
      if (row.first != 0) result = FailWith<FirstOwner>(row.first);
      if (row.second != 0) result = FailWith<SecondOwner>(row.second) && result;
      first_seen = ThreadLast<FirstOwner>::Get();
      second_seen = ThreadLast<SecondOwner>::Get();
    }).join();
    EXPECT_FALSE(result) << row.what << ": a failure is false";
    EXPECT_EQ(first_seen, row.first) << row.what;
    EXPECT_EQ(second_seen, row.second) << row.what;
    // Nothing of another thread's failures shows on this one.
    EXPECT_EQ(ThreadLast<FirstOwner>::Get(), 0u) << row.what;
    EXPECT_EQ(ThreadLast<SecondOwner>::Get(), 0u) << row.what;
  }
  int a = 0;
  ThreadLast<FirstOwner, int*>::Set(&a);
  EXPECT_EQ((ThreadLast<FirstOwner, int*>::Get()), &a) << "a pointer, such as the last driver";
  EXPECT_EQ(ThreadLast<FirstOwner>::Get(), 0u) << "is a slot of its own";
}

}  // namespace
}  // namespace nivra::platform
