#include "wait_interrupt.h"

#include <signal.h>

#include <algorithm>
#include <optional>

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

// When the caller's timer, last given back running, is due to go off. The
// system tells what is left in whole microseconds, so a timer less than one
// from going off reads as none at all: a zero read about then is one due.
std::optional<Clock::time_point> callers_timer_due;

bool DueAbout(Clock::time_point due, Clock::time_point now) {
  return now + std::chrono::microseconds(1) >= due && now <= due + kCallersTimerDueWindow;
}

}  // namespace

WaitInterrupt::WaitInterrupt(Clock::time_point deadline) {
  if (window_.Error() != 0) return;
  // Taken over while the window still holds the signal back: a caller's
  // alarm that falls due in between stays pending, and the window passes it
  // on at its end, instead of the tool taking it for its own.
  const itimerval off{};
  if (setitimer(ITIMER_REAL, &off, &callers_timer_) != 0) return;
  took_over_ = true;
  // Due, or gone off a moment ago (then pending, and Unblock passes it on).
  if (callers_timer_due && FromTimeval(callers_timer_.it_value).count() == 0 &&
      DueAbout(*callers_timer_due, Clock::now())) {
    callers_timer_.it_value = ToTimeval(kAtOnce);
  }
  callers_timer_due.reset();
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
  const auto left = FromTimeval(callers_timer_.it_value);
  if (left.count() == 0) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - armed_at_);
  if (left <= elapsed) {
    // Due while the tool held it: it goes off now. Set to go off a moment
    // later, it could be taken over again by the next write before it
    // does, and again, until the tool ends without it.
    const itimerval next{callers_timer_.it_interval, callers_timer_.it_interval};
    if (FromTimeval(next.it_interval).count() != 0) GiveBack(next);
    (void)raise(kWriteWakeSignal);
    return;
  }
  callers_timer_.it_value = ToTimeval(left - elapsed);
  GiveBack(callers_timer_);
}

void WaitInterrupt::GiveBack(const itimerval& timer) {
  const auto now = Clock::now();
  if (setitimer(ITIMER_REAL, &timer, nullptr) == 0) callers_timer_due = now + FromTimeval(timer.it_value);
}

bool WaitInterrupt::Fired() const { return window_.TimerFired(); }

}  // namespace cuc
