#include "platform/system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/locale.hpp"
#include "platform/posix/locale_name.hpp"
#include "support/case_name.hpp"

namespace nivra::platform {
namespace {

struct UpperCaseCase {
  const char* locale;
  std::string text;
  std::string upper;
};

class PosixUpperCase : public ::testing::TestWithParam<UpperCaseCase> {
 protected:
  void SetUp() override {
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    saved_ = old ? old : "C";
    if (std::setlocale(LC_CTYPE, GetParam().locale) == nullptr) {
      GTEST_SKIP() << "locale " << GetParam().locale << " is not installed";
    }
  }
  void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_P(PosixUpperCase, KeepsTheLength) {
  const std::string upper = UpperCase(GetParam().text);
  EXPECT_EQ(upper, GetParam().upper);
  EXPECT_EQ(upper.size(), GetParam().text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Locales, PosixUpperCase,
    ::testing::Values(UpperCaseCase{"C", "pcoff", "PCOFF"},
                      UpperCaseCase{"C", "Ini2-x_", "INI2-X_"},
                      UpperCaseCase{"C", std::string("b\0l", 3), std::string("B\0L", 3)},
                      UpperCaseCase{"C", "caf\xe9", "CAF\xe9"},
                      UpperCaseCase{"C.UTF-8", "caf\xc3\xa9 ini", "CAF\xc3\xa9 INI"},
                      UpperCaseCase{"C.UTF-8", "\xff\x80pcoff", "\xff\x80PCOFF"}),
    [](const auto& info) {
      return testing::CaseName(info.param.locale) + "__" + testing::CaseName(info.param.text);
    });

TEST(PosixCommandLine, DropsEmptyArgumentsAndCutsLongOnes) {
  std::string long_one(300, 'x');
  std::vector<std::string> raw = {"nivra", "", "2", "", "pass word", long_one};
  std::vector<char*> argv;
  for (auto& a : raw) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<std::string> args =
      CommandLineArguments(static_cast<int>(raw.size()), argv.data());
  EXPECT_EQ(args, (std::vector<std::string>{"2", "pass word", std::string(256, 'x')}));
}

TEST(PosixExecutablePath, NamesThisTestProgram) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("nivra_unit_tests"), std::string::npos) << path;
}

struct LocaleNameCase {
  const char* name;
  const char* lc_all;
  const char* category;
  const char* lang;
  bool c_locale;
};

class PosixLocaleName : public ::testing::TestWithParam<LocaleNameCase> {};

TEST_P(PosixLocaleName, TheFirstVariableSetNamesIt) {
  EXPECT_EQ(posix::NamesTheCLocale(GetParam().lc_all, GetParam().category, GetParam().lang),
            GetParam().c_locale);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, PosixLocaleName,
    ::testing::Values(LocaleNameCase{"nothing_set", nullptr, nullptr, nullptr, true},
                      LocaleNameCase{"all_empty", "", "", "", true},
                      LocaleNameCase{"lang_c_utf8", nullptr, nullptr, "C.UTF-8", true},
                      LocaleNameCase{"lang_c_utf8_short", nullptr, nullptr, "C.utf8", true},
                      LocaleNameCase{"lang_posix", nullptr, nullptr, "POSIX", true},
                      LocaleNameCase{"lang_japanese", nullptr, nullptr, "ja_JP.UTF-8", false},
                      LocaleNameCase{"category_over_lang", nullptr, "C", "ja_JP.eucJP", true},
                      LocaleNameCase{"category_japanese", nullptr, "ja_JP.eucJP", "C", false},
                      LocaleNameCase{"lc_all_over_both", "de_DE.UTF-8", "C", "C", false},
                      LocaleNameCase{"lc_all_c", "C", "ja_JP.eucJP", "ja_JP.eucJP", true},
                      LocaleNameCase{"empty_lc_all_skipped", "", "en_US.UTF-8", "C", false},
                      LocaleNameCase{"c_with_other_codeset", nullptr, nullptr, "C.ISO-8859-1",
                                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// What standard error is, opened for the test: the descriptors to close afterwards, the first
// being the one that stands in for it.
struct StreamKindCase {
  const char* name;
  std::function<std::vector<int>()> open;
  bool never_waits;
};

std::vector<int> PipeEnds() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return {};
  return {ends[1], ends[0]};
}

class PosixWritesNeverWait : public ::testing::TestWithParam<StreamKindCase> {};

TEST_P(PosixWritesNeverWait, TellsWhetherAReaderCanHoldTheWrites) {
  const std::vector<int> fds = GetParam().open();
  ASSERT_FALSE(fds.empty());
  ASSERT_GE(fds.front(), 0);
  // Standard error stands in: a test's failure is reported on standard output.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds.front(), STDERR_FILENO), STDERR_FILENO);
  const bool never_waits = WritesNeverWait(StandardStream::kError);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(never_waits, GetParam().never_waits);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PosixWritesNeverWait,
    ::testing::Values(
        StreamKindCase{"regular_file",
                       [] { return std::vector<int>{::open("/tmp", O_TMPFILE | O_WRONLY, 0600)}; },
                       true},
        StreamKindCase{"dev_null", [] { return std::vector<int>{::open("/dev/null", O_WRONLY)}; },
                       true},
        StreamKindCase{"pipe", &PipeEnds, false},
        StreamKindCase{
            "terminal",
            [] {
              const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
              if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
                return std::vector<int>{};
              }
              return std::vector<int>{::open(::ptsname(master), O_RDWR | O_NOCTTY), master};
            },
            false},
        StreamKindCase{"socket",
                       [] {
                         int ends[2] = {-1, -1};
                         if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
                           return std::vector<int>{};
                         return std::vector<int>{ends[0], ends[1]};
                       },
                       false},
        StreamKindCase{"dev_zero_is_no_null_device",
                       [] { return std::vector<int>{::open("/dev/zero", O_WRONLY)}; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivra::platform
