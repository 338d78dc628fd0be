#include "signal_handling.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "bounds.h"
#include "exit_statuses.h"
#include "monotonic_clock.h"

namespace cuc {

namespace {

// The process-wide state: a signal handler can see nothing else.
std::atomic<pid_t> running_lookup_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler must read the group without a lock");
// Set when another process sent the wake signal while a wait window was
// open.
volatile sig_atomic_t wake_signal_sent_from_outside = 0;
// Set when the interval timer's own signal came while a window was open.
volatile sig_atomic_t wake_timer_fired = 0;

// Keeps the first errno value of several steps that are all tried.
class FirstError {
 public:
  void Note(int error) {
    if (first_ == 0) first_ = error;
  }
  int Get() const { return first_; }

 private:
  int first_ = 0;
};

bool FatalSignalSet(sigset_t* set) {
  if (sigemptyset(set) != 0) return false;
  bool ok = true;
  ForEachFatalSignal([&](int signal_number) { ok = sigaddset(set, signal_number) == 0 && ok; });
  return ok;
}

// Async-signal-safe.
int SetDisposition(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0 || sigaction(signal_number, &action, nullptr) != 0) return errno;
  return 0;
}

extern "C" void OnTerminationSignal(int signal_number) {
  // Only async-signal-safe calls from here on; it never returns.
  KillRunningLookupGroup();
  (void)SetDisposition(signal_number, SIG_DFL);
  // Blocked while the handler runs: pending now with its default, and
  // delivered the moment it is unblocked. A real fault ends the tool there
  // too, before its instruction could run again.
  (void)raise(signal_number);
  sigset_t just_this;
  if (sigemptyset(&just_this) == 0 && sigaddset(&just_this, signal_number) == 0) {
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  }
  // Still here: the kernel discards a default-action signal that pid 1 of
  // a namespace sends itself. End as a shell reports a death by it.
  _exit(kExitBySignalBase + signal_number);
}

// Only there to make a waiting call return: no SA_RESTART. The timer's own
// signals come from the kernel; one sent by a process is kept for later.
extern "C" void OnWakeSignal(int, siginfo_t* info, void*) {
  if (info == nullptr) return;
  bool sent = info->si_code == SI_USER || info->si_code == SI_QUEUE;
#if defined(SI_TKILL)
  sent = sent || info->si_code == SI_TKILL;
#endif
  if (sent) {
    wake_signal_sent_from_outside = 1;
  } else {
    wake_timer_fired = 1;
  }
}

int InstallTerminationHandlers() {
  FirstError error;
  sigset_t all_fatal;
  if (!FatalSignalSet(&all_fatal)) error.Note(EINVAL);
  struct sigaction handler {};
  handler.sa_handler = OnTerminationSignal;
  // One termination at a time: a second signal waits for the first to end the tool.
  handler.sa_mask = all_fatal;
  // A signal the caller ignored (as nohup ignores SIGHUP) stays ignored:
  // looked at first, so the handler is never in place for it, not even
  // for a moment.
  ForEachFatalSignal([&](int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0) {
      error.Note(errno);
    } else if (current.sa_handler != SIG_IGN && sigaction(signal_number, &handler, nullptr) != 0) {
      error.Note(errno);
    }
  });
  return error.Get();
}

}  // namespace

int PrepareSignals() {
  FirstError error;
  error.Note(SetDisposition(SIGCHLD, SIG_DFL));
  for (const int signal_number : kSignalsIgnoredByTool) error.Note(SetDisposition(signal_number, SIG_IGN));
  error.Note(InstallTerminationHandlers());
  // A fatal signal the caller blocked would otherwise wait out every bound:
  // with the handlers in place, let each act at once (one pending since
  // before the start included). Nothing else: a caller that blocked SIGTSTP
  // or SIGTTOU did so for a reason.
  sigset_t unblock;
  if (!FatalSignalSet(&unblock)) {
    error.Note(EINVAL);
  } else if (sigprocmask(SIG_UNBLOCK, &unblock, nullptr) != 0) {
    error.Note(errno);
  }
  return error.Get();
}

int SetChildSignals() {
  FirstError error;
  // The handlers stay until the exec resets them: a signal that lands in
  // between runs the tool's handler in the child, which kills no group (the
  // child's copy names none; the parent names the group after the fork) and
  // ends the child by that signal, as the default would.
  for (const int signal_number : kSignalsIgnoredByTool) error.Note(SetDisposition(signal_number, SIG_DFL));
  for (const int signal_number : kTerminalStopSignals) error.Note(SetDisposition(signal_number, SIG_IGN));
  sigset_t empty;
  if (sigemptyset(&empty) != 0 || sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) error.Note(errno);
  return error.Get();
}

void SetRunningLookupGroup(pid_t group) { running_lookup_group.store(group); }

pid_t RunningLookupGroup() { return running_lookup_group.load(); }

void KillGroupOf(pid_t leader) {
  // Never 0 or below: kill(0) or kill(-1) would reach the caller's processes.
  if (leader <= 0) return;
  (void)kill(-leader, SIGKILL);
  (void)kill(leader, SIGKILL);  // in case it left its group, or has not made it yet
}

void KillRunningLookupGroup() { KillGroupOf(running_lookup_group.load()); }

void (*DispositionOf(int signal_number))(int) {
  struct sigaction current {};
  if (sigaction(signal_number, nullptr, &current) != 0) return nullptr;
  return current.sa_handler;
}

WaitInterrupt::WakeSignalWindow::WakeSignalWindow(bool open) {
  if (!open) {
    error_ = EBUSY;
    return;
  }
  wake_signal_sent_from_outside = 0;
  wake_timer_fired = 0;
  struct sigaction action {};
  action.sa_sigaction = OnWakeSignal;
  action.sa_flags = SA_SIGINFO;
  sigset_t just_wake;
  if (sigemptyset(&action.sa_mask) != 0 || sigemptyset(&just_wake) != 0 || sigaddset(&just_wake, kWriteWakeSignal) != 0) {
    error_ = EINVAL;
    return;
  }
  if (const int rc = pthread_sigmask(SIG_BLOCK, &just_wake, &previous_mask_)) {
    error_ = rc;
    return;
  }
  mask_saved_ = true;
  if (sigaction(kWriteWakeSignal, &action, &previous_) != 0) {
    error_ = errno;
    (void)pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    mask_saved_ = false;
    return;
  }
  open_ = true;
}

int WaitInterrupt::WakeSignalWindow::Unblock() {
  if (!open_) return error_ != 0 ? error_ : EINVAL;
  sigset_t just_wake;
  sigset_t pending;
  int rc = sigemptyset(&just_wake) != 0 || sigaddset(&just_wake, kWriteWakeSignal) != 0 ? EINVAL : 0;
  // Pending before the window lets it in: the caller's (its timer fell due
  // while the tool took it over), or someone else's. The window closes
  // instead, so that it reaches the caller's disposition now, never the
  // tool's handler. Pending or not, unknown is read as pending.
  if (rc == 0 && (sigpending(&pending) != 0 || sigismember(&pending, kWriteWakeSignal) != 0)) rc = EINTR;
  if (rc == 0) rc = pthread_sigmask(SIG_UNBLOCK, &just_wake, nullptr);
  if (rc != 0) {
    error_ = rc;
    End();
  }
  return rc;
}

bool WaitInterrupt::WakeSignalWindow::TimerFired() const { return wake_timer_fired != 0; }

void WaitInterrupt::WakeSignalWindow::End() { Close(false); }

void WaitInterrupt::WakeSignalWindow::EndIgnoringWakeSignal() { Close(true); }

void WaitInterrupt::WakeSignalWindow::Close(bool ignore_from_now_on) {
  if (!open_ && !mask_saved_) return;
  // Blocked first, so nothing lands between the handler and the mask.
  sigset_t just_wake;
  if (sigemptyset(&just_wake) == 0 && sigaddset(&just_wake, kWriteWakeSignal) == 0) {
    (void)pthread_sigmask(SIG_BLOCK, &just_wake, nullptr);
  }
  if (ignore_from_now_on) {
    (void)SetDisposition(kWriteWakeSignal, SIG_IGN);
  } else if (open_) {
    (void)sigaction(kWriteWakeSignal, &previous_, nullptr);
  }
  if (mask_saved_) (void)pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  open_ = false;
  mask_saved_ = false;
  // Sent by someone while the window was open: now it acts as it would have.
  if (!ignore_from_now_on && wake_signal_sent_from_outside != 0) {
    wake_signal_sent_from_outside = 0;
    (void)raise(kWriteWakeSignal);
  }
}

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

// When the caller's timer, as the tool started with it or last given back
// running, is due to go off. The system tells what is left in whole
// microseconds, so a timer less than one from going off reads as none at
// all: a zero read about then is one due.
std::optional<Clock::time_point> callers_timer_due;

// Whether a WaitInterrupt lives: one made while another does does nothing.
bool interrupt_live = false;

bool DueAbout(Clock::time_point due, Clock::time_point now) {
  return now + std::chrono::microseconds(1) >= due && now <= due + kCallersTimerDueWindow;
}

}  // namespace

WaitInterrupt::WaitInterrupt(Clock::time_point deadline) : nested_(interrupt_live), window_(!nested_) {
  if (nested_) return;
  interrupt_live = true;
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
  if (!nested_) interrupt_live = false;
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

void WaitInterrupt::NoteCallersTimer() {
  // Unreadable: nothing noted, and a take-over reads the timer as it is.
  itimerval callers{};
  if (getitimer(ITIMER_REAL, &callers) != 0 || FromTimeval(callers.it_value).count() == 0) return;
  callers_timer_due = Clock::now() + FromTimeval(callers.it_value);
}

void WaitInterrupt::GiveBack(const itimerval& timer) {
  const auto now = Clock::now();
  if (setitimer(ITIMER_REAL, &timer, nullptr) == 0) callers_timer_due = now + FromTimeval(timer.it_value);
}

bool WaitInterrupt::Fired() const { return window_.TimerFired(); }

SignalsHeld::SignalsHeld(Which which) {
  sigset_t held;
  const bool made = which == Which::kAll ? sigfillset(&held) == 0 : FatalSignalSet(&held);
  held_ = made && pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
}

SignalsHeld::~SignalsHeld() {
  if (held_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace cuc
