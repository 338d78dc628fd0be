#include "wait_interrupt.h"

#include <algorithm>

#include "bounds.h"
#include "monotonic_clock.h"

namespace cuc {

namespace {

using Clock = MonotonicClock;

timeval ToTimeval(std::chrono::microseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return {static_cast<time_t>(seconds.count()), static_cast<suseconds_t>((duration - seconds).count())};
}

std::chrono::microseconds FromTimeval(const timeval& value) {
  return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
}

// setitimer takes a zero value as "off": the shortest wait it can be given.
constexpr std::chrono::microseconds kAtOnce{1};

}  // namespace

WaitInterrupt::WaitInterrupt(Clock::time_point deadline) {
  if (window_.Error() != 0) return;
  // Taken over while the window still holds the signal back: a caller's
  // alarm that falls due in between stays pending, and the window passes it
  // on at its end, instead of the tool taking it for its own.
  const itimerval off{};
  if (setitimer(ITIMER_REAL, &off, &callers_timer_) != 0) return;
  took_over_ = true;
  armed_at_ = Clock::Earliest();
  if (window_.Unblock() != 0) return;
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  itimerval ours{};
  ours.it_value = ToTimeval(std::max(left, kAtOnce));
  ours.it_interval = ToTimeval(kWriteAlarmRepeat);
  armed_ = setitimer(ITIMER_REAL, &ours, nullptr) == 0;
}

WaitInterrupt::~WaitInterrupt() {
  if (!took_over_) return;
  const itimerval off{};
  if (setitimer(ITIMER_REAL, &off, nullptr) != 0) {
    // Still ticking, and no way to give the caller its timer back.
    window_.EndIgnoringWakeSignal();
    return;
  }
  // The caller's disposition first, then the caller's timer, so that an
  // alarm of the caller's that is due now goes off as the caller set it.
  window_.End();
  if (FromTimeval(callers_timer_.it_value).count() == 0) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - armed_at_);
  callers_timer_.it_value = ToTimeval(std::max(FromTimeval(callers_timer_.it_value) - elapsed, kAtOnce));
  (void)setitimer(ITIMER_REAL, &callers_timer_, nullptr);
}

bool WaitInterrupt::Fired() const { return window_.TimerFired(); }

}  // namespace cuc
