// The lookup time bound itself, against the built binary: slow, so it has
// a CTest label of its own (slow) that a quick run can leave out.
#include <gtest/gtest.h>

#if defined(__linux__)
#include "end_to_end_fixture.h"

namespace cuc::e2e {
namespace {

// The one run of the shipped bound: a lookup that hangs far past it is cut
// off within its 30 s (29 s to answer, the last second kept back to stop
// it), then the UID lookup answers: a few seconds of margin for a loaded
// machine, none for a bound of 40 s or none. Every other bound of the
// lookups is shown by the unit tests, passed in short.
TEST_F(EndToEndTest, ThirtySecondBound) {
  std::string pid_file;
  const Scenario hung = HungLookup(&pid_file);
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = FinishWithin(Start(hung), 60s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 49);
  EXPECT_GE(elapsed, 29s);
  EXPECT_LT(elapsed, 36s);
  EXPECT_LT(run.cpu, 1s) << "waiting cost processor time";
  const std::string timed_out =
      "Caught exception in ExecutePrcess:nametimeout: reason:/bin/sh did not close its output and exit within "
      "30000 ms; its process group was killed";
  EXPECT_NE(std::find(run.log.begin(), run.log.end(), timed_out), run.log.end()) << ::testing::PrintToString(run.log);
}

// A lookup that takes 4 s, far more than any takes on a working Mac, still answers.
TEST_F(EndToEndTest, ALookupOfFourSecondsStillAnswers) {
  Scenario slow;
  slow.fake_stat = std::string("sleep 4; echo ") + kTestUser;
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = FinishWithin(Start(slow), 60s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.log);
  EXPECT_GE(elapsed, 4s);
  EXPECT_LT(elapsed, 10s);
  EXPECT_LT(run.cpu, 1s) << "waiting cost processor time";
}

}  // namespace
}  // namespace cuc::e2e

#else

TEST(EndToEndTest, SlowCasesNeedLinuxMountNamespaces) { GTEST_SKIP() << "mount namespaces are Linux-only"; }

#endif
