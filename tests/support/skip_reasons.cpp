// Linked into every test binary: each test that skips appends its name and
// its reason to CUC_SKIP_REASONS_FILE, so that ctest, which shows no output
// of a skipped test, can print them all once the tests are done
// (CTestCustom.cmake, written by tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// At the test's end, with its results whole (asking gtest for the current
// test from inside a result's report would wait on gtest's own lock).
class SkipReasonRecorder : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const ::testing::TestResult* result = test.result();
    if (result == nullptr || !result->Skipped()) return;
    std::string reason;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.skipped()) reason += part.message();
    }
    for (char& c : reason) {
      if (c == '\n') c = ' ';
    }
    std::ofstream(CUC_SKIP_REASONS_FILE, std::ios::app) << test.test_suite_name() << "." << test.name() << ": "
                                                        << (reason.empty() ? "no reason given" : reason) << "\n";
  }
};

// Appended before main runs the tests; gtest owns it from then on.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReasonRecorder);
  return true;
}();

}  // namespace
