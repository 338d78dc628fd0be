// Signals against the built binary: whatever ends the tool from outside
// takes its running lookup along, and nothing else.
#include <gtest/gtest.h>

#if defined(__linux__)
#include "end_to_end_fixture.h"

namespace cuc::e2e {
namespace {

struct SignalCase {
  std::string why;
  int signal_number;
  bool to_group = false;                // as a terminal sends Ctrl-C: to the tool's whole group
  std::vector<int> blocked_by_caller;   // in the mask the tool starts with
  bool by_callers_alarm = false;        // sent by the caller's alarm(2) instead of by the test
};

std::vector<SignalCase> FatalSignalCases() {
  std::vector<SignalCase> cases = {
      {"SIGINT by Ctrl-C", SIGINT, true, {}},
      {"SIGTERM blocked by the caller", SIGTERM, false, {SIGTERM}},
      // Late enough for the lookup to have started first: under valgrind on a
      // busy machine the tool needs up to about 1.5 s before its first lookup.
      {"the caller's alarm(2), which survives execve", SIGALRM, false, {}, true},
  };
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
                                  SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGSYS, SIGTRAP, SIGABRT, SIGBUS, SIGSEGV,
                                  SIGFPE, SIGILL, SIGRTMIN, SIGRTMIN + 7, SIGRTMAX}) {
    cases.push_back({strsignal(signal_number) + std::string(" (") + std::to_string(signal_number) + ")",
                     signal_number, false, {}});
  }
  return cases;
}

TEST_F(EndToEndTest, FatalSignalTakesTheHungLookupAlong) {
  for (const SignalCase& c : FatalSignalCases()) {
    // valgrind does not hand these two on to the program it runs; and a
    // SIGSYS, on two loaded cores, once ended valgrind itself (status 1),
    // the lookup left running: its handling, not the tool's.
    if (UnderValgrind() && (c.signal_number == SIGRTMAX || c.signal_number == SIGSTKFLT || c.signal_number == SIGSYS)) {
      continue;
    }
    std::string pid_file;
    Scenario hung = HungLookup(&pid_file);
    hung.blocked_signals = c.blocked_by_caller;
    if (c.by_callers_alarm) hung.alarm = UnderValgrind() ? 8s : 3s;
    const Started started = Start(hung);
    ASSERT_GT(started.pid, 0) << c.why;

    const pid_t lookup = WaitForPid(pid_file);
    ASSERT_GT(lookup, 0) << c.why << ": the lookup never started";
    const pid_t lookup_group = getpgid(lookup);
    ASSERT_GT(lookup_group, 0) << c.why;
    ASSERT_NE(lookup_group, started.pid) << c.why << ": the lookup shares the tool's group";

    if (hung.alarm.count() == 0) {
      ASSERT_EQ(kill(c.to_group ? -started.pid : started.pid, c.signal_number), 0) << c.why;
    }
    // Not read to its end: a surviving lookup would hold the log open.
    int status = 0;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid) << c.why;
    close(started.log_fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << c.why << ": wait status " << status;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, hung.alarm + 10s)
        << c.why << ": the signal did not act at once";

    std::vector<pid_t> left = LiveMembers(lookup_group);
    for (auto waited = 0ms; waited < 2s && !left.empty(); waited += 20ms) {
      std::this_thread::sleep_for(20ms);
      left = LiveMembers(lookup_group);
    }
    EXPECT_TRUE(left.empty()) << c.why << ": " << left.size() << " process(es) of the lookup survived";
    for (const pid_t p : left) kill(p, SIGKILL);
  }
}

// A caller's timer due during a burst of writes to a standard error that is
// a pipe (a lookup's undecodable output and its error output, passed on):
// each write takes the timer over and gives it back, so the caller's alarm
// must survive every hand-over, the one less than a microsecond from going
// off included. Due anywhere from before the burst to after it, and the
// UID lookup takes 20 ms after it: every run dies of the alarm. (A hand-over
// that lost it lost it in about one run of 500 to 700 here.)
TEST_F(EndToEndTest, ACallersAlarmDueDuringABurstOfEntriesIsNeverLost) {
  if (UnderValgrind()) GTEST_SKIP() << "the burst's timing is the point, and valgrind stretches it out of the window";
  // One at a time: the hand-over that loses an alarm came about once in
  // several hundred runs, and only where the burst has the processor.
  constexpr int runs = 2000;
  Scenario burst;
  burst.fake_stat = "head -c 64512 /dev/zero | tr '\\0' '\\377'; i=0; while [ $i -lt 120 ]; do echo \"stat: $i\" >&2; "
                    "i=$((i+1)); done; echo " + std::string(kTestUser);
  burst.before_id = "sleep 0.02";
  std::vector<std::string> lost;
  for (int run = 0; run < runs; ++run) {
    // From 2 ms to 6 ms after the start, in steps of 10 us.
    const ToolRun finished =
        FinishWithin(Start(burst.With(&Scenario::alarm, std::chrono::microseconds(2000 + 10 * (run % 400)))), 30s);
    if (finished.exit_code != 128 + SIGALRM) lost.push_back("exit " + std::to_string(finished.exit_code));
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << runs << " runs did not die of the caller's alarm: "
                            << ::testing::PrintToString(lost);
}

TEST_F(EndToEndTest, TerminationSignalWhileNoLookupRunsSparesTheCallersGroup) {
  // Standard error on a full pipe holds the tool in its first log entry,
  // before any lookup, for a second.
  int full[2];
  ASSERT_GT(MakeFullPipe(full), 0u);
  Scenario s;
  s.standard_error = StandardError::On(full[1]);
  const Started started = Start(s);
  ASSERT_GT(started.pid, 0);
  // A process of the caller's, in the tool's own process group.
  const pid_t sentinel = fork();
  if (sentinel == 0) {
    setpgid(0, started.pid);
    pause();
    _exit(0);
  }
  ASSERT_GT(sentinel, 0);
  setpgid(sentinel, started.pid);
  std::this_thread::sleep_for(UnderValgrind() ? 700ms : 300ms);
  ASSERT_EQ(kill(started.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid);
  close(started.log_fd);
  close(full[0]);
  close(full[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waitpid(sentinel, &status, WNOHANG), 0) << "the tool killed a process of its caller's group";
  kill(sentinel, SIGKILL);
  waitpid(sentinel, &status, 0);
}

}  // namespace
}  // namespace cuc::e2e

#else

TEST(EndToEndTest, SignalCasesNeedLinuxMountNamespaces) { GTEST_SKIP() << "mount namespaces are Linux-only"; }

#endif
