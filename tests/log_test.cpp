// Log message formatting and the shape of each log entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#if CUC_HAVE_GETTID || defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_write.h"
#include "bounds.h"
#include "expected_log.h"
#include "log_format.h"
#include "log_readers.h"
#include "scoped_disposition.h"
#include "signal_handling.h"
#include "syslog_client.h"
#include "system_logger.h"
#include "temp_dir.h"
#include "thread_id.h"

namespace cuc {
namespace {

using testing::ScopedDisposition;

// The message formats the tests hand the logger, spelled here as log
// readers know them (expected_log.h holds the finished lines).
constexpr const char* kInfoFormat = "Console User Info UID %@ Console User %@";
constexpr const char* kFailureFormat = "Caught exception in ExecutePrcess:name%@: reason:%@\n";
constexpr std::string_view kCannotGoOn =
    "Caught exception in ExecutePrcess:nameinternal: reason:console-user-check cannot go on\n";

TEST(FormatLogMessage, ReplacesEachPlaceholderInOrder) {
  EXPECT_EQ(FormatLogMessage(kInfoFormat, {"501", "alice"}),
            "Console User Info UID 501 Console User alice");
}

TEST(FormatLogMessage, AbsentAndMissingArgumentsShowAsNull) {
  EXPECT_EQ(FormatLogMessage(kInfoFormat, {std::nullopt, "alice"}),
            "Console User Info UID (null) Console User alice");
  EXPECT_EQ(FormatLogMessage(kInfoFormat, {"0"}), "Console User Info UID 0 Console User (null)");
}

TEST(FormatLogMessage, ControlCharactersInValuesAreEscapedAndTheFixedTextIsNot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice\n2026-12-18 10:00:00.000 console-user-check[1:1] User Logged in",
       "alice\\u000A2026-12-18 10:00:00.000 console-user-check[1:1] User Logged in"},
      {"bob\rX", "bob\\u000DX"},
      {"\x1B[2J\x1B]0;title\x07", "\\u001B[2J\\u001B]0;title\\u0007"},
      {std::string("nul\0tab\t", 8), "nul\\u0000tab\\u0009"},
      {"\x1F\x20\x7E\x7F", "\\u001F ~\\u007F"},
      // U+0080 to U+009F are controls too; U+00A0 and everything after are not.
      {"\u0080\u0085\u009F\u00A0", "\\u0080\\u0085\\u009F\u00A0"},
      // Printable text stays as it is: backslashes, non-ASCII, bytes that are not UTF-8.
      {"C:\\u000A \u00e9\u2028\U0001F600 \xC2 \x85", "C:\\u000A \u00e9\u2028\U0001F600 \xC2 \x85"},
  };
  for (const auto& [value, shown] : cases) {
    EXPECT_EQ(FormatLogMessage("User %@!", {value}), "User " + shown + "!") << ::testing::PrintToString(value);
  }
  EXPECT_EQ(FormatLogMessage(kFailureFormat, {"read", "x\ny"}),
            "Caught exception in ExecutePrcess:nameread: reason:x\\u000Ay\n");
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
    return testing::ReadAll(fds_[0]);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SystemLoggerTest, EntryPrefixTellsTheTruth) {
  // Within a millisecond stretch of its own: the stamp is the local time
  // between the clock read before and after, to the millisecond.
  const std::string before = testing::LocalTimeNow();
  const std::string entry = WriteAndCollect(expected::kYes);
  const std::string after = testing::LocalTimeNow();
  const std::regex shape(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) console-user-check\[(\d+):(\d+)\] User Logged in\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(entry, match, shape)) << entry;
  EXPECT_GE(match[1].str(), before);
  EXPECT_LE(match[1].str(), after);
  EXPECT_EQ(std::stol(match[2]), static_cast<long>(getpid()));
  EXPECT_EQ(std::stoull(match[3]), testing::ThisThreadId());
  // From a thread of its own, where a thread id and the process id differ.
  std::string from_thread;
  unsigned long long thread_id = 0;
  int second[2];
  ASSERT_EQ(pipe(second), 0);
  std::thread([&] {
    SystemLogger(second[1]).Log(expected::kYes);
    thread_id = testing::ThisThreadId();
  }).join();
  close(second[1]);
  from_thread = testing::ReadAll(second[0]);
  close(second[0]);
  ASSERT_TRUE(std::regex_match(from_thread, match, shape)) << from_thread;
  EXPECT_EQ(std::stoull(match[3]), thread_id);
}

TEST_F(SystemLoggerTest, LineEndAddedOnlyWhenMessageLacksOne) {
  const std::string entry = WriteAndCollect(expected::kUndecodable);
  ASSERT_GE(entry.size(), expected::kUndecodable.size());
  EXPECT_EQ(entry.substr(entry.size() - expected::kUndecodable.size()), expected::kUndecodable);
  EXPECT_EQ(entry.find('\n'), entry.size() - 1) << entry;
}

TEST(SystemLogger, EachEntryIsOneWrite) {
  // A socket that keeps message boundaries: one receive is one write.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  {
    SystemLogger log(pair[0]);
    log.Log(kInfoFormat, {"501", "alice"});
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

// A standard error that never drains, of each kind that can wait: the
// first entry waits out the bound, later ones do not wait at all, and the
// caller's open file description is left as it was. A terminal's poll says
// it takes a write while it has any room, so there the entry is longer
// than the room left; an eventfd one below its maximum takes nothing.
struct NeverDrains {
  int reader = -1;  // kept open, never read; -1 for none
  int writer = -1;  // what the log writes to
  std::string first_entry;
  ~NeverDrains() {
    for (const int fd : {reader, writer}) {
      if (fd >= 0) close(fd);
    }
  }
};

TEST(SystemLogger, StandardErrorThatNeverDrainsCostsOneBoundedWait) {
  struct Case {
    const char* why;
    bool (*make)(NeverDrains&);
  };
  const Case cases[] = {
      {"a full pipe",
       [](NeverDrains& d) {
         int fds[2];
         const bool made = testing::MakeFullPipe(fds) > 0;
         d.reader = fds[0];
         d.writer = fds[1];
         return made;
       }},
      {"a terminal whose reader stopped",
       [](NeverDrains& d) {
         int fds[2] = {-1, -1};
         const bool made = testing::MakeStalledTerminal(fds);
         d.reader = fds[0];
         d.writer = fds[1];
         d.first_entry = std::string(2000, 'n');
         return made;
       }},
      {"a full stream socket",
       [](NeverDrains& d) {
         int pair[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
         d.writer = pair[0];
         d.reader = pair[1];
         const std::string filler(4096, 'f');
         while (send(pair[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
         }
         return true;
       }},
#if defined(__linux__)
      {"an eventfd one below its maximum",
       [](NeverDrains& d) {
         d.writer = eventfd(0, EFD_CLOEXEC);
         const std::uint64_t almost_full = 0xfffffffffffffffeULL;
         return d.writer >= 0 && write(d.writer, &almost_full, sizeof almost_full) == sizeof almost_full;
       }},
#endif
  };
  // The shipped bound is the end-to-end tests' to show; here a short one.
  const LogBounds bounds{std::chrono::milliseconds(200), kStalledLogTry};
  for (const Case& c : cases) {
    NeverDrains d;
    ASSERT_TRUE(c.make(d)) << c.why;
    SystemLogger log(d.writer, nullptr, bounds);
    const auto start = std::chrono::steady_clock::now();
    log.Log("Console User Info UID 501 Console User %@", {d.first_entry.empty() ? "alice" : d.first_entry});
    const auto first = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 2; ++i) log.Log("User Logged in");
    const auto all = std::chrono::steady_clock::now() - start;
    EXPECT_GE(first, bounds.write) << c.why << ": the first entry did not wait for room";
    EXPECT_LT(first, bounds.write + std::chrono::milliseconds(700)) << c.why << ": the write outlived its bound";
    EXPECT_LT(all - first, std::chrono::milliseconds(300)) << c.why << ": a stalled standard error was waited for again";
    EXPECT_FALSE(fcntl(d.writer, F_GETFL) & O_NONBLOCK) << c.why << ": the shared open file description was changed";
  }
}

// Once a stalled pipe has room again, entries go through, still without waiting.
TEST(SystemLogger, StalledPipeWithRoomAgainTakesTheNextEntry) {
  int full[2];
  const std::size_t filled = testing::MakeFullPipe(full);
  ASSERT_GT(filled, 0u);
  SystemLogger log(full[1], nullptr, {std::chrono::milliseconds(100), kStalledLogTry});
  log.Log("User Logged in");  // waits out the bound: stalled from now on
  std::string drained(filled, '\0');
  std::size_t got = 0;
  for (ssize_t n; got < filled && (n = read(full[0], &drained[got], filled - got)) > 0;) got += static_cast<std::size_t>(n);
  log.Log("User Not Logged in console user is nil");
  char buffer[512];
  const ssize_t n = read(full[0], buffer, sizeof buffer);
  close(full[0]);
  close(full[1]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, static_cast<std::size_t>(n)).find("User Not Logged in console user is nil\n"),
            std::string::npos);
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
  log.Log(expected::kUndecodable);
  // The message's own line end is left out; its trailing blank stays.
  const std::regex form(R"(^<13>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d console-user-check\[(\d+)\]: strsample is nil $)");
  const std::string datagram = Received();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(datagram, match, form)) << datagram;
  EXPECT_EQ(std::stol(match[1]), static_cast<long>(getpid()));
  EXPECT_NE(StandardError().find("strsample is nil \n"), std::string::npos);
}

TEST_F(SyslogSocketTest, DatagramStampIsTheLocalTimeNow) {
  SyslogClient syslog(path_);
  SystemLogger log(stderr_[1], &syslog);
  // The stamp holds no year and whole seconds: one of the seconds around the send.
  std::vector<std::string> around;
  const time_t now = time(nullptr);
  for (time_t t = now - 1; t <= now + 2; ++t) {
    tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    around.push_back(stamp);
  }
  log.Log(expected::kYes);
  const std::string datagram = Received();
  ASSERT_GT(datagram.size(), 20u) << datagram;
  const std::string stamp = datagram.substr(4, 15);
  EXPECT_NE(std::find(around.begin(), around.end(), stamp), around.end()) << datagram;
}

TEST_F(SyslogSocketTest, SystemLogCopyGoesThoughStandardErrorIsStalled) {
  int full[2];
  ASSERT_GT(testing::MakeFullPipe(full), 0u);
  SyslogClient syslog(path_);
  SystemLogger log(full[1], &syslog, {std::chrono::milliseconds(100), kStalledLogTry});
  for (int i = 0; i < 3; ++i) log.Log(expected::kYes);
  close(full[0]);
  close(full[1]);
  for (int i = 0; i < 3; ++i) EXPECT_NE(Received().find("User Logged in"), std::string::npos) << i;
}

TEST_F(SyslogSocketTest, StalledOrAbsentLoggerCostsNoWaitAndKeepsStandardError) {
  // Fill the receiver's queue, as a logger that stopped reading leaves it.
  ASSERT_TRUE(testing::FillDatagramQueue(path_)) << "the queue never filled";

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
    for (int i = 0; i < 5; ++i) log.Log(expected::kYes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << where;
    const std::string written = StandardError();
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = written.find("User Logged in\n", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 5u) << where;
  }
  close(stream);
}

TEST(SystemLogger, EntryLongerThanPipeBufArrivesWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string name(5 * PIPE_BUF + 17, 'n');
  std::string received;
  std::thread reader([&] {
    char buffer[1024];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow reader
    }
  });
  {
    SystemLogger log(fds[1]);
    log.Log(kInfoFormat, {"501", name});
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::string tail = "Console User Info UID 501 Console User " + name + "\n";
  ASSERT_GE(received.size(), tail.size());
  EXPECT_EQ(received.substr(received.size() - tail.size()), tail);
}

// Reads `fd` until end of file, in a thread of its own.
class Collector {
 public:
  explicit Collector(int fd) : thread_([this, fd] { text_ = testing::ReadAll(fd); }) {}
  std::string Wait() {
    thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// Everything a pipe holds now, without waiting for more.
std::string DrainNow(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string all = testing::ReadAll(fd);
  fcntl(fd, F_SETFL, flags);
  return all;
}

TEST(SystemLogger, EntriesToAPipeSharedWithAnotherWriterStayWhole) {
  // Another writer puts single bytes into the same pipe all along: an entry
  // written in more than one write would have some of them inside it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Collector collected(fds[0]);
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) (void)!write(fds[1], "X", 1);
  });
  const std::string name(1900, 'n');
  constexpr int kEntries = 200;
  {
    SystemLogger log(fds[1]);
    for (int i = 0; i < kEntries; ++i) log.Log(kInfoFormat, {"501", name});
  }
  done = true;
  other.join();
  close(fds[1]);
  const std::string text = collected.Wait();
  close(fds[0]);
  const std::string tail = "Console User Info UID 501 Console User " + name;
  // Only the prefix goes to the regex: matching a whole line of 2000 bytes
  // and more recurses deep enough to overflow the stack under the sanitizers.
  const std::regex prefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} console-user-check\[\d+:\d+\] )");
  int entries = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of('X');  // the other writer's bytes may come first
    if (start == std::string::npos) continue;                // only the other writer's bytes
    ++entries;
    const std::size_t cut = line.find("] ", start);
    const bool whole = cut != std::string::npos && std::regex_match(line.substr(start, cut + 2 - start), prefix) &&
                       line.compare(cut + 2, std::string::npos, tail) == 0;
    EXPECT_TRUE(whole) << "an entry was cut: " << line.substr(0, 120) << "...";
  }
  EXPECT_EQ(entries, kEntries);
}

TEST(SystemLogger, AfterAGoodEntryABrieflyFullStandardErrorIsWaitedFor) {
  // Only a standard error that did not take an entry in time counts as
  // stalled; one that is full for a moment after a good entry is waited for,
  // on a socket too, and where the caller left its pipe non-blocking.
  enum Kind { kPipe, kSocket, kNonBlockingPipe };
  for (const Kind kind : {kPipe, kSocket, kNonBlockingPipe}) {
    const bool socket = kind == kSocket;
    int fds[2];
    if (socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    const int reader = socket ? fds[1] : fds[0];
    const int writer = socket ? fds[0] : fds[1];
    if (kind == kNonBlockingPipe) fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    SystemLogger log(writer);
    log.Log(expected::kBegin);
    ASSERT_NE(DrainNow(reader).find(expected::kBegin), std::string::npos) << socket;
    // Full now; the reader drains it a moment later.
    const int flags = fcntl(writer, F_GETFL);
    fcntl(writer, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(PIPE_BUF, 'f');
    while (write(writer, filler.data(), filler.size()) > 0) {
    }
    fcntl(writer, F_SETFL, flags);
    std::string drained;
    std::thread drain([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      drained = DrainNow(reader);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      drained += DrainNow(reader);
    });
    log.Log(expected::kYes);
    drain.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(drained.find("] User Logged in\n"), std::string::npos) << kind << ": the second entry was dropped";
  }
}

TEST(SystemLogger, StandardErrorWhoseReaderHasGoneCostsNoWait) {
  for (const bool socket : {false, true}) {
    int fds[2];
    if (socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    close(socket ? fds[1] : fds[0]);
    const int writer = socket ? fds[0] : fds[1];
    std::chrono::steady_clock::duration elapsed{};
    {
      const ScopedDisposition sigpipe(SIGPIPE, SIG_IGN);  // as the tool has it
      ASSERT_EQ(sigpipe.Error(), 0);
      const auto start = std::chrono::steady_clock::now();
      {
        SystemLogger log(writer);
        for (int i = 0; i < 3; ++i) log.Log(expected::kYes);
      }
      elapsed = std::chrono::steady_clock::now() - start;
    }
    close(writer);
    EXPECT_LT(elapsed, std::chrono::milliseconds(300)) << socket << ": a broken standard error was waited for";
  }
}



TEST(SystemLogger, WhatALookupWroteIsPassedOnAsItIs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    SystemLogger log(fds[1]);
    log.PassThrough("id: 'x': no such user\n\033[2J");
  }
  close(fds[1]);
  char buffer[256];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "id: 'x': no such user\n\033[2J");
}

// The alarm that bounds a waiting write is the process's SIGALRM: one that
// another process or thread sends meanwhile must still do what the
// disposition before said, once the write is over, and a caller's own
// alarm(2) must still go off.
std::atomic<int> alarms_seen{0};
extern "C" void CountAlarm(int) { ++alarms_seen; }

TEST(WriteWithin, AnAlarmFromOutsideDuringAWaitIsNotLost) {
  struct Case {
    const char* why;
    int (*send)(pid_t tool);
  };
  std::vector<Case> cases = {{"kill(2)", [](pid_t tool) { return kill(tool, SIGALRM); }}};
#if defined(__linux__)
  // Linux tells these apart from kill(2) by their si_code; a Mac has neither.
  static pid_t target_thread = 0;
  target_thread = static_cast<pid_t>(syscall(SYS_gettid));
  cases.push_back({"sigqueue(3)", [](pid_t tool) { return sigqueue(tool, SIGALRM, sigval{}); }});
  cases.push_back({"tgkill(2)", [](pid_t tool) {
                     return static_cast<int>(syscall(SYS_tgkill, tool, target_thread, SIGALRM));
                   }});
#endif
  for (const Case& c : cases) {
    const ScopedDisposition counting(SIGALRM, CountAlarm);
    ASSERT_EQ(counting.Error(), 0);
    alarms_seen = 0;
    int full[2];
    ASSERT_GT(testing::MakeFullPipe(full), 0u);
    const pid_t tool = getpid();
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.send(tool);
    });
    const std::string entry = "an entry that waits\n";
    EXPECT_FALSE(WriteWithin(full[1], entry.data(), entry.size(),
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(600)))
        << c.why;
    sender.join();
    close(full[0]);
    close(full[1]);
    EXPECT_EQ(alarms_seen.load(), 1) << c.why << ": the alarm sent during the wait was lost";
  }
  // A caller's alarm due during the wait goes off right after it.
  const ScopedDisposition counting(SIGALRM, CountAlarm);
  alarms_seen = 0;
  int full[2];
  ASSERT_GT(testing::MakeFullPipe(full), 0u);
  itimerval callers{};
  callers.it_value.tv_usec = 200000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &callers, nullptr), 0);
  const std::string entry = "an entry that waits\n";
  EXPECT_FALSE(WriteWithin(full[1], entry.data(), entry.size(),
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(600)));
  close(full[0]);
  close(full[1]);
  EXPECT_EQ(alarms_seen.load(), 1) << "the caller's alarm did not go off";
  itimerval left{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
  EXPECT_EQ(left.it_value.tv_sec + left.it_value.tv_usec, 0) << "the tool's timer was left running";
}

// Stalled, then taking an entry again: a standard error full for a moment
// after that is waited for again, as before the stall.
TEST(SystemLogger, AStallThatClearedIsWaitedForAgain) {
  int full[2];
  const std::size_t filled = testing::MakeFullPipe(full);
  ASSERT_GT(filled, 0u);
  SystemLogger log(full[1]);
  log.Log(expected::kBegin);  // waits out the bound: stalled from now on
  (void)DrainNow(full[0]);
  log.Log(expected::kFinding);  // goes through: no longer stalled
  ASSERT_NE(DrainNow(full[0]).find(expected::kFinding), std::string::npos);
  const int flags = fcntl(full[1], F_GETFL);
  fcntl(full[1], F_SETFL, flags | O_NONBLOCK);
  const std::string filler(PIPE_BUF, 'f');
  while (write(full[1], filler.data(), filler.size()) > 0) {
  }
  fcntl(full[1], F_SETFL, flags);
  std::string drained;
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drained = DrainNow(full[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drained += DrainNow(full[0]);
  });
  log.Log(expected::kYes);
  drain.join();
  close(full[0]);
  close(full[1]);
  EXPECT_NE(drained.find("] User Logged in\n"), std::string::npos) << "the stall was kept for good";
}

// A caller's interval timer comes back less the time the write took: a
// write that waits half a second leaves five of five and a half.
TEST(WriteWithin, TheCallersTimerComesBackLessTheTimeThatWentBy) {
  const ScopedDisposition counting(SIGALRM, CountAlarm);
  ASSERT_EQ(counting.Error(), 0);
  alarms_seen = 0;
  int full[2];
  ASSERT_GT(testing::MakeFullPipe(full), 0u);
  itimerval callers{};
  callers.it_value.tv_sec = 5;
  callers.it_value.tv_usec = 500000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &callers, nullptr), 0);
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)DrainNow(full[0]);
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string entry = "an entry that waits for room\n";
  EXPECT_TRUE(WriteWithin(full[1], entry.data(), entry.size(), start + std::chrono::seconds(3)));
  const auto took = std::chrono::steady_clock::now() - start;
  itimerval left{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
  const itimerval off{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
  drain.join();
  close(full[0]);
  close(full[1]);
  const auto remaining = std::chrono::seconds(left.it_value.tv_sec) + std::chrono::microseconds(left.it_value.tv_usec);
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LE(remaining, std::chrono::microseconds(5500000) - took + std::chrono::milliseconds(50));
  EXPECT_GE(remaining, std::chrono::microseconds(5500000) - took - std::chrono::milliseconds(200));
  EXPECT_EQ(alarms_seen.load(), 0);
}

// The caller's SIGALRM counted and held back by its mask, so that one sent
// shows as pending; Release lets it in (a pending one is then counted).
class CallersAlarmHeldBack {
 public:
  CallersAlarmHeldBack() : counting_(SIGALRM, CountAlarm) {
    alarms_seen = 0;
    sigemptyset(&wake_);
    sigaddset(&wake_, SIGALRM);
    held_ = counting_.Error() == 0 && pthread_sigmask(SIG_BLOCK, &wake_, &before_) == 0;
  }
  ~CallersAlarmHeldBack() { Release(); }
  bool Held() const { return held_; }
  bool Pending() const {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1;
  }
  void Release() {
    if (held_) (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    held_ = false;
  }

 private:
  ScopedDisposition counting_;
  sigset_t wake_{};
  sigset_t before_{};
  bool held_ = false;
};

// A caller's alarm that falls due while a write holds its timer goes off
// as the write ends, not a moment later: set to go off a microsecond on, it
// can be taken over again by the next write before it does, and again, and
// be lost when the tool ends.
TEST(WriteWithin, ACallersAlarmDueDuringTheWriteGoesOffAsItEnds) {
  CallersAlarmHeldBack alarm;
  ASSERT_TRUE(alarm.Held());
  int full[2];
  ASSERT_GT(testing::MakeFullPipe(full), 0u);
  itimerval callers{};
  callers.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &callers, nullptr), 0);
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)DrainNow(full[0]);
  });
  const std::string entry = "an entry that waits for room\n";
  EXPECT_TRUE(WriteWithin(full[1], entry.data(), entry.size(), std::chrono::steady_clock::now() + std::chrono::seconds(3)));
  const bool went_off = alarm.Pending();
  itimerval left{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
  const itimerval off{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
  alarm.Release();
  drain.join();
  close(full[0]);
  close(full[1]);
  EXPECT_TRUE(went_off) << "the caller's alarm, due during the write, was not sent as it ended";
  EXPECT_EQ(left.it_value.tv_sec + left.it_value.tv_usec, 0) << "the caller's alarm was set to go off later";
  EXPECT_EQ(alarms_seen.load(), 1);
}

// A caller's alarm already due, held back by the caller's mask, as the tool
// takes the timer over: it stays the caller's, pending when the write is
// over, instead of being taken for the tool's own.
TEST(WriteWithin, ACallersAlarmPendingAsTheTimerIsTakenOverStaysTheCallers) {
  CallersAlarmHeldBack alarm;
  ASSERT_TRUE(alarm.Held());
  itimerval callers{};
  callers.it_value.tv_usec = 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &callers, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string entry = "an entry\n";
  EXPECT_TRUE(WriteWithin(fds[1], entry.data(), entry.size(), std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  const bool still_pending = alarm.Pending();
  alarm.Release();
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(still_pending) << "the caller's alarm was taken for the tool's own and lost";
  EXPECT_EQ(alarms_seen.load(), still_pending ? 1 : 0) << "unblocked, the caller's alarm goes off";
}

TEST(WriteEntryWithoutAllocating, LongMessageIsCutToItsBufferAndEndsTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  WriteEntryWithoutAllocating(fds[1], std::string(1000, 'x'));
  close(fds[1]);
  const std::string written = DrainNow(fds[0]);
  close(fds[0]);
  // 128 bytes of room for the prefix and 256 for the text, the line end included.
  ASSERT_EQ(written.size(), 384u);
  EXPECT_EQ(written.back(), '\n');
  const std::size_t first_x = written.find('x');
  ASSERT_NE(first_x, std::string::npos);
  EXPECT_EQ(written.find_first_not_of('x', first_x), written.size() - 1);
  const std::regex prefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} console-user-check\[\d+:\d+\] )");
  EXPECT_TRUE(std::regex_match(written.substr(0, first_x), prefix)) << written.substr(0, first_x);
}

TEST(WriteEntryWithoutAllocating, WaitsForRoomButNotForever) {
  struct Case {
    const char* why;
    bool reader_drains;
  };
  for (const Case& c : {Case{"a pipe full for a moment", true}, Case{"a pipe that never drains", false}}) {
    int full[2];
    ASSERT_GT(testing::MakeFullPipe(full), 0u);
    std::string drained;
    std::thread reader;
    if (c.reader_drains) {
      reader = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        drained = DrainNow(full[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        drained += DrainNow(full[0]);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    WriteEntryWithoutAllocating(full[1], kCannotGoOn);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (reader.joinable()) reader.join();
    close(full[0]);
    close(full[1]);
    EXPECT_LT(elapsed, kLogWriteTimeout + std::chrono::milliseconds(700)) << c.why;
    if (c.reader_drains) {
      EXPECT_NE(drained.find("Caught exception in ExecutePrcess:nameinternal: reason:console-user-check cannot go on\n"), std::string::npos) << c.why << ": the entry was dropped";
    } else {
      EXPECT_GE(elapsed, kLogWriteTimeout) << c.why << ": it did not wait at all";
    }
  }
}

// A standard error that refuses entries for a while, then takes them again:
// the logger's descriptor number keeps the same, its open file is swapped
// under it. What it takes is a datagram socket, so one receive is one write.
class GapInTheLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair_), 0);
    fd_ = dup(pair_[0]);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    for (const int fd : {pair_[0], pair_[1], fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // What the descriptor is for the next step.
  enum class Reader { kTakes, kFull, kCutsShort };
  void Become(Reader reader) {
    int fd = pair_[0];
    if (reader == Reader::kFull) fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (reader == Reader::kCutsShort) {
      // A file at its size limit but for the step's room: the entry is cut there.
      fd = open((dir_ / "limited").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_EQ(ftruncate(fd, kRoomLeft), 0);
      ASSERT_EQ(lseek(fd, 0, SEEK_END), kRoomLeft);
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, fd_), fd_);
    if (fd != pair_[0]) close(fd);
  }

  // Each datagram received, as the messages of its lines (prefix taken
  // off; "" for a line cut short before it).
  std::vector<std::vector<std::string>> Received() {
    std::vector<std::vector<std::string>> all;
    char buffer[8192];
    for (ssize_t n; (n = recv(pair_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      std::vector<std::string> lines;
      std::istringstream text(std::string(buffer, static_cast<std::size_t>(n)));
      const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} console-user-check\[\d+:\d+\] (.*))");
      for (std::string line; std::getline(text, line);) {
        std::smatch match;
        lines.push_back(line.empty() || !std::regex_match(line, match, entry) ? line : match[1].str());
      }
      all.push_back(lines);
    }
    return all;
  }

  static constexpr off_t kRoomLeft = 4096;
  testing::TempDir dir_;
  int pair_[2] = {-1, -1};
  int fd_ = -1;
};

// Every entry, fixed entry or passed-on piece that did not reach standard
// error whole is counted; the next entry that does is preceded, in the same
// write, by one note of how many; the note comes once per gap.
TEST_F(GapInTheLog, TheNextEntryThatGoesThroughSaysHowManyWereLost) {
  enum class Step { kEntry, kFixed, kPassThrough };
  struct Write {
    Reader reader;
    Step step;
    std::string text;
    off_t room = 10;  // what a reader that cuts short takes of it
  };
  // The bytes of a whole entry: the prefix (this process's main thread), the message, its line end.
  const std::size_t prefix = std::string("YYYY-MM-DD HH:MM:SS.mmm console-user-check[:] ").size() +
                             2 * std::to_string(getpid()).size();
  const off_t note_bytes = static_cast<off_t>(prefix + expected::GapEntry(1).size() + 1);
  struct Case {
    const char* why;
    std::vector<Write> writes;
    std::vector<std::vector<std::string>> received;
  };
  const std::string cannot_go_on(kCannotGoOn.substr(0, kCannotGoOn.size() - 1));
  const std::string fixed(kCannotGoOn);
  const Case cases[] = {
      {"nothing lost: no note",
       {{Reader::kTakes, Step::kEntry, expected::kBegin}, {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{expected::kBegin}, {expected::kNo}}},
      {"one entry lost (ENOSPC)",
       {{Reader::kFull, Step::kEntry, expected::kBegin}, {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{expected::GapEntry(1), expected::kNo}}},
      {"two lost in a row, and a fixed one: one note counts them",
       {{Reader::kFull, Step::kEntry, expected::kBegin},
        {Reader::kFull, Step::kFixed, fixed},
        {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{expected::GapEntry(2), expected::kNo}}},
      {"the note comes once per gap",
       {{Reader::kFull, Step::kEntry, expected::kBegin},
        {Reader::kTakes, Step::kEntry, expected::kFinding},
        {Reader::kTakes, Step::kEntry, expected::kNo},
        {Reader::kFull, Step::kEntry, expected::kYes},
        {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{expected::GapEntry(1), expected::kFinding}, {expected::kNo}, {expected::GapEntry(1), expected::kNo}}},
      {"a lookup's error output lost counts too",
       {{Reader::kFull, Step::kPassThrough, "stat: cannot stat\n"}, {Reader::kTakes, Step::kFixed, fixed}},
       {{expected::GapEntry(1), cannot_go_on}}},
      {"a note that is lost with its entry is counted again",
       {{Reader::kFull, Step::kEntry, expected::kBegin},
        {Reader::kFull, Step::kEntry, expected::kFinding},
        {Reader::kFull, Step::kEntry, expected::kNo},
        {Reader::kTakes, Step::kFixed, expected::kNo}},
       {{expected::GapEntry(3), expected::kNo}}},
      {"an entry cut short: the note starts a line of its own",
       {{Reader::kCutsShort, Step::kEntry, expected::Info("0", std::string(kRoomLeft, 'x'))},
        {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{"", expected::GapEntry(1), expected::kNo}}},
      {"an entry cut after its first byte: the note still starts a line of its own",
       {{Reader::kCutsShort, Step::kEntry, expected::kBegin, 1}, {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{"", expected::GapEntry(1), expected::kNo}}},
      // The room holds the note whole and nothing of the entry: what that
      // note told of is told, and the gap is the entry alone.
      {"a note that went through, its entry lost: the next note counts that entry alone",
       {{Reader::kFull, Step::kEntry, expected::kBegin},
        {Reader::kCutsShort, Step::kEntry, expected::kFinding, note_bytes},
        {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{expected::GapEntry(1), expected::kNo}}},
      {"a piece of error output cut short after two lost entries: the next note counts all three",
       {{Reader::kFull, Step::kEntry, expected::kBegin},
        {Reader::kFull, Step::kEntry, expected::kFinding},
        {Reader::kCutsShort, Step::kPassThrough, "stat: cannot stat /dev/console\n", 5},
        {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{"", expected::GapEntry(3), expected::kNo}}},
      {"a note that went through, its entry cut short: the next note counts that entry alone",
       {{Reader::kFull, Step::kEntry, expected::kBegin},
        {Reader::kCutsShort, Step::kEntry, expected::kFinding, note_bytes + 5},
        {Reader::kTakes, Step::kEntry, expected::kNo}},
       {{"", expected::GapEntry(1), expected::kNo}}},
  };
  const ScopedDisposition no_signal_at_the_limit(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(no_signal_at_the_limit.Error(), 0);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  for (const Case& c : cases) {
    SystemLogger log(fd_);
    for (const Write& w : c.writes) {
      Become(w.reader);
      const rlimit limited{static_cast<rlim_t>(kRoomLeft + w.room), before.rlim_max};
      if (w.reader == Reader::kCutsShort) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      }
      switch (w.step) {
        case Step::kEntry:
          log.Log(w.text);
          break;
        case Step::kFixed:
          log.WriteFixed(w.text);
          break;
        case Step::kPassThrough:
          log.PassThrough(w.text);
          break;
      }
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    }
    EXPECT_EQ(Received(), c.received) << c.why;
  }
}

// The system log copy keeps its own count: copies a full logger dropped
// are told of in the next datagram that goes, whatever standard error did.
TEST_F(SyslogSocketTest, CopiesALoggerDroppedAreToldOfInTheNextThatGoes) {
  SyslogClient syslog(path_);
  SystemLogger log(stderr_[1], &syslog);
  ASSERT_TRUE(testing::FillDatagramQueue(path_));
  log.Log(expected::kBegin);
  log.Log(expected::kFinding);
  while (!Received().empty()) {
  }
  log.Log(expected::kNo);
  log.Log(expected::kNo);
  const std::string note = "Caught exception in ExecutePrcess:nameinternal: reason:console-user-check could not "
                           "write 2 log entries\n";
  const std::string first = Received();
  EXPECT_NE(first.find("]: " + note + expected::kNo), std::string::npos) << first;
  const std::string second = Received();
  EXPECT_EQ(second.find("could not write"), std::string::npos) << "the note came twice: " << second;
  EXPECT_EQ(StandardError().find("could not write"), std::string::npos) << "standard error lost nothing";
}

}  // namespace
}  // namespace cuc
