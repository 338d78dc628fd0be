// The bound on a call that may wait in the kernel for someone else (a write
// to a pipe or terminal, a send to a stalled system logger), with no thread
// of its own and without changing a descriptor the caller shares.
#pragma once

#include <sys/time.h>

#include <chrono>

#include "signal_handling.h"

namespace cuc {

// While it lives, a call of the tool's thread still waiting at `deadline`
// is interrupted (it fails with EINTR), and again every kWriteAlarmRepeat
// until the object ends, since one interruption may land just before the
// call begins. It borrows the process's real-time interval timer: a
// caller's alarm(2), which survives the exec, is put back when it ends, less
// the time that went by (due already: it goes off at once). A deadline
// already past interrupts at once. Not nested; no allocation.
class WaitInterrupt {
 public:
  explicit WaitInterrupt(std::chrono::steady_clock::time_point deadline);
  ~WaitInterrupt();
  WaitInterrupt(const WaitInterrupt&) = delete;
  WaitInterrupt& operator=(const WaitInterrupt&) = delete;
  // Whether the timer is set; a call made without it may wait.
  bool Armed() const { return armed_; }
  // Whether the timer went off: the call may have been cut short.
  bool Fired() const;

 private:
  // Sets the caller's timer again, and notes when it is due.
  static void GiveBack(const itimerval& timer);
  WakeSignalWindow window_;
  itimerval callers_timer_{};
  std::chrono::steady_clock::time_point armed_at_;
  bool took_over_ = false;  // the caller's timer is held in callers_timer_
  bool armed_ = false;
};

}  // namespace cuc
