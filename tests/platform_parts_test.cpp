// Parts of the platform layer on their own: the exit notifier, the
// ceiling of a descriptor sweep, the interrupt of a waiting write, and the
// owner of a descriptor.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#if CUC_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "child_process.h"
#include "child_setup.h"
#include "exit_notifier.h"
#include "fork_and_report.h"
#include "scoped_disposition.h"
#include "signal_handling.h"
#include "unique_fd.h"

namespace cuc {
namespace {

// A body's answer when it could not set itself up.
constexpr unsigned kNotSetUp = ~1u;

// A lookup's notifier tells of its exit, and of nothing before it: not
// readable while the child runs, readable once it has exited (and not yet
// reaped). Where the build has none, the exit is waited for by pauses.
TEST(ExitNotifier, IsReadableOnceTheChildHasExitedAndNotBefore) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char byte = 0;
    (void)read(go[0], &byte, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(go[0]);
  const ExitNotifier notifier = ExitNotifier::For(child);
  bool readable_before = true, readable_after = false;
  if (notifier.Available()) {
    pollfd watched{notifier.Fd(), POLLIN, 0};
    readable_before = poll(&watched, 1, 100) != 0;
    close(go[1]);
    watched.revents = 0;
    readable_after = poll(&watched, 1, 5000) == 1 && (watched.revents & POLLIN) != 0;
  } else {
    close(go[1]);
  }
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
#if CUC_HAVE_PIDFD_OPEN
  // Where the system's own call works, the tool's notifier must be there too.
  const int probe = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  const bool system_has_one = probe >= 0;
  if (probe >= 0) close(probe);
  EXPECT_EQ(notifier.Available(), system_has_one) << "the tool's notifier is not the system's";
  if (!system_has_one) GTEST_SKIP() << "pidfd_open does not work here: no notifier to watch";
  EXPECT_FALSE(readable_before) << "readable while the child still ran";
  EXPECT_TRUE(readable_after) << "not readable once the child had exited";
#else
  (void)readable_before;
  (void)readable_after;
  EXPECT_FALSE(notifier.Available()) << "a notifier in a build without pidfd_open";
#endif
}

// How far a lookup's descriptor sweep goes, as design.md gives it: up to
// the larger of the soft and hard limit (a caller may lower the soft one
// below what it holds), and at most 2^20, where a limit is infinite.
TEST(DescriptorCeiling, IsTheLargerLimitAndAtMostTwoToTheTwentieth) {
  struct Case {
    rlim_t soft, hard;
    unsigned long expected;
  };
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  std::vector<Case> cases = {{64, 64, 64}};
  if (now.rlim_max == RLIM_INFINITY || now.rlim_max >= 4096) {
    cases.push_back({64, 4096, 4096});
    cases.push_back({4096, 4096, 4096});
  }
  if (now.rlim_max == RLIM_INFINITY) cases.push_back({RLIM_INFINITY, RLIM_INFINITY, 1ul << 20});
  for (const Case& c : cases) {
    const testing::ChildReport report = testing::ForkAndReport([&] {
      const rlimit limit{c.soft, c.hard};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return kNotSetUp;
      return static_cast<unsigned>(DescriptorCeiling());
    });
    ASSERT_NE(report.value, kNotSetUp) << c.soft << "/" << c.hard << ": could not be set";
    EXPECT_EQ(report.value, c.expected) << "soft " << c.soft << ", hard " << c.hard;
  }
}

// Interrupts of a waiting write are one at a time: one made while another
// lives takes over nothing, so the outer one still knows its timer went off,
// and the caller's timer comes back whole when the outer one ends; the next
// one after is armed again.
TEST(WaitInterrupt, OneMadeWhileAnotherLivesLeavesItAsItIs) {
  enum : unsigned { kOuterUnarmed = 1, kOuterNeverFired = 2, kInnerArmed = 4, kOuterForgotItFired = 8,
                    kCallersTimerLost = 16, kNextUnarmed = 32 };
  const testing::ChildReport report = testing::ForkAndReport([] {
    const testing::ScopedDisposition callers(SIGALRM, [](int) {});
    const itimerval callers_timer{{0, 0}, {100, 0}};
    if (callers.Error() != 0 || setitimer(ITIMER_REAL, &callers_timer, nullptr) != 0) return kNotSetUp;
    unsigned faults = 0;
    {
      const auto now = std::chrono::steady_clock::now();
      const WaitInterrupt outer(now + std::chrono::milliseconds(1));
      if (!outer.Armed()) faults |= kOuterUnarmed;
      // Cut short by the outer one's timer, as a waiting write would be.
      for (int i = 0; i < 100 && !outer.Fired(); ++i) {
        const timespec pause{0, 10'000'000};
        (void)nanosleep(&pause, nullptr);
      }
      if (!outer.Fired()) faults |= kOuterNeverFired;
      {
        const WaitInterrupt inner(now + std::chrono::hours(1));
        if (inner.Armed()) faults |= kInnerArmed;
      }
      if (!outer.Fired()) faults |= kOuterForgotItFired;
    }
    itimerval left{};
    if (getitimer(ITIMER_REAL, &left) != 0 || left.it_value.tv_sec < 95) faults |= kCallersTimerLost;
    {
      const WaitInterrupt next(std::chrono::steady_clock::now() + std::chrono::hours(1));
      if (!next.Armed()) faults |= kNextUnarmed;
    }
    return faults;
  });
  ASSERT_NE(report.value, kNotSetUp) << "the caller's timer could not be set";
  EXPECT_EQ(report.value, 0u) << "faults (bits): " << report.value << "; child wrote: " << report.written;
}

// Descriptor 0 is a number like any other: an owner that holds it has it
// open, and closes it.
TEST(UniqueFd, ClosesWhateverNumberItHolds) {
  const testing::ChildReport report = testing::ForkAndReport([] {
    close(STDIN_FILENO);
    Pipe pipe;
    if (OpenCloexecPipe(pipe) != 0 || pipe.read_end.Get() != STDIN_FILENO) return kNotSetUp;
    if (!pipe.read_end.IsOpen()) return 2u;
    pipe.read_end.Reset();
    return fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF ? 0u : 1u;
  });
  ASSERT_NE(report.value, kNotSetUp) << "descriptor 0 was not the pipe's";
  EXPECT_NE(report.value, 2u) << "descriptor 0 was taken for none";
  EXPECT_NE(report.value, 1u) << "descriptor 0 was left open";
}

}  // namespace
}  // namespace cuc
