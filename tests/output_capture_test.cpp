// Capture of a child's standard output, with real children.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixed_data.h"
#include "output_capture.h"
#include "recording_logger.h"

namespace cuc {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::RecordingLogger;

// Ignores a signal for the life of the object, whatever the test does.
class ScopedSignalIgnored {
 public:
  explicit ScopedSignalIgnored(int signal_number) : signal_number_(signal_number) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    installed_ = sigaction(signal_number_, &ignore, &previous_) == 0;
  }
  ~ScopedSignalIgnored() {
    if (installed_) sigaction(signal_number_, &previous_, nullptr);
  }
  ScopedSignalIgnored(const ScopedSignalIgnored&) = delete;
  ScopedSignalIgnored& operator=(const ScopedSignalIgnored&) = delete;
  bool Installed() const { return installed_; }

 private:
  int signal_number_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

OptionalText Sh(const std::string& script, Logger& log, std::chrono::milliseconds bound = 10s) {
  return GetOutputForExecution("/bin/sh", {"-c", script}, log, bound);
}

std::string Numbered(int lines) {
  std::string text;
  char line[16];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(line, sizeof line, "%09d\n", i);
    text += line;
  }
  return text;
}

struct CaptureCase {
  const char* why;
  std::string script;
  std::string expected;
  long undecodable_lines;
};

TEST(GetOutputForExecution, CapturesStandardOutput) {
  const std::vector<CaptureCase> cases = {
      {"writes nothing: present and empty", "true", "", 0},
      {"NUL bytes kept", R"(printf 'a\000b')", "a\0b"s, 0},
      {"non-zero exit keeps its output", "printf out; exit 3", "out", 0},
      {"standard error is not captured", "printf out; printf err >&2", "out", 0},
      {"5000 bytes in many writes",
       R"(i=0; while [ $i -lt 500 ]; do printf '%09d\n' $i; i=$((i+1)); done)", Numbered(500), 0},
      {"two-byte character across the 1024-byte read boundary",
       R"(printf '%1023s\303\251tail' '')", std::string(1023, ' ') + "\u00e9tail", 0},
      {"four-byte character across the boundary, then more reads",
       R"(printf '%1022s\360\237\230\200%3000s' '' '')",
       std::string(1022, ' ') + "\U0001F600" + std::string(3000, ' '), 0},
      {"malformed chunk dropped with one line", R"(printf 'abc\377def')", "", 1},
      {"good read kept, later malformed read dropped", R"(printf good; sleep 0.3; printf 'b\377d')",
       "good", 1},
      {"character cut off at end of output", R"(printf 'ab\342\202')", "ab", 1},
  };
  for (const CaptureCase& c : cases) {
    RecordingLogger log;
    const OptionalText output = Sh(c.script, log);
    ASSERT_TRUE(output.has_value()) << c.why;
    EXPECT_EQ(*output, c.expected) << c.why;
    EXPECT_EQ(log.Count(kMsgUndecodableChunk), c.undecodable_lines) << c.why;
    EXPECT_EQ(static_cast<long>(log.messages.size()), c.undecodable_lines) << c.why;
  }
}

TEST(GetOutputForExecution, ArgumentsArePassedAsTheyAre) {
  RecordingLogger log;
  const OptionalText output =
      GetOutputForExecution("/bin/sh", {"-c", R"(printf '[%s]' "$0" "$@")", "zero", "a b", "", "$HOME"}, log);
  EXPECT_EQ(output, "[zero][a b][][$HOME]"s);
}

class LaunchFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cuc-capture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    not_executable_ = dir_ / "script";
    const int fd = open(not_executable_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\necho ran\n", 19), 19);
    close(fd);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::filesystem::path not_executable_;
};

TEST_F(LaunchFailureTest, UnrunnablePathGivesOneLineAndNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/console-user-check-no-such-program", "No such file or directory"},
      {dir_.string(), "Permission denied"},
      {not_executable_.string(), "Permission denied"},
      // Never searched along PATH, though /bin/sh exists.
      {"sh", "No such file or directory"},
  };
  for (const auto& [path, error] : cases) {
    RecordingLogger log;
    EXPECT_EQ(GetOutputForExecution(path, {"-c", "echo ran"}, log), std::nullopt) << path;
    ASSERT_EQ(log.messages.size(), 1u) << path;
    EXPECT_EQ(log.messages[0], "Caught exception in ExecutePrcess:namelaunch: reason:cannot start " + path +
                                   ": " + error + "\n");
  }
}

int CountOpenDescriptors() {
  int open_count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++open_count;
  }
  return open_count;
}

TEST_F(LaunchFailureTest, RepeatedRunsLeaveNoDescriptorBehind) {
  RecordingLogger log;
  const int before = CountOpenDescriptors();
  for (int i = 0; i < 1000; ++i) GetOutputForExecution("/nonexistent/program", {}, log);
  for (int i = 0; i < 50; ++i) Sh("printf x", log);
  EXPECT_EQ(CountOpenDescriptors(), before);
  EXPECT_EQ(log.messages.size(), 1000u);
}

// A lookup that hangs is stopped with everything it started.
class BoundedWaitTest : public LaunchFailureTest {};

TEST_F(BoundedWaitTest, HungChildIsKilledWithItsGroupNearTheBound) {
  const auto marker = (dir_ / "still-running").string();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"child sleeps past the bound", "sleep 1; touch " + marker},
      {"child exits, background grandchild holds the output", "(sleep 1; touch " + marker + ") & printf hi"},
      {"child closes its output but does not exit", "exec >&-; sleep 1; touch " + marker},
  };
  constexpr auto kBound = 200ms;
  for (const auto& [why, script] : cases) {
    RecordingLogger log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sh(script, log, kBound), std::nullopt) << why;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kBound) << why;
    EXPECT_LT(elapsed, kBound + 700ms) << why;
    ASSERT_EQ(log.messages.size(), 1u) << why;
    EXPECT_EQ(log.messages[0],
              "Caught exception in ExecutePrcess:nametimeout: reason:/bin/sh did not close its output and "
              "exit within 200 ms; its process group was killed\n")
        << why;
    // Had anything of the group survived, it would create the marker.
    std::this_thread::sleep_for(1300ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << why;
  }
}

TEST(GetOutputForExecution, ChildGetsDefaultSigpipeThoughTheToolIgnoresIt) {
  if (access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "no /proc/self/status to read a child's signal mask";
  OptionalText status;
  {
    ScopedSignalIgnored sigpipe(SIGPIPE);
    ASSERT_TRUE(sigpipe.Installed());
    RecordingLogger log;
    // cat itself, not a shell, so nothing between the spawn and the read changes the mask.
    status = GetOutputForExecution("/bin/cat", {"/proc/self/status"}, log);
  }

  ASSERT_TRUE(status.has_value());
  const std::size_t line = status->find("\nSigIgn:");
  ASSERT_NE(line, std::string::npos) << *status;
  const unsigned long long ignored = std::stoull(status->substr(line + 8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the child";
}

TEST(GetOutputForExecution, ChildThatCannotBeWaitedForIsAFailure) {
  // With SIGCHLD ignored the kernel reaps the child itself; that must not
  // pass for a successful lookup.
  RecordingLogger log;
  OptionalText output;
  {
    ScopedSignalIgnored sigchld(SIGCHLD);
    ASSERT_TRUE(sigchld.Installed());
    output = Sh("printf hi", log);
  }

  EXPECT_EQ(output, std::nullopt);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0],
            "Caught exception in ExecutePrcess:namewait: reason:cannot wait for /bin/sh: No child processes\n");
}

}  // namespace
}  // namespace cuc
