// What the platform layer reports when the system refuses a call beneath
// it (a sandbox's filter, a kernel without the call): the refusal itself,
// at once, never success and never a wait for a bound. Each case runs in a
// forked child under a seccomp filter of its own.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bounded_write.h"
#include "bounds.h"
#include "child_process.h"
#include "child_setup.h"
#include "exit_notifier.h"
#include "fork_and_report.h"
#include "monotonic_clock.h"
#include "output_capture.h"
#include "poll_ready.h"
#include "recording_logger.h"
#include "signal_handling.h"
#include "unique_fd.h"

#if __has_include(<linux/seccomp.h>)
#include <sys/syscall.h>

#include "refuse_calls.h"
#define CUC_TEST_HAVE_SECCOMP 1
#endif

namespace cuc {
namespace {

using namespace std::chrono_literals;

#if CUC_TEST_HAVE_SECCOMP

// A body's answer when it could not set itself up.
constexpr unsigned kNotSetUp = ~1u;

// Open descriptors among the first `below` numbers, by fstat: a case may
// have fcntl refused.
int OpenDescriptors(int below) {
  int open = 0;
  struct stat st {};
  for (int fd = 0; fd < below; ++fd) open += fstat(fd, &st) == 0 ? 1 : 0;
  return open;
}

using testing::RefusedCall;

std::vector<RefusedCall> Refusing(const std::vector<long>& calls, int error) {
  std::vector<RefusedCall> refused;
  for (const long call : calls) refused.push_back({call, error});
  return refused;
}

// Every system call poll(2) can be made with.
const std::vector<long> kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

const std::vector<long> kPipeCalls = {
#ifdef SYS_pipe
    SYS_pipe,
#endif
    SYS_pipe2};

const std::vector<long> kLimitCalls = {
#ifdef SYS_getrlimit
    SYS_getrlimit,
#endif
    SYS_prlimit64};

// A lookup's child that runs until it is stopped, its output on /dev/null.
unsigned StartSleeper(ChildProcess& child) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return kNotSetUp;
  const int rc = child.Start({"/bin/sleep", {"5"}}, {}, null_fd, null_fd);
  close(null_fd);
  return rc == 0 ? 0 : kNotSetUp;
}

// Waits for the sleeper's exit, or for `also` to be readable, with poll
// refused: the refusal must come back at once. The child is stopped as it
// goes out of scope.
unsigned AwaitExitWithPollRefused(bool with_notifier) {
#ifdef SYS_pidfd_open
  if (!with_notifier && !testing::RefuseCalls({{SYS_pidfd_open, ENOSYS}})) return kNotSetUp;
#else
  (void)with_notifier;
#endif
  ChildProcess child;
  Pipe also;
  if (StartSleeper(child) != 0 || OpenCloexecPipe(also) != 0) return kNotSetUp;
  if (!testing::RefuseCalls(Refusing(kPollCalls, ENOMEM))) return kNotSetUp;
  const auto start = MonotonicClock::now();
  const int rc = child.AwaitExit(also.read_end.Get(), start + 3s);
  const bool at_once = MonotonicClock::now() - start < 2s;
  return static_cast<unsigned>(rc) | (at_once ? 0u : 1u << 16);
}

struct RefusalCase {
  const char* what;
  std::function<unsigned()> body;  // runs in the child; sets its own filter
  unsigned expected;
};

TEST(RefusedCalls, EachComesBackAsTheFailureItIs) {
  const std::vector<RefusalCase> cases = {
      {"poll refused: a wait reports it at once",
       [] {
         Pipe pipe;
         if (OpenCloexecPipe(pipe) != 0 || !testing::RefuseCalls(Refusing(kPollCalls, ENOMEM))) return kNotSetUp;
         const auto start = MonotonicClock::now();
         const int rc = PollReadable(pipe.read_end.Get(), start + 3s);
         return static_cast<unsigned>(rc) | (MonotonicClock::now() - start < 2s ? 0u : 1u << 16);
       },
       ENOMEM},
      {"poll refused while a lookup's exit is awaited, through the exit notifier where there is one",
       [] { return AwaitExitWithPollRefused(true); }, ENOMEM},
      {"poll refused while a lookup's exit is awaited without a notifier",
       [] { return AwaitExitWithPollRefused(false); }, ENOMEM},
      {"the reap refused: the lookup cannot be waited for, whatever it wrote",
       [] {
         if (!testing::RefuseCalls({{SYS_wait4, EPERM}})) return kNotSetUp;
         testing::RecordingLogger log;
         const LookupResult result = RunLookup({"/bin/sh", {"-c", "echo 501"}}, log, {10s});
         return static_cast<unsigned>(result.outcome) << 8 | static_cast<unsigned>(result.error);
       },
       static_cast<unsigned>(LookupOutcome::kCannotWait) << 8 | EPERM},
      {"dup2 refused in a lookup's child: the lookup cannot start, and says why",
       [] {
         std::vector<RefusedCall> refused = {{SYS_dup3, EPERM}};
#ifdef SYS_dup2
         refused.push_back({SYS_dup2, EPERM});
#endif
         if (!testing::RefuseCalls(refused)) return kNotSetUp;
         testing::RecordingLogger log;
         const LookupResult result = RunLookup({"/bin/sh", {"-c", "echo 501"}}, log, {10s});
         return static_cast<unsigned>(result.outcome) << 8 | static_cast<unsigned>(result.error);
       },
       static_cast<unsigned>(LookupOutcome::kCannotStart) << 8 | EPERM},
      {"the exec report cannot be made non-blocking: the lookup cannot start, and its child is stopped and reaped",
       [] {
         // The child's output goes where it will before the filter, so the
         // exec report's is the start's one F_GETFL, whatever its number.
         const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
         if (null_fd < 0 || !testing::RefuseCalls({{SYS_fcntl, EPERM, -1, F_GETFL}})) return kNotSetUp;
         unsigned rc;
         {
           ChildProcess child;
           rc = static_cast<unsigned>(child.Start({"/bin/sleep", {"5"}}, {}, null_fd, null_fd));
         }
         close(null_fd);
         const bool none_left = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
         return rc | (none_left ? 0u : 1u << 16);
       },
       EPERM},
      {"an exec refused whose report cannot be written either: the lookup still fails, by the child's status 127",
       [] {
         // A lookup's pipes take the lowest free numbers, out, err, then the
         // exec report: found here by making and closing three pipes.
         int numbers[6];
         for (int i = 0; i < 6; i += 2) {
           if (pipe(numbers + i) != 0) return kNotSetUp;
         }
         for (const int fd : numbers) close(fd);
         const int report_write_end = numbers[5];
         if (!testing::RefuseCalls({{SYS_execve, EACCES}, {SYS_write, EPERM, report_write_end}})) return kNotSetUp;
         testing::RecordingLogger log;
         const LookupResult result = RunLookup({"/bin/sh", {"-c", "echo 501"}}, log, {10s});
         return static_cast<unsigned>(result.outcome) << 8 | static_cast<unsigned>(result.exit_status);
       },
       static_cast<unsigned>(LookupOutcome::kFailedByStatus) << 8 | 127u},
      {"poll refused: a regular file, which never waits, is still written",
       [] {
         char path[] = "/tmp/cuc-refused-XXXXXX";
         const int fd = mkstemp(path);
         if (fd < 0) return kNotSetUp;
         unlink(path);
         if (!testing::RefuseCalls(Refusing(kPollCalls, ENOMEM))) return kNotSetUp;
         const bool written = WriteWithin(fd, "entry\n", 6, MonotonicClock::now() + 1s);
         struct stat st {};
         const bool all_there = fstat(fd, &st) == 0 && st.st_size == 6;
         close(fd);
         return written && all_there ? 0u : 1u;
       },
       0u},
      {"fcntl refused: a descriptor cannot be made non-blocking",
       [] {
         Pipe pipe;
         if (OpenCloexecPipe(pipe) != 0 || !testing::RefuseCalls({{SYS_fcntl, EPERM, pipe.read_end.Get()}})) {
           return kNotSetUp;
         }
         return static_cast<unsigned>(SetNonBlocking(pipe.read_end.Get()));
       },
       EPERM},
      {"pipe refused: no pipe, and nothing of it left open",
       [] {
         const int before = OpenDescriptors(64);
         if (!testing::RefuseCalls(Refusing(kPipeCalls, EMFILE))) return kNotSetUp;
         Pipe pipe;
         const int rc = OpenCloexecPipe(pipe);
         const bool nothing_open = !pipe.read_end.IsOpen() && !pipe.write_end.IsOpen() && OpenDescriptors(64) == before;
         return static_cast<unsigned>(rc) | (nothing_open ? 0u : 1u << 16);
       },
       EMFILE},
      {"close-on-exec refused for a new pipe: where it is set apart (no pipe2), no pipe and nothing left open",
       [] {
         const int before = OpenDescriptors(64);
         if (!testing::RefuseCalls({{SYS_fcntl, EPERM}})) return kNotSetUp;
         Pipe pipe;
         const int rc = OpenCloexecPipe(pipe);
         const bool open = pipe.read_end.IsOpen() && pipe.write_end.IsOpen();
         const bool as_it_says = rc == 0 ? open : !pipe.read_end.IsOpen() && !pipe.write_end.IsOpen() &&
                                                      OpenDescriptors(64) == before;
         return static_cast<unsigned>(rc) | (as_it_says ? 0u : 1u << 16);
       },
#if CUC_HAVE_PIPE2
       0u},
#else
       EPERM},
#endif
      {"the descriptor limit cannot be read: the ceiling is the sweep's cap",
       [] {
         if (!testing::RefuseCalls(Refusing(kLimitCalls, EPERM))) return kNotSetUp;
         return DescriptorCeiling() == kDescriptorSweepLimit ? 0u : 1u;
       },
       0u},
      {"sigaction refused: the signals cannot be prepared",
       [] {
         if (!testing::RefuseCalls({{SYS_rt_sigaction, EPERM}})) return kNotSetUp;
         return static_cast<unsigned>(PrepareSignals());
       },
       EPERM},
      {"sigaction refused in a lookup's child: its signals cannot be set",
       [] {
         if (!testing::RefuseCalls({{SYS_rt_sigaction, EPERM}})) return kNotSetUp;
         return static_cast<unsigned>(SetChildSignals());
       },
       EPERM},
      {"sigprocmask refused: the signals cannot be prepared",
       [] {
         if (!testing::RefuseCalls({{SYS_rt_sigprocmask, EPERM}})) return kNotSetUp;
         return static_cast<unsigned>(PrepareSignals());
       },
       EPERM},
  };
  for (const RefusalCase& c : cases) {
    const testing::ChildReport report = testing::ForkAndReport(c.body);
    ASSERT_NE(report.value, ~0u) << c.what << ": the child died; " << report.written;
    ASSERT_NE(report.value, kNotSetUp) << c.what << ": could not be set up";
    EXPECT_EQ(report.value & 0xFFFF, c.expected) << c.what;
    EXPECT_EQ(report.value >> 16, 0u) << c.what << (report.value >> 16 == 1 ? ": not at once, or left open" : "");
  }
}

#else

TEST(RefusedCalls, NeedSeccomp) { GTEST_SKIP() << "no seccomp here to refuse a call with"; }

#endif

}  // namespace
}  // namespace cuc
