// The lookup time bound itself, against the built binary: slow, so it has
// a CTest label of its own (slow) that a quick run can leave out.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/fanotify.h>

#include "end_to_end_fixture.h"

namespace cuc::e2e {
namespace {

TEST_F(EndToEndTest, ThirtySecondBound) {
  Scenario slow;
  slow.fake_stat = std::string("sleep 4; echo ") + kTestUser;
  // Hangs far past the bound, so only the bound can end it.
  std::string pid_file;
  const Scenario hung = HungLookup(&pid_file);
  Scenario held;
  held.fake_stat = "sleep 300 & echo started";
  const std::string kTimedOut =
      "Caught exception in ExecutePrcess:nametimeout: reason:/bin/sh did not close its output and exit within "
      "30000 ms; its process group was killed";
  struct Case {
    const char* why;
    Scenario scenario;
    int exit_code;
    std::chrono::seconds at_least, below;
    std::string failure;  // the failure line the run must log, if any
  };
  for (const Case& c :
       {Case{"a lookup of 4 s still answers", slow, 0, 4s, 10s, ""},
        // The 30 s of the console lookup (29 s to answer, the last second
        // kept back to stop it), then the UID lookup: a few seconds of
        // margin for a loaded machine, none for a bound of 40 s or none.
        Case{"a hung lookup is cut off within its 30 s", hung, 49, 29s, 36s, kTimedOut},
        // Its pid file aside, the shell's exit leaves sleep holding the
        // output: the exit is seen, but the output never ends. Waiting for
        // it must stay idle.
        Case{"a lookup that exits while what it started holds its output", held, 49, 29s, 36s, kTimedOut}}) {
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = FinishWithin(Start(c.scenario), 60s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.why;
    EXPECT_GE(elapsed, c.at_least) << c.why;
    EXPECT_LT(elapsed, c.below) << c.why;
    EXPECT_LT(run.cpu, 1s) << c.why << ": waiting cost processor time";
    if (!c.failure.empty()) {
      EXPECT_NE(std::find(run.log.begin(), run.log.end(), c.failure), run.log.end()) << c.why;
    }
  }
}

TEST_F(EndToEndTest, HeldExecIsCutOffAtTheBound) {
  // The console lookup's exec held for permission and never answered (as a
  // stalled endpoint-security agent leaves it): the same 30 s bound as any
  // lookup, then the UID lookup and the answer.
  const auto copy = dir_ / "held-sh-slow";
  std::error_code error;
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), copy, error);
  chmod(copy.c_str(), 0755);
  const int fanotify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (error || fanotify < 0 || fanotify_mark(fanotify, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, copy.c_str()) != 0) {
    if (fanotify >= 0) close(fanotify);
    GTEST_SKIP() << "no exec permission events here";
  }
  Scenario s;
  s.shell = copy.string();
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = FinishWithin(Start(s), 60s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  close(fanotify);
  EXPECT_EQ(run.exit_code, 49);
  EXPECT_GE(elapsed, 29s);
  EXPECT_LT(elapsed, 36s);
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         kBegin, kFinding,
                         "Caught exception in ExecutePrcess:nametimeout: reason:/bin/sh did not start within 30000 ms; "
                         "its process group was killed",
                         "Console User Info UID 0 Console User (null)", kNo}));
}

// A lookup's relayed error output draws on its budget: 64 KiB of it, to a
// standard error that is a one-page pipe read 4 KiB every 0.9 s, is cut off
// when the lookup's time is spent, its answer already read still counting.
// The whole run then stays within one lookup's 30 s and the entries around
// it, where a wait per piece passed on would take a minute.
TEST_F(EndToEndTest, RelayedErrorOutputDrawsOnTheLookupsBudget) {
  int slow[2];
  ASSERT_EQ(pipe2(slow, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(slow[1], F_SETPIPE_SZ, 4096), 0);
  Scenario s;
  s.stderr_fd = slow[1];
  s.fake_stat = std::string("head -c 65536 /dev/zero | tr '\\0' e >&2; echo ") + kTestUser;
  const auto start = std::chrono::steady_clock::now();
  const Started started = Start(s);
  ASSERT_GT(started.pid, 0);
  close(slow[1]);
  std::string log;
  char buffer[4096];
  for (ssize_t n = 1; n > 0 && std::chrono::steady_clock::now() - start < 120s;) {
    std::this_thread::sleep_for(900ms);
    n = read(slow[0], buffer, sizeof buffer);
    if (n > 0) log.append(buffer, static_cast<std::size_t>(n));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  close(slow[0]);
  ToolRun run = FinishWithin(started, 10s);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_GE(elapsed, 25s) << "the slow reader did not hold the relay up: the test shows nothing";
  EXPECT_LT(elapsed, 40s);
  // The relay was cut, and the answer's entries came through after it.
  EXPECT_LT(log.size(), 65536u);
  EXPECT_NE(log.find(kTestUserInfo + "\n"), std::string::npos);
  EXPECT_NE(log.find("] " + kYes + "\n"), std::string::npos);
}

}  // namespace
}  // namespace cuc::e2e

#else

TEST(EndToEndTest, SlowCasesNeedLinuxMountNamespaces) { GTEST_SKIP() << "mount namespaces are Linux-only"; }

#endif
