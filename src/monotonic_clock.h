// The one clock every bound of the tool is measured on.
#pragma once

#include <chrono>

namespace cuc {

// The monotonic clock, read with clock_gettime, in two ways for the two
// uses of a reading, so that a reading that fails (a filter that refuses
// the call) errs on the side of the bound each time: never garbage, as the
// library's own clock would give. Its time points are steady_clock's.
struct MonotonicClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  // To compare with a deadline, or to measure what is left or has gone by:
  // a failed reading is kClockFailureLead past the latest good one, past
  // every deadline, so a wait ends.
  static time_point now() noexcept;
  // To set a deadline or mark a start: a failed reading is the latest good
  // one, so the deadline falls early, never late.
  static time_point Earliest() noexcept;
};

}  // namespace cuc
