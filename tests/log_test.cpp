// Log message formatting and the shape of each log entry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "fixed_data.h"
#include "log_format.h"
#include "system_logger.h"

namespace cuc {
namespace {

TEST(FormatLogMessage, ReplacesEachPlaceholderInOrder) {
  EXPECT_EQ(FormatLogMessage(kMsgConsoleUserInfo, {"501", "alice"}),
            "Console User Info UID 501 Console User alice");
}

TEST(FormatLogMessage, AbsentAndMissingArgumentsShowAsNull) {
  EXPECT_EQ(FormatLogMessage(kMsgConsoleUserInfo, {std::nullopt, "alice"}),
            "Console User Info UID (null) Console User alice");
  EXPECT_EQ(FormatLogMessage(kMsgConsoleUserInfo, {"0"}), "Console User Info UID 0 Console User (null)");
}

TEST(FormatLogMessage, ArgumentsAreData) {
  EXPECT_EQ(FormatLogMessage("a=%@ b=%@", {"%@ %s %n %%", "x"}), "a=%@ %s %n %% b=x");
  EXPECT_EQ(FormatLogMessage("100% %s %@", {"y"}), "100% %s y");
}

class SystemLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  std::string WriteAndCollect(std::string_view message) {
    {
      SystemLogger log(fds_[1], /*use_syslog=*/false);
      log.Log(message);
    }
    close(fds_[1]);
    fds_[1] = -1;
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SystemLoggerTest, EntryHasTimePidAndThreadPrefix) {
  const std::string entry = WriteAndCollect(kMsgUserLoggedIn);
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} console-user-check\[(\d+):(\d+)\] User Logged in\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(entry, match, shape)) << entry;
  EXPECT_EQ(std::stol(match[1]), static_cast<long>(getpid()));
}

TEST_F(SystemLoggerTest, LineEndAddedOnlyWhenMessageLacksOne) {
  const std::string entry = WriteAndCollect(kMsgUndecodableChunk);
  ASSERT_GE(entry.size(), kMsgUndecodableChunk.size());
  EXPECT_EQ(entry.substr(entry.size() - kMsgUndecodableChunk.size()), kMsgUndecodableChunk);
  EXPECT_EQ(entry.find('\n'), entry.size() - 1) << entry;
}

}  // namespace
}  // namespace cuc
