#include "failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace cuc::testing {
namespace {
std::atomic<bool> failing{false};
}  // namespace

void FailAllocations(bool fail) { failing.store(fail); }

}  // namespace cuc::testing

// Replaced as a pair, over malloc and free, so that a sanitizer's own
// bookkeeping sees matching calls.
void* operator new(std::size_t size) {
  if (cuc::testing::failing.load()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
