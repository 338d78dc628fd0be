// The unit tests' operator new, which can be made to fail: how a test runs
// the code under test with memory run out, without the process's other
// allocations (the C library's, the test framework's) failing too.
#pragma once

namespace cuc::testing {

// From now on, until turned off again, every operator new throws
// std::bad_alloc.
void FailAllocations(bool fail);

}  // namespace cuc::testing
