#include "monotonic_clock.h"

#include <time.h>

#include <atomic>

#include "bounds.h"

namespace cuc {

namespace {

// The clock steady_clock reads, so that the two agree: on a Mac, libc++
// reads the uptime that does not count sleep.
#if defined(CLOCK_UPTIME_RAW)
constexpr clockid_t kClock = CLOCK_UPTIME_RAW;
#else
constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif

// Nanoseconds of the latest good reading; the termination handler never reads it.
std::atomic<long long> latest_reading{0};

}  // namespace

namespace {

// The reading, or nothing when the clock cannot be read.
bool Read(MonotonicClock::time_point* reading) {
  timespec now{};
  if (clock_gettime(kClock, &now) != 0) return false;
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  // Kept at the latest, so a failed reading never goes back before one already given.
  long long seen = latest_reading.load();
  while (seen < nanoseconds && !latest_reading.compare_exchange_weak(seen, nanoseconds)) {
  }
  *reading = MonotonicClock::time_point(std::chrono::duration_cast<MonotonicClock::duration>(
      std::chrono::nanoseconds(nanoseconds)));
  return true;
}

MonotonicClock::time_point Latest() {
  return MonotonicClock::time_point(
      std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::nanoseconds(latest_reading.load())));
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() noexcept {
  time_point reading;
  return Read(&reading) ? reading : Latest() + kClockFailureLead;
}

MonotonicClock::time_point MonotonicClock::Earliest() noexcept {
  time_point reading;
  return Read(&reading) ? reading : Latest();
}

}  // namespace cuc
