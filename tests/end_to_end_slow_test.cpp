// The lookup time bound itself, against the built binary: slow, so it has
// a CTest label of its own (slow) that a quick run can leave out.
#include <gtest/gtest.h>

#if defined(__linux__)
#include "end_to_end_fixture.h"

namespace cuc::e2e {
namespace {

TEST_F(EndToEndTest, ThirtySecondBound) {
  Scenario slow;
  slow.fake_stat = std::string("sleep 4; echo ") + kTestUser;
  std::string pid_file;
  const Scenario hung = HungLookup(&pid_file);
  struct Case {
    const char* why;
    Scenario scenario;
    int exit_code;
    std::chrono::seconds at_least, below;
  };
  for (const Case& c : {Case{"a lookup of 4 s still answers", slow, 0, 4s, 8s},
                        Case{"a hung lookup is cut off at 30 s", hung, 49, 30s, 35s}}) {
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = Run(c.scenario);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.why;
    EXPECT_GE(elapsed, c.at_least) << c.why;
    EXPECT_LT(elapsed, c.below) << c.why;
  }
}

}  // namespace
}  // namespace cuc::e2e

#else

TEST(EndToEndTest, SlowCasesNeedLinuxMountNamespaces) { GTEST_SKIP() << "mount namespaces are Linux-only"; }

#endif
