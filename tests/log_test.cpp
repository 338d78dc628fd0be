// Log message formatting and the shape of each log entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "fixed_data.h"
#include "log_format.h"
#include "syslog_client.h"
#include "system_logger.h"
#include "temp_dir.h"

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
      SystemLogger log(fds_[1]);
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

TEST(SystemLogger, EachEntryIsOneWrite) {
  // A socket that keeps message boundaries: one receive is one write.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  {
    SystemLogger log(pair[0]);
    log.Log(kMsgConsoleUserInfo, {"501", "alice"});
  }
  char buffer[4096];
  const ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
  close(pair[0]);
  close(pair[1]);
  ASSERT_GT(n, 0);
  const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} console-user-check\[\d+:\d+\] )"
                         R"(Console User Info UID 501 Console User alice\n$)");
  EXPECT_TRUE(std::regex_match(std::string(buffer, static_cast<std::size_t>(n)), whole))
      << std::string(buffer, static_cast<std::size_t>(n));
}

// A system log socket of the test's own, bound in a temporary folder.
class SyslogSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !CUC_OWN_SYSLOG_CLIENT
    GTEST_SKIP() << "this build sends to the system log through syslog(3)";
#endif
    ASSERT_TRUE(dir_.Made());
    path_ = dir_ / "log";
    receiver_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(receiver_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ASSERT_EQ(bind(receiver_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(pipe(stderr_), 0);
    ASSERT_EQ(fcntl(stderr_[0], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (const int fd : {receiver_, stderr_[0], stderr_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  std::string Received() {
    char buffer[4096];
    const ssize_t n = recv(receiver_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  std::string StandardError() {
    char buffer[8192];
    const ssize_t n = read(stderr_[0], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  testing::TempDir dir_;
  std::string path_;
  int receiver_ = -1;
  int stderr_[2] = {-1, -1};
};

TEST_F(SyslogSocketTest, EntryArrivesWholeInTheTraditionalForm) {
  SyslogClient syslog(path_);
  SystemLogger log(stderr_[1], &syslog);
  log.Log(kMsgUndecodableChunk);
  // The message's own line end is left out; its trailing blank stays.
  const std::regex form(R"(^<13>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d console-user-check\[(\d+)\]: strsample is nil $)");
  const std::string datagram = Received();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(datagram, match, form)) << datagram;
  EXPECT_EQ(std::stol(match[1]), static_cast<long>(getpid()));
  EXPECT_NE(StandardError().find("strsample is nil \n"), std::string::npos);
}

TEST_F(SyslogSocketTest, StalledOrAbsentLoggerCostsNoWaitAndKeepsStandardError) {
  // Fill the receiver's queue, as a logger that stopped reading leaves it.
  const int filler = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(filler, 0);
  ASSERT_EQ(fcntl(filler, F_SETFL, O_NONBLOCK), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ASSERT_EQ(connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string junk(512, 'j');
  int sent = 0;
  while (sent < 100000 && send(filler, junk.data(), junk.size(), 0) > 0) ++sent;
  close(filler);
  ASSERT_LT(sent, 100000) << "the queue never filled";

  // A stream-only logger whose backlog is full, as a stalled one leaves it.
  const std::string stream_path = dir_ / "stream-log";
  const int stream = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(stream, 0);
  sockaddr_un stream_address{};
  stream_address.sun_family = AF_UNIX;
  std::memcpy(stream_address.sun_path, stream_path.data(), stream_path.size());
  ASSERT_EQ(bind(stream, reinterpret_cast<const sockaddr*>(&stream_address), sizeof stream_address), 0);
  ASSERT_EQ(listen(stream, 0), 0);

  for (const std::string& where : {path_, stream_path, dir_ / "no-logger-here"}) {
    SyslogClient syslog(where);
    SystemLogger log(stderr_[1], &syslog);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) log.Log(kMsgUserLoggedIn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << where;
    const std::string written = StandardError();
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = written.find("User Logged in\n", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 5u) << where;
  }
  close(stream);
}

}  // namespace
}  // namespace cuc
