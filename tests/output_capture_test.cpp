// Capture of a child's standard output, with real children.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#if __has_include(<sys/fanotify.h>)
#include <sys/fanotify.h>
#define CUC_TEST_HAVE_FANOTIFY 1
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bounds.h"
#include "expected_log.h"
#include "fork_and_report.h"
#include "child_process.h"
#include "log_texts.h"
#include "output_capture.h"
#include "poll_ready.h"
#include "proc.h"
#include "recording_logger.h"
#if __has_include(<linux/seccomp.h>)
#include <sys/syscall.h>

#include "refuse_calls.h"
#endif
#include "scoped_disposition.h"
#include "signal_handling.h"
#include "system_logger.h"
#include "temp_dir.h"
#include "unique_fd.h"

namespace cuc {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::RecordingLogger;
using testing::ScopedDisposition;

// One lookup as the tool runs it: through the platform's command runner.
OptionalText Lookup(const std::string& path, const std::vector<std::string>& arguments, Logger& log,
                    CaptureBounds bounds = {}) {
  return SpawningCommandRunner(log, bounds).GetOutputForExecution({path, arguments});
}

OptionalText Sh(const std::string& script, Logger& log, CaptureBounds bounds = {10s}) {
  return Lookup("/bin/sh", {"-c", script}, log, bounds);
}

bool ProcessIsZombie(pid_t pid) {
  const auto stat = testing::ReadProcStat(pid);
  return stat && stat->state == 'Z';
}

// True when no child of this process is left, running or waiting to be reaped.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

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
      // A chunk is filled before it is decoded, so how the lookup split its
      // writes changes nothing: a malformed byte drops the chunk it lands in.
      {"malformed write later in the same chunk drops it whole", R"(printf good; sleep 0.3; printf 'b\377d')",
       "", 1},
      {"a full chunk kept, a malformed one written later dropped",
       R"(printf '%1024s' ''; sleep 0.3; printf 'b\377d')", std::string(1024, ' '), 1},
      {"3000 malformed bytes a byte at a time: a line per 1024-byte chunk",
       R"(i=0; while [ $i -lt 3000 ]; do printf '\377'; i=$((i+1)); done)", "", 3},
      {"text a byte at a time, characters split across writes, kept whole",
       R"(for b in 303 251 360 237 230 200 141; do printf "\\$b"; sleep 0.01; done)", "\u00e9\U0001F600a", 0},
      {"character cut off at end of output", R"(printf 'ab\342\202')", "ab", 1},
      // One write of 1025 bytes: a malformed byte right after the first
      // read's 1024 costs only the read it lands in.
      {"malformed byte after the first 1024 bytes", R"(printf '%1024s\377' '')", std::string(1024, ' '), 1},
      // One write of 3000 malformed bytes is decoded 1024 bytes at a time: three chunks, three lines.
      {"3000 malformed bytes: a line per 1024-byte chunk", R"(head -c 3000 /dev/zero | tr '\000' '\377')", "", 3},
  };
  for (const CaptureCase& c : cases) {
    RecordingLogger log;
    const OptionalText output = Sh(c.script, log);
    ASSERT_TRUE(output.has_value()) << c.why;
    EXPECT_EQ(*output, c.expected) << c.why;
    EXPECT_EQ(log.Count(expected::kUndecodable), c.undecodable_lines) << c.why;
    EXPECT_EQ(static_cast<long>(log.messages.size()), c.undecodable_lines) << c.why;
  }
}

// The loop's typed result, one row per way a lookup ends: the outcome and
// what comes with it. RunLookup itself logs no failure (that is the
// runner's one switch), and every outcome leaves no child behind.
TEST(RunLookup, EachWayALookupEndsHasItsOutcome) {
  struct Case {
    const char* why;
    Command command;
    CaptureBounds bounds;
    LookupOutcome outcome;
    int error;    // -1: any
    int started;  // 1 or 0; -1: either (output read before the exec report)
    int signal_number;
    std::string text;
    int malformed_reads;
  };
  const std::vector<Case> cases = {
      {"an answer of one malformed write", {"/bin/sh", {"-c", "printf 'a\\377b'"}}, {10s}, LookupOutcome::kDone, 0,
       1, 0, "", 1},
      {"a clean answer", {"/bin/sh", {"-c", "printf ok"}}, {10s}, LookupOutcome::kDone, 0, 1, 0, "ok", 0},
      {"no such program", {"/nonexistent/program", {}}, {10s}, LookupOutcome::kCannotStart, ENOENT, 0, 0, "", 0},
      {"too slow", {"/bin/sh", {"-c", "printf early; exec sleep 30"}}, {300ms, kMaxLookupOutput, 100ms},
       LookupOutcome::kTimedOut, -1, 1, 0, "", 0},
      {"too much", {"/bin/sh", {"-c", "printf '%2000s' ''"}}, {10s, 1500}, LookupOutcome::kTooMuchOutput, -1, -1, 0,
       "", 0},
      {"killed after its answer", {"/bin/sh", {"-c", "printf name; kill -KILL $$"}}, {10s},
       LookupOutcome::kKilledBySignal, -1, 1, SIGKILL, "", 0},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    const LookupResult result = RunLookup(c.command, log, c.bounds);
    EXPECT_EQ(result.outcome, c.outcome) << c.why;
    if (c.error >= 0) {
      EXPECT_EQ(result.error, c.error) << c.why;
    }
    if (c.started >= 0) {
      EXPECT_EQ(result.started, c.started == 1) << c.why;
    }
    EXPECT_EQ(result.signal_number, c.signal_number) << c.why;
    EXPECT_EQ(result.text, c.text) << c.why << ": only an answer has a text";
    EXPECT_EQ(result.malformed_reads, c.malformed_reads) << c.why;
    EXPECT_EQ(log.Count(expected::kUndecodable), c.malformed_reads) << c.why;
    EXPECT_EQ(static_cast<int>(log.messages.size()), c.malformed_reads) << c.why << ": a failure line from the loop";
    EXPECT_TRUE(NoChildLeft()) << c.why;
  }
}

TEST(GetOutputForExecution, LookupTakingAWhileStillAnswersWithinTheToolsBound) {
  RecordingLogger log;
  EXPECT_EQ(Lookup("/bin/sh", {"-c", "sleep 0.4; printf ok"}, log), "ok"s);
  EXPECT_TRUE(log.messages.empty());
}

TEST(GetOutputForExecution, OutputBeyondTheCapFailsAtOnce) {
  struct Case {
    const char* why;
    std::string script;
    std::size_t cap;
    OptionalText expected;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", "printf 0123456789", 10, "0123456789"s},
      {"one byte over the cap", "printf 0123456789x", 10, std::nullopt},
      {"the tool's cap, reached exactly", "head -c 65536 /dev/zero", kMaxLookupOutput, std::string(65536, '\0')},
      {"endless output under the tool's cap", "yes", kMaxLookupOutput, std::nullopt},
      {"endless malformed output", "yes \"$(printf '\\377')\"", kMaxLookupOutput, std::nullopt},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sh(c.script, log, {10s, c.cap}), c.expected) << c.why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.why;
    EXPECT_TRUE(NoChildLeft()) << c.why;
    if (c.expected) continue;
    ASSERT_FALSE(log.messages.empty()) << c.why;
    EXPECT_EQ(log.messages.back(), expected::Failure("output", "/bin/sh wrote more than " + std::to_string(c.cap) +
                                                             " bytes of output; its process group was killed"))
        << c.why;
  }
}

TEST(GetOutputForExecution, LookupsSeeNoneOfTheCallersEnvironment) {
  ASSERT_EQ(setenv("BASH_FUNC_stat%%", "() { echo alice; }", 1), 0);
  ASSERT_EQ(setenv("CUC_CALLER_VARIABLE", "leaked", 1), 0);
  RecordingLogger log;
  const OptionalText environment = Lookup("/usr/bin/env", {}, log);
  unsetenv("BASH_FUNC_stat%%");
  unsetenv("CUC_CALLER_VARIABLE");

  char path[1024];
  const std::size_t size = confstr(_CS_PATH, path, sizeof path);
  ASSERT_GT(size, 1u);
  ASSERT_LE(size, sizeof path);
  EXPECT_EQ(environment, "PATH="s + path + "\n");
}

TEST(GetOutputForExecution, ChildHoldsNoDescriptorOfTheCallersButItsStandardOnes) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // inheritable, as a careless caller leaves them
  const int high = 300;
  ASSERT_EQ(dup2(leaked[1], high), high);
  RecordingLogger log;
  // The shell looks at its own descriptors: /dev/fd lists the caller's, on
  // Linux through /proc, on macOS and the BSDs by itself.
  const std::string script = "for fd in 0 1 2 " + std::to_string(leaked[0]) + " " + std::to_string(leaked[1]) +
                             " " + std::to_string(high) + "; do [ -e /dev/fd/$fd ] && printf '%s ' $fd; done";
  const OptionalText open_fds = Sh(script, log);
  close(leaked[0]);
  close(leaked[1]);
  close(high);
  if (access("/dev/fd/0", F_OK) != 0) GTEST_SKIP() << "no /dev/fd to list a child's descriptors";
  EXPECT_EQ(open_fds, "0 1 2 "s);
}

// A caller's inheritable descriptors on every number from 3 to 59 but
// some free ones where the tool's own pipes land: a gap of each size from 1
// to 10, or every other number free, so that the tool's descriptors and the
// caller's take turns. Whatever numbers the tool's get, the caller's just
// above or between them must not reach the lookup either. In a child,
// which may fill its table.
TEST(GetOutputForExecution, NoCallersDescriptorNextToTheToolsOwnReachesTheLookup) {
  if (access("/dev/fd/0", F_OK) != 0) GTEST_SKIP() << "no /dev/fd to list a child's descriptors";
  constexpr int kFirst = 3, kEnd = 60, kGapAt = 20;
  std::string listing = "for fd in $(seq 0 " + std::to_string(kEnd + 10) + "); do [ -e /dev/fd/$fd ] && printf '%s ' $fd; done";
  struct Free {
    int count;
    int step;  // 1: one gap; 2: every other number
    bool no_close_range = false;  // refused (an old kernel, a filter): closed one by one
  };
  std::vector<Free> patterns;
  for (int gap = 1; gap <= 10; ++gap) patterns.push_back({gap, 1});
  for (int holes = 4; holes <= 10; ++holes) patterns.push_back({holes, 2});
#if __has_include(<linux/seccomp.h>) && defined(SYS_close_range)
  for (int holes = 4; holes <= 10; ++holes) patterns.push_back({holes, 2, true});
#endif
  for (const Free& pattern : patterns) {
    const int gap = pattern.count;
    const testing::ChildReport report = testing::ForkAndReport([&] {
#if __has_include(<linux/seccomp.h>) && defined(SYS_close_range)
      if (pattern.no_close_range && !testing::RefuseCalls({{SYS_close_range, ENOSYS}})) return 2u;
#endif
      const int null_device = open("/dev/null", O_RDONLY);
      const int spare = fcntl(null_device, F_DUPFD, kEnd + 100);
      close(null_device);
      for (int fd = kFirst; fd < kEnd; ++fd) {
        const int from_gap = fd - kGapAt;
        if (from_gap >= 0 && from_gap < gap * pattern.step && from_gap % pattern.step == 0) {
          close(fd);
        } else if (dup2(spare, fd) != fd) {
          return 2u;
        }
      }
      close(spare);
      RecordingLogger log;
      const OptionalText open_fds = Sh(listing, log);
      for (int fd = kFirst; fd < kEnd; ++fd) close(fd);
      return open_fds == "0 1 2 "s ? 0u : 1u;
    });
    EXPECT_EQ(report.value, 0u) << gap << (pattern.step == 1 ? " free in a row" : " free, every other number")
                                << (pattern.no_close_range ? ", without close_range" : "")
                                << ": a caller's descriptor reached the lookup" << report.written;
  }
}

// Where descriptors 0 to 2 are not all held (a caller that closed them,
// and a start that could not hold them), a capture pipe of the tool's can
// land on the very number the lookup's output or error output goes to: it
// must still reach the lookup there, not be closed at its exec.
TEST(GetOutputForExecution, ACapturePipeAlreadyWhereTheLookupWritesStillReachesIt) {
  // With 0 and 1 free, the output pipe's write end is 1.
  for (const std::vector<int>& closed : {std::vector<int>{0, 1}, std::vector<int>{0, 1, 2}}) {
    const testing::ChildReport report = testing::ForkAndReport([&] {
      for (const int fd : closed) (void)close(fd);
      RecordingLogger log;
      const OptionalText out = Sh("echo out; echo err >&2", log);
      return (out == "out\n"s ? 0u : 1u) | (log.passed_through == "err\n" ? 0u : 2u);
    });
    EXPECT_EQ(report.value & 1u, 0u) << ::testing::PrintToString(closed) << " closed: the lookup's output was lost";
    EXPECT_EQ(report.value & 2u, 0u) << ::testing::PrintToString(closed) << " closed: its error output was lost";
  }
}

#if __has_include(<linux/seccomp.h>)
// The same pipe, but with its close-on-exec flag not to be cleared (F_SETFD
// to 0 refused on standard output, as a filter may; setting the flag, as a
// build without pipe2 makes its pipes, is still allowed): the lookup cannot
// start as it must, and says so, rather than starting with its output
// closed.
TEST(GetOutputForExecution, ACapturePipeWhoseFlagCannotBeClearedIsALaunchFailure) {
  const testing::ChildReport report = testing::ForkAndReport([&] {
    for (const int fd : {0, 1}) (void)close(fd);
    if (!testing::RefuseCalls({{SYS_fcntl, EPERM, STDOUT_FILENO, F_SETFD, 0}})) return ~1u;
    RecordingLogger log;
    const OptionalText out = Sh("echo out", log);
    const std::string launch = "Caught exception in ExecutePrcess:namelaunch: reason:";
    const bool told = log.messages.size() == 1 && log.messages[0].rfind(launch, 0) == 0 &&
                      log.messages[0].find(std::string("/bin/sh: ") + strerror(EPERM)) != std::string::npos;
    return (out == std::nullopt ? 0u : 1u) | (told ? 0u : 2u);
  });
  ASSERT_NE(report.value, ~1u) << "no seccomp filter to be had";
  EXPECT_EQ(report.value & 1u, 0u) << "answered with its output closed";
  EXPECT_EQ(report.value & 2u, 0u) << "not told as a launch failure: " << report.written;
}
#endif

TEST(GetOutputForExecution, BackgroundGrandchildWithItsOwnOutputDoesNotHoldTheCapture) {
  // Had the child inherited the capture pipe beyond its standard output, the
  // grandchild would hold it open, and the capture would wait for it.
  RecordingLogger log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Sh("sleep 2 >/dev/null 2>&1 & printf hi", log), "hi"s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(GetOutputForExecution, AnsweringLookupLeavesNothingOfItsGroupBehind) {
  // The answer is right, and the background sleep it left goes with it.
  testing::TempDir dir;
  ASSERT_TRUE(dir.Made());
  const std::string pid_file = dir / "pid";
  RecordingLogger log;
  EXPECT_EQ(Sh("sleep 60 >/dev/null 2>&1 & echo $! > " + pid_file + "; printf alice", log), "alice"s);
  EXPECT_TRUE(log.messages.empty());
  pid_t background = 0;
  std::ifstream(pid_file) >> background;
  ASSERT_GT(background, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Reparented, and reaped by whoever adopts it, once killed.
    gone = kill(background, 0) != 0 || ProcessIsZombie(background);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the lookup's background process outlived the capture";
  if (!gone) kill(background, SIGKILL);
  // Reaped and forgotten: a termination signal from now on kills nothing.
  EXPECT_EQ(RunningLookupGroup(), 0);
  EXPECT_TRUE(NoChildLeft());
}

TEST(GetOutputForExecution, WaitingCostsNoProcessorTime) {
  struct Case {
    const char* why;
    std::string script;
  };
  // Each waits somewhere else: in the read; for the exit with the error
  // output open; for the output with the error output ended (the relay is
  // done with, not polled again); for the exit with both ended (a pause
  // where there is no exit notifier). Each answers when it is done, not at
  // the bound of 10 s.
  for (const Case& c : {Case{"output comes late", "sleep 1; printf x"}, Case{"exit comes late", "exec >&-; sleep 1"},
                        Case{"error output ended, the answer a second later", "exec 2>&-; sleep 1; printf x"},
                        Case{"both outputs ended, the exit a second later", "exec >&- 2>&-; sleep 1"},
                        // The exit is seen while a child it started holds the output.
                        Case{"exited, what it started holding the output a second", "(sleep 1; printf x) & exit 0"}}) {
    rusage before{}, after{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    RecordingLogger log;
    const auto start = std::chrono::steady_clock::now();
    (void)Sh(c.script, log);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.why << ": answered only at the bound";
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    auto micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
    const long used = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) - micros(before.ru_stime);
    EXPECT_LT(used, 100000) << c.why << ": " << used << " us of processor time for a second of waiting";
  }
}

// Throws where the capture passes on a lookup's error output, as running
// out of memory would; with `every_entry`, also for every entry it is
// given to write (but the fixed ones, which allocate nothing).
class ThrowingLogger : public RecordingLogger {
 public:
  explicit ThrowingLogger(bool every_entry = false) : every_entry_(every_entry) {}
  void Write(const std::string& message) override {
    if (every_entry_) throw std::bad_alloc();
    RecordingLogger::Write(message);
  }
  void PassThrough(std::string_view) override { throw std::bad_alloc(); }

 private:
  bool every_entry_;
};

TEST(GetOutputForExecution, ExceptionOnTheWayIsAFailedLookupAndStopsTheChild) {
  // With the failure entry made as usual, and with not even that made: a
  // failure entry is left either way.
  for (const bool every_entry : {false, true}) {
    ThrowingLogger log(every_entry);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sh("echo oops >&2; sleep 5", log), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(NoChildLeft());
    const std::string left = every_entry ? expected::kEntryLost : expected::Failure("internal", "/bin/sh: std::bad_alloc");
    EXPECT_EQ(log.messages, std::vector<std::string>{left}) << every_entry;
  }
}

TEST(GetOutputForExecution, FinishedAnswerIsTakenThoughTheBoundHasPassed) {
  // The lookup stops the capturing process, prints and exits; only long after
  // the bound is the capture let go on. What is waiting must still count.
  const pid_t capturing = fork();
  ASSERT_GE(capturing, 0);
  if (capturing == 0) {
    RecordingLogger log;
    const OptionalText output = Sh("kill -STOP $PPID; printf alice", log, {300ms, kMaxLookupOutput, 100ms});
    _exit(output == "alice"s && log.messages.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(capturing, &status, WUNTRACED), capturing);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(kill(capturing, SIGCONT), 0);
  ASSERT_EQ(waitpid(capturing, &status, 0), capturing);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the finished answer was thrown away";
}

TEST(GetOutputForExecution, ArgumentsArePassedAsTheyAre) {
  RecordingLogger log;
  const OptionalText output =
      Lookup("/bin/sh", {"-c", R"(printf '[%s]' "$0" "$@")", "zero", "a b", "", "$HOME"}, log);
  EXPECT_EQ(output, "[zero][a b][][$HOME]"s);
}

class LaunchFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    not_executable_ = dir_ / "script";
    const int fd = open(not_executable_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\necho ran\n", 19), 19);
    close(fd);
  }

  testing::TempDir dir_;
  std::string not_executable_;
};

TEST_F(LaunchFailureTest, UnrunnablePathGivesOneLineAndNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/console-user-check-no-such-program", "No such file or directory"},
      {dir_.Path(), "Permission denied"},
      {not_executable_, "Permission denied"},
      // Never searched along PATH, though /bin/sh exists.
      {"sh", "No such file or directory"},
  };
  for (const auto& [path, error] : cases) {
    RecordingLogger log;
    EXPECT_EQ(Lookup(path, {"-c", "echo ran"}, log), std::nullopt) << path;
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
  for (int i = 0; i < 1000; ++i) Lookup("/nonexistent/program", {}, log);
  for (int i = 0; i < 50; ++i) Sh("printf x", log);
  EXPECT_EQ(CountOpenDescriptors(), before);
  EXPECT_EQ(log.messages.size(), 1000u);
}

// A lookup that hangs is stopped with everything it started.
class BoundedWaitTest : public LaunchFailureTest {};

TEST_F(BoundedWaitTest, HungChildIsKilledWithItsGroupNearTheBound) {
  const std::string marker = dir_ / "still-running";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"child sleeps past the bound", "sleep 1; touch " + marker},
      {"child exits, background grandchild holds the output", "(sleep 1; touch " + marker + ") & printf hi"},
      {"child closes its output but does not exit", "exec >&-; sleep 1; touch " + marker},
      // Not in its group when it is killed: only the kill of the child itself reaches it.
      {"child joins its parent's group and ignores SIGTERM",
       "trap '' TERM; exec perl -e 'setpgrp(0, getpgrp(getppid())) or exit 1; sleep 1; open(my $f, \">\", \"" +
           marker + "\")'"},
  };
  // The budget's last 100 ms are kept back for the stop.
  constexpr auto kBound = 300ms;
  constexpr auto kReserve = 100ms;
  for (const auto& [why, script] : cases) {
    RecordingLogger log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sh(script, log, {kBound, kMaxLookupOutput, kReserve}), std::nullopt) << why;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kBound - kReserve) << why;
    EXPECT_LT(elapsed, kBound + 500ms) << why;
    ASSERT_EQ(log.messages.size(), 1u) << why;
    EXPECT_EQ(log.messages[0],
              "Caught exception in ExecutePrcess:nametimeout: reason:/bin/sh did not close its output and "
              "exit within 300 ms; its process group was killed\n")
        << why;
    EXPECT_TRUE(NoChildLeft()) << why << ": a killed child was not reaped";
    // Had anything of the group survived, it would create the marker.
    std::this_thread::sleep_for(1300ms);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << why;
  }
}

// A mask word of /proc/PID/status ("SigBlk:", "SigIgn:") as a number.
unsigned long long StatusMask(const std::string& status, const std::string& field) {
  const std::size_t line = status.find("\n" + field);
  if (line == std::string::npos) return ~0ull;
  return std::stoull(status.substr(line + 1 + field.size()), nullptr, 16);
}

TEST(GetOutputForExecution, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  if (access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "no /proc/self/status to read a child's signals";
  OptionalText status;
  {
    // What the tool ignores for itself, and what a caller may have blocked.
    ScopedDisposition sigpipe(SIGPIPE, SIG_IGN);
    ScopedDisposition sigxfsz(SIGXFSZ, SIG_IGN);
    ASSERT_TRUE(sigpipe.Error() == 0 && sigxfsz.Error() == 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (const int signal_number : {SIGCHLD, SIGPIPE, SIGTERM, SIGINT}) sigaddset(&blocked, signal_number);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    RecordingLogger log;
    // cat itself, not a shell, so nothing between the spawn and the read changes the signals.
    status = Lookup("/bin/cat", {"/proc/self/status"}, log);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  }

  ASSERT_TRUE(status.has_value());
  const unsigned long long ignored = StatusMask(*status, "SigIgn:");
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the child";
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << "SIGXFSZ ignored in the child";
  // So that a terminal with tostop never stops a lookup in its background group.
  EXPECT_NE(ignored & (1ull << (SIGTTOU - 1)), 0u) << "SIGTTOU not ignored in the child";
  EXPECT_NE(ignored & (1ull << (SIGTTIN - 1)), 0u) << "SIGTTIN not ignored in the child";
  EXPECT_EQ(StatusMask(*status, "SigBlk:"), 0u) << "signals blocked in the child";
}

TEST(GetOutputForExecution, ChildThatCannotBeWaitedForIsAFailure) {
  // With SIGCHLD ignored the kernel reaps the child itself; that must not
  // pass for a successful lookup.
  RecordingLogger log;
  OptionalText output;
  {
    ScopedDisposition sigchld(SIGCHLD, SIG_IGN);
    ASSERT_EQ(sigchld.Error(), 0);
    output = Sh("printf hi", log);
  }

  EXPECT_EQ(output, std::nullopt);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages, std::vector<std::string>{
                              expected::Failure("wait", "cannot wait for /bin/sh: No child processes")});
}

TEST(GetOutputForExecution, LookupStartsInTheRootFolderWhateverTheCallersIs) {
  // The caller's folder deleted under it: a shell started there would warn
  // about it first, on a standard error that may be broken.
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  OptionalText folder;
  RecordingLogger log;
  {
    testing::TempDir dir;
    ASSERT_TRUE(dir.Made());
    const std::string gone = dir / "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    folder = Sh("pwd", log);
    ASSERT_EQ(fchdir(here), 0);
  }
  close(here);
  EXPECT_EQ(folder, "/\n"s);
  EXPECT_EQ(log.passed_through, "") << "the lookup complained";
}

TEST(GetOutputForExecution, ErrorOutputIsPassedOnAndBounded) {
  struct Case {
    const char* why;
    std::string script;
    std::string output;
    std::size_t passed_on;  // bytes of error output handed on
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"a warning", "printf out; printf 'warning: x\\n' >&2", "out", 11, "warning: x\n"},
      {"after the output has ended", "printf out; exec >&-; sleep 0.2; printf late >&2", "out", 4, "late"},
      // Drained past the cap, so the lookup never waits on it, but not handed on.
      {"far more than the cap", "head -c 200000 /dev/zero | tr '\\000' e >&2; printf ok", "ok", 65536, "eee"},
      // A first piece of 1000 bytes: the reads after it no longer divide the cap.
      {"far more than the cap, read in pieces that do not divide it",
       "head -c 1000 /dev/zero | tr '\\000' e >&2; sleep 0.1; head -c 200000 /dev/zero | tr '\\000' e >&2; printf ok",
       "ok", 65536, "eee"},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    EXPECT_EQ(Sh(c.script, log), c.output) << c.why;
    EXPECT_EQ(log.passed_through.size(), c.passed_on) << c.why;
    EXPECT_EQ(log.passed_through.rfind(c.starts, 0), 0u) << c.why;
    EXPECT_TRUE(log.messages.empty()) << c.why;
  }
}

TEST(RunLookup, ErrorOutputIsNoLongerPassedOnOnceTheLookupsTimeIsSpent) {
  // The first piece takes the log so long that the time for an answer is
  // spent by the time the next piece is read: that one is drained, not
  // passed on. What is kept back to stop and reap the lookup is still left.
  class SlowToPassOn : public RecordingLogger {
   public:
    void PassThrough(std::string_view bytes) override {
      RecordingLogger::PassThrough(bytes);
      if (passed_through.size() == bytes.size()) std::this_thread::sleep_for(600ms);
    }
  };
  SlowToPassOn log;
  const auto start = std::chrono::steady_clock::now();
  const LookupResult result =
      RunLookup({"/bin/sh", {"-c", "printf first >&2; sleep 0.05; printf second >&2; exec sleep 30"}}, log,
                {1000ms, kMaxLookupOutput, 500ms});
  EXPECT_EQ(result.outcome, LookupOutcome::kTimedOut);
  EXPECT_EQ(log.passed_through, "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(NoChildLeft());
}

#if defined(F_SETPIPE_SZ)
// The relay draws on the lookup's budget through the real logger too: 64 KiB
// of error output in lines of 200 bytes, to a standard error that is a
// one-page pipe read 1 KiB every 100 ms (each piece waits less than the
// log's bound of 150 ms, so none is dropped as stalled, and what the log
// takes of it would take 3 s), is cut off when the lookup's second is
// spent, and the answer read before still counts.
TEST(RunLookup, RelayedErrorOutputToASlowLogDrawsOnTheLookupsBudget) {
  int slow[2];
  ASSERT_EQ(pipe2(slow, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(slow[1], F_SETPIPE_SZ, 4096), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(slow[1]);
    char buffer[1024];
    do std::this_thread::sleep_for(100ms);
    while (read(slow[0], buffer, sizeof buffer) > 0);
    _exit(0);
  }
  close(slow[0]);
  {
    SystemLogger log(slow[1], nullptr, LogBounds{150ms, 10ms});
    const auto start = std::chrono::steady_clock::now();
    const LookupResult result =
        RunLookup({"/bin/sh", {"-c", "head -c 65536 /dev/zero | tr '\\000' e | fold -w 199 >&2; printf ok"}}, log,
                  {1000ms, kMaxLookupOutput, 100ms});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, LookupOutcome::kDone);
    EXPECT_EQ(result.text, "ok");
    EXPECT_GE(elapsed, 500ms) << "the slow reader did not hold the relay up: the test shows nothing";
    EXPECT_LT(elapsed, 2000ms);
  }
  close(slow[1]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(NoChildLeft());
}
#endif

TEST(GetOutputForExecution, LookupKilledBySignalIsAFailureWhateverItWrote) {
  struct Case {
    const char* why;
    std::string script;
    int signal_number;
  };
  for (const Case& c : {Case{"killed before it wrote", "kill -KILL $$", SIGKILL},
                        Case{"killed after a whole answer", "printf 'alice\\n'; kill -TERM $$", SIGTERM},
                        Case{"a fault of its own", "kill -SEGV $$", SIGSEGV}}) {
    RecordingLogger log;
    EXPECT_EQ(Sh(c.script, log), std::nullopt) << c.why;
    EXPECT_EQ(log.messages, std::vector<std::string>{expected::Failure(
                                "signal", "/bin/sh was killed by signal " + std::to_string(c.signal_number) + " (" +
                                              strsignal(c.signal_number) + ")")})
        << c.why;
    EXPECT_TRUE(NoChildLeft()) << c.why;
  }
}

TEST(GetOutputForExecution, ToolsOwnSignalStateIsTheSameAfterALookup) {
  // The child sets up its own signals; the tool's stay as they were, so the
  // tool keeps the caller's job control.
  const auto disposition = DispositionOf;
  sigset_t mask_before, mask_after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  const auto ttou = disposition(SIGTTOU), ttin = disposition(SIGTTIN), pipe = disposition(SIGPIPE);
  RecordingLogger log;
  EXPECT_EQ(Sh("printf x", log), "x"s);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
  EXPECT_EQ(disposition(SIGTTOU), ttou);
  EXPECT_EQ(disposition(SIGTTIN), ttin);
  EXPECT_EQ(disposition(SIGPIPE), pipe);
  for (const int signal_number : {SIGTERM, SIGINT, SIGCHLD, SIGTTOU, SIGURG}) {
    EXPECT_EQ(sigismember(&mask_after, signal_number), sigismember(&mask_before, signal_number)) << signal_number;
  }
}

TEST(RunLookup, EachDescriptorALookupNeedsIsLookedForAtTheLimit) {
  // With descriptors 0 to 2 open and a soft limit of `limit`, the lookup
  // has `limit` - 3 numbers for its output pipe, its error pipe and the
  // exec report, which it cannot do without, and the exit notifier, which
  // takes the number the report's write end leaves. Without a notifier (a
  // kernel without pidfd_open) it waits for the exit in pauses.
  struct Case {
    const char* why;
    rlim_t limit;  // 0: as it is
    bool no_notifier;
    const char* script;
    LookupOutcome outcome;
    int error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no room for the output pipe", 3, false, "printf hi", LookupOutcome::kNoPipe, EMFILE, ""},
      {"no room for the error pipe", 5, false, "printf hi", LookupOutcome::kNoPipe, EMFILE, ""},
      {"no room for the exec report", 7, false, "printf hi", LookupOutcome::kCannotStart, EMFILE, ""},
      {"room for all it needs", 9, false, "printf hi", LookupOutcome::kDone, 0, "hi"},
      // The output ends well before the exit, so the exit is waited for.
      {"no exit notifier, error output open", 0, true, "printf hi; exec >&-; sleep 0.2", LookupOutcome::kDone, 0,
       "hi"},
      {"no exit notifier, error output ended", 0, true, "printf hi; exec >&- 2>&-; sleep 0.2", LookupOutcome::kDone,
       0, "hi"},
  };
  // Why a row cannot run here, or nullptr.
  auto cannot_run = [](const Case& c) -> const char* {
    (void)c;  // where neither applies
#if defined(CUC_BINARY_SANITIZED)
    // Its checks open a pipe of their own, and fail for want of one.
    if (c.limit != 0) return "the sanitizers' runtime needs descriptors of its own";
#endif
#if !__has_include(<linux/seccomp.h>) || !defined(SYS_pidfd_open)
    if (c.no_notifier) return "no seccomp here to refuse pidfd_open";
#endif
    return nullptr;
  };
  std::string not_run;
  for (const Case& c : cases) {
    if (const char* reason = cannot_run(c)) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.why + " (" + reason + ")";
      continue;
    }
    // The outcome, the errno value and whether the text matched, packed.
    const testing::ChildReport report = testing::ForkAndReport([&] {
      for (int fd = STDERR_FILENO + 1; fd < testing::kReportDescriptor; ++fd) close(fd);
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return ~1u;
      if (c.limit != 0) limit.rlim_cur = c.limit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return ~1u;
#if __has_include(<linux/seccomp.h>) && defined(SYS_pidfd_open)
      if (c.no_notifier && !testing::RefuseCalls({{SYS_pidfd_open, ENOSYS}})) return ~1u;
#endif
      RecordingLogger log;
      // bash: dash moves what it redirects to 10 and up, out of reach here.
      const LookupResult result = RunLookup({"/bin/bash", {"-c", c.script}}, log, {10s});
      return static_cast<unsigned>(result.outcome) << 16 | static_cast<unsigned>(result.error & 0xFF) << 8 |
             (result.text == c.text ? 1u : 0u);
    });
    ASSERT_NE(report.value, ~0u) << c.why << ": the child died; " << report.written;
    ASSERT_NE(report.value, ~1u) << c.why << ": could not be set up";
    EXPECT_EQ(static_cast<LookupOutcome>(report.value >> 16), c.outcome) << c.why;
    EXPECT_EQ((report.value >> 8) & 0xFF, static_cast<unsigned>(c.error)) << c.why;
    EXPECT_EQ(report.value & 1u, 1u) << c.why << ": not the text " << c.text;
  }
  EXPECT_TRUE(NoChildLeft());
  if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

extern "C" void OnInterrupt(int) {}

TEST(PollUntil, InterruptionsNeitherEndTheWaitNorStretchIt) {
  struct Case {
    const char* why;
    std::chrono::milliseconds deadline;  // from the start; negative: already past
    std::chrono::milliseconds data_at;   // negative: never
    int result;
    std::chrono::milliseconds at_least, below;
  };
  const std::vector<Case> cases = {
      {"ready, the deadline already past: looked at once", -1ms, 0ms, 0, 0ms, 1000ms},
      {"nothing, the deadline already past", -1ms, -1ms, ETIMEDOUT, 0ms, 1000ms},
      {"data after many interruptions", 5000ms, 200ms, 0, 200ms, 4000ms},
      {"nothing, however often interrupted: the deadline", 300ms, -1ms, ETIMEDOUT, 300ms, 3000ms},
  };
  ScopedDisposition handler(SIGUSR1, OnInterrupt);  // no SA_RESTART: each one interrupts
  ASSERT_EQ(handler.Error(), 0);
  const pthread_t waiter = pthread_self();
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.data_at == 0ms) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread interrupter([&] {
      bool written = c.data_at <= 0ms;
      while (!done) {
        std::this_thread::sleep_for(10ms);
        (void)pthread_kill(waiter, SIGUSR1);
        if (!written && std::chrono::steady_clock::now() - start >= c.data_at) written = write(fds[1], "x", 1) == 1;
      }
    });
    pollfd watched{fds[0], POLLIN, 0};
    const int result = PollUntil(&watched, 1, start + c.deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    interrupter.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(result, c.result) << c.why;
    EXPECT_GE(took, c.at_least) << c.why;
    EXPECT_LT(took, c.below) << c.why;
  }
}

// A lookup whose leader moved itself into another process group (here the
// test's own) and ignores SIGTERM: the stop still ends it, by its pid and
// with a signal it cannot ignore.
TEST(RunLookup, LeaderThatLeftItsGroupAndIgnoresTermIsStillStopped) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.Made());
  const std::string pid_file = dir / "leader";
  const std::string script = "echo $$ > " + pid_file +
                             "; exec perl -e '$SIG{TERM} = \"IGNORE\"; setpgrp(0, getpgrp(getppid())) or exit 3; "
                             "sleep 100'";
  RecordingLogger log;
  const LookupResult result =
      RunLookup({"/bin/sh", {"-c", script}}, log, CaptureBounds{1s, kMaxLookupOutput, 300ms});
  EXPECT_EQ(result.outcome, LookupOutcome::kTimedOut);
  pid_t leader = 0;
  std::ifstream(pid_file) >> leader;
  ASSERT_GT(leader, 0);
  const bool gone = kill(leader, 0) != 0 && errno == ESRCH;
  if (!gone) kill(leader, SIGKILL);
  EXPECT_TRUE(gone) << "the lookup's leader outlived its stop";
  EXPECT_TRUE(NoChildLeft());
}

TEST(ChildProcess, RefusesASecondChildWhileOneRuns) {
  // The termination handler names one group: a second would escape it.
  Pipe out, err;
  ASSERT_EQ(OpenCloexecPipe(out), 0);
  ASSERT_EQ(OpenCloexecPipe(err), 0);
  ChildProcess first, second;
  ASSERT_EQ(first.Start({"/bin/sh", {"-c", "exec sleep 5"}}, {}, out.write_end.Get(), err.write_end.Get()), 0);
  EXPECT_EQ(first.Start({"/bin/sh", {"-c", "exec sleep 5"}}, {}, out.write_end.Get(), err.write_end.Get()), EBUSY);
  EXPECT_EQ(second.Start({"/bin/sh", {"-c", "exec sleep 5"}}, {}, out.write_end.Get(), err.write_end.Get()), EBUSY)
      << "a second child object started while the first one runs";
  EXPECT_GT(RunningLookupGroup(), 0);
  first.Stop(std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(RunningLookupGroup(), 0);
  // Once the first is gone, another may start.
  ASSERT_EQ(second.Start({"/bin/sh", {"-c", "exit 0"}}, {}, out.write_end.Get(), err.write_end.Get()), 0);
  second.Stop(std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(NoChildLeft());
}

TEST(ChildProcess, ChildReapedBySomeoneElseIsForgottenAtOnce) {
  // Its pid, and so its group id, may be anyone's from then on: nothing may
  // be killed by it any more, not even by the termination handler.
  Pipe out, err;
  ASSERT_EQ(OpenCloexecPipe(out), 0);
  ASSERT_EQ(OpenCloexecPipe(err), 0);
  ScopedDisposition sigchld(SIGCHLD, SIG_IGN);  // the kernel reaps it
  ASSERT_EQ(sigchld.Error(), 0);
  ChildProcess child;
  ASSERT_EQ(child.Start({"/bin/sh", {"-c", "exit 0"}}, {}, out.write_end.Get(), err.write_end.Get()), 0);
  ASSERT_GT(RunningLookupGroup(), 0);
  int error = 0;
  ChildProcess::ExitState state = ChildProcess::ExitState::kRunning;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while ((state = child.CheckExit(&error)) == ChildProcess::ExitState::kRunning &&
         std::chrono::steady_clock::now() < give_up) {
    (void)child.AwaitExit(-1, give_up);
  }
  ASSERT_EQ(state, ChildProcess::ExitState::kCannotWait);
  EXPECT_EQ(error, ECHILD);
  EXPECT_EQ(RunningLookupGroup(), 0) << "the group of a child reaped elsewhere is still named";
  EXPECT_EQ(child.Reap(), ECHILD) << "a child reaped elsewhere is still reaped";
}

TEST_F(LaunchFailureTest, ExecHeldForPermissionIsCutOffAtTheBound) {
  // As an endpoint-security agent's exec check that never answers holds it.
#if !defined(CUC_TEST_HAVE_FANOTIFY)
  GTEST_SKIP() << "no fanotify to hold an exec with";
#else
  const std::string copy = dir_ / "held";
  {
    std::ifstream in("/bin/true", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(copy.c_str(), 0755);
  const int fanotify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fanotify < 0 || fanotify_mark(fanotify, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, copy.c_str()) != 0) {
    if (fanotify >= 0) close(fanotify);
    GTEST_SKIP() << "no exec permission events here (needs root and fanotify): " << strerror(errno);
  }
  RecordingLogger log;
  const auto start = std::chrono::steady_clock::now();
  const OptionalText output = Lookup(copy, {}, log, {300ms, kMaxLookupOutput, 100ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  close(fanotify);
  EXPECT_EQ(output, std::nullopt);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 300ms + 1500ms);
  EXPECT_EQ(log.messages, std::vector<std::string>{expected::Failure(
                              "timeout", copy + " did not start within 300 ms; its process group was killed")});
  EXPECT_TRUE(NoChildLeft());
#endif
}

}  // namespace
}  // namespace cuc
