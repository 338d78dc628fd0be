// Every signal decision of the tool: its own dispositions and mask, the
// termination handler, what a child gets before its exec, and the interval
// timer whose signal cuts a waiting write short.
#pragma once

#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>

#include <chrono>

namespace cuc {

// Ignored by the tool, so that a log reader gone away (SIGPIPE) or a full
// log file (SIGXFSZ) costs a log entry, never the answer; back at their
// default in every child, as a shell would start them.
inline constexpr int kSignalsIgnoredByTool[] = {SIGPIPE, SIGXFSZ};

// Ignored in every child: a lookup runs in a background group of the
// caller's terminal, where a write under `stty tostop` or a read would
// otherwise stop it until the time bound.
inline constexpr int kTerminalStopSignals[] = {SIGTTOU, SIGTTIN};

// What the process's real-time interval timer sends: it interrupts a log
// write still waiting at its deadline (WaitInterrupt). Outside that window
// it is a fatal signal like the others below.
inline constexpr int kWriteWakeSignal = SIGALRM;

// Every signal whose default action ends the process, but for SIGKILL and
// SIGSTOP, which cannot be caught, and the ignored and stop signals above.
// The tool still dies of
// each, but takes the running lookup with it. Where the system has them,
// the real-time signals SIGRTMIN to SIGRTMAX belong to the set as well; they
// are numbered only at run time, so ForEachFatalSignal adds them.
inline constexpr int kFatalSignals[] = {
    SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
    SIGXCPU, SIGSYS,  SIGTRAP, SIGABRT, SIGBUS,  SIGSEGV,   SIGFPE,  SIGILL,
#if defined(SIGPOLL)
    SIGPOLL,  // SIGIO on Linux; where SIGIO is a signal of its own, its default is to discard it
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
};

// Calls `visit` with each fatal signal: the list above, then the real-time ones.
template <typename Visit>
void ForEachFatalSignal(Visit visit) {
  for (const int signal_number : kFatalSignals) visit(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) visit(signal_number);
#endif
}

// The tool's own signal state, whatever the caller left: SIGCHLD at its
// default (an inherited "ignore" would make the kernel reap the lookups
// before they can be waited for), SIGPIPE and SIGXFSZ ignored, and the
// termination handler for each fatal signal that was not ignored when the
// tool started (as nohup ignores SIGHUP). Then the fatal signals are
// unblocked, so a SIGTERM the caller blocked acts at once; every other
// signal the caller blocked stays blocked (a blocked SIGTTOU is what lets a
// background job write to a tostop terminal). Returns 0 or an errno value
// (the first failure; the rest are still tried).
int PrepareSignals();

// In a forked child before its exec, and async-signal-safe: the signals the
// tool ignores back at their defaults, the terminal stop signals ignored,
// and an empty mask. The tool's handlers stay in place until the exec puts
// them back at their defaults (a handler that runs in between ends the
// child as the default would). Returns 0 or an errno value.
int SetChildSignals();

// Names the process group the termination handler kills; 0 for none.
void SetRunningLookupGroup(pid_t group);

// The group the termination handler would kill now; 0 for none.
pid_t RunningLookupGroup();

// Kills the process group that `leader` leads, and `leader` itself, with
// SIGKILL; nothing for 0 or below. The one kill of a lookup. Async-signal-safe.
void KillGroupOf(pid_t leader);

// Kills the running lookup's process group, if there is one. Async-signal-safe.
void KillRunningLookupGroup();

// The handler now in place for `signal_number` (SIG_DFL, SIG_IGN or a
// function), or nullptr when it cannot be read.
void (*DispositionOf(int signal_number))(int);

// While it lives, a call of the tool's thread still waiting at `deadline`
// is interrupted (it fails with EINTR), and again every kWriteAlarmRepeat
// until the object ends, since one interruption may land just before the
// call begins. It borrows the process's real-time interval timer: a
// caller's alarm(2), which survives the exec, is put back when it ends, less
// the time that went by (due already: it goes off at once). A deadline
// already past interrupts at once. No allocation. Not nested: one made
// while another lives does nothing and is not armed (the outer one's timer
// still interrupts the call).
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
  // Notes when the caller's timer, as the tool starts with it, is due, so
  // that the first take-over can tell one less than a microsecond from going
  // off (which reads as none) from none at all. Once, before any take-over.
  static void NoteCallersTimer();

 private:
  // While it lives, the wake signal only ends a waiting call of the tool's
  // thread (no SA_RESTART). It opens in two steps: the constructor puts the
  // handler in place with the signal blocked, so that whatever the caller's
  // timer does while the tool takes it over stays pending; Unblock then lets
  // the signal in. One that came before Unblock closes the window there and
  // then (Unblock fails with EINTR), so it reaches the disposition before;
  // one another process sends while it is open is not lost either: End puts
  // the disposition before back and raises it again, so it does what it
  // would have done.
  class WakeSignalWindow {
   public:
    // `open` false: closed from the start, Error() EBUSY.
    explicit WakeSignalWindow(bool open);
    ~WakeSignalWindow() { End(); }
    WakeSignalWindow(const WakeSignalWindow&) = delete;
    WakeSignalWindow& operator=(const WakeSignalWindow&) = delete;
    // 0, or the errno value of the failure to open it.
    int Error() const { return error_; }
    // Lets the wake signal in. Returns 0 or an errno value, EINTR for one
    // already pending; the window is then closed, and the pending one acts.
    int Unblock();
    // Whether the interval timer's signal came while it was open.
    bool TimerFired() const;
    // Closes the window early; the destructor then does nothing.
    void End();
    // Closes it with the wake signal ignored from then on, in place of the
    // disposition before: for a timer that could not be stopped, whose next
    // signal would otherwise do what the caller's disposition does (end the tool).
    void EndIgnoringWakeSignal();

   private:
    struct sigaction previous_ {};
    sigset_t previous_mask_{};
    void Close(bool ignore_from_now_on);

    bool open_ = false;
    bool mask_saved_ = false;
    int error_ = 0;
  };

  // Sets the caller's timer again, and notes when it is due.
  static void GiveBack(const itimerval& timer);
  const bool nested_;  // made while another lived: does nothing
  WakeSignalWindow window_;
  itimerval callers_timer_{};
  std::chrono::steady_clock::time_point armed_at_;
  bool took_over_ = false;  // the caller's timer is held in callers_timer_
  bool armed_ = false;
};

// Holds signals back while it lives: the fatal ones (so that reaping a
// child and forgetting its group happen as one step for the handler), or
// all of them (across a fork, so that no handler runs in the parent before
// it has named the child's group, nor in the child before it has set
// itself up). The mask before is put back.
class SignalsHeld {
 public:
  enum class Which { kFatal, kAll };
  explicit SignalsHeld(Which which);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
  bool held_ = false;
};

}  // namespace cuc
